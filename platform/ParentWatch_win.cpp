/*
 * Gives this process's id and checks, without waiting, whether a given parent process still runs.
 */
#include "platform/ParentWatch.h"

#include <windows.h>

unsigned long CurrentProcessId()
{
    return GetCurrentProcessId();
}

bool StopWithParent(unsigned long parentId)
{
    const HANDLE parent = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(parentId));
    if (!parent)
        return false;
    // A process handle becomes signalled when its process ends, so a time-out means it is still
    // running.
    const bool running = WaitForSingleObject(parent, 0) == WAIT_TIMEOUT;
    CloseHandle(parent);
    return running;
}
