/*
 * Maps the portable priorities to Windows levels and applies them by thread id, through a handle
 * opened just for that call.
 */
#include "platform/OsThread.h"

#include <windows.h>

namespace {

int WindowsPriority(TThreadPriority priority)
{
    switch (priority) {
    case TThreadPriority::tpIdle: return THREAD_PRIORITY_IDLE;
    case TThreadPriority::tpLowest: return THREAD_PRIORITY_LOWEST;
    case TThreadPriority::tpLower: return THREAD_PRIORITY_BELOW_NORMAL;
    case TThreadPriority::tpNormal: return THREAD_PRIORITY_NORMAL;
    case TThreadPriority::tpHigher: return THREAD_PRIORITY_ABOVE_NORMAL;
    case TThreadPriority::tpHighest: return THREAD_PRIORITY_HIGHEST;
    case TThreadPriority::tpTimeCritical: return THREAD_PRIORITY_TIME_CRITICAL;
    }
    return THREAD_PRIORITY_NORMAL;
}

}  // namespace

TOsThreadId CurrentOsThreadId()
{
    return GetCurrentThreadId();
}

void ApplyOsThreadPriority(TOsThreadId thread, TThreadPriority priority)
{
    // SetThreadPriority takes a handle, not an id; when none can be opened, the thread keeps its
    // priority.
    HANDLE handle = OpenThread(THREAD_SET_INFORMATION, FALSE, static_cast<DWORD>(thread));
    if (!handle)
        return;
    (void)SetThreadPriority(handle, WindowsPriority(priority));
    // Gives back only this handle; the thread itself runs on.
    CloseHandle(handle);
}
