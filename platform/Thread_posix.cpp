#include "platform/OsThread.h"

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

// Per-thread nice values; raising above normal needs a privilege and fails quietly without one.
int NiceOf(TThreadPriority priority)
{
    switch (priority) {
    case TThreadPriority::tpIdle: return 19;
    case TThreadPriority::tpLowest: return 10;
    case TThreadPriority::tpLower: return 5;
    case TThreadPriority::tpNormal: return 0;
    case TThreadPriority::tpHigher: return -5;
    case TThreadPriority::tpHighest: return -10;
    case TThreadPriority::tpTimeCritical: return -20;
    }
    return 0;
}

}  // namespace

TOsThreadId CurrentOsThreadId()
{
    return static_cast<TOsThreadId>(gettid());
}

void ApplyOsThreadPriority(TOsThreadId thread, TThreadPriority priority)
{
    // On Linux a thread is its own scheduling entity, so PRIO_PROCESS with a
    // thread id sets that thread's nice value only. EPERM/EACCES are ignored.
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(thread), NiceOf(priority));
}
