#include "platform/ParentWatch.h"

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

unsigned long CurrentProcessId()
{
    return static_cast<unsigned long>(::getpid());
}

bool StopWithParent(unsigned long parentId)
{
    // The signal comes when the thread that started this process ends; the several-port
    // parent starts its children from its main thread, which lasts as long as it does.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Checked after the request: a parent that ended before it was made has handed this
    // process to another, and no signal will come for it.
    return static_cast<unsigned long>(::getppid()) == parentId;
}
