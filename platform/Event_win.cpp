/*
 * Each event is a Windows manual-reset event object whose handle is kept as an integer in FNative,
 * created in the constructor and closed in the destructor. A wait on one event goes straight to
 * the system, while a wait on several first gathers their handles into one array. Both convert
 * their time-out the same way, so a negative value waits without limit.
 */
#include "platform/Event.h"

#include "platform/Error.h"

#include <windows.h>

namespace {

HANDLE AsHandle(std::intptr_t native)
{
    return reinterpret_cast<HANDLE>(native);
}

DWORD Milliseconds(int timeoutMs)
{
    return timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
}

}  // namespace

TEvent::TEvent() : FNative(reinterpret_cast<std::intptr_t>(CreateEventW(nullptr, TRUE, FALSE, nullptr)))
{
    if (!AsHandle(FNative))
        throw SysError("CreateEvent", static_cast<int>(GetLastError()));
}

TEvent::~TEvent()
{
    CloseHandle(AsHandle(FNative));
}

void* TEvent::Handle() const
{
    return AsHandle(FNative);
}

void TEvent::Set()
{
    SetEvent(AsHandle(FNative));
}

void TEvent::Reset()
{
    ResetEvent(AsHandle(FNative));
}

bool TEvent::IsSet() const
{
    return Wait(0);
}

bool TEvent::Wait(int timeoutMs) const
{
    return WaitForSingleObject(AsHandle(FNative), Milliseconds(timeoutMs)) == WAIT_OBJECT_0;
}

// WaitForMultipleObjects already reports the lowest index among the objects set.
int WaitForEvents(TEvent* const* events, std::size_t count, int timeoutMs)
{
    // The system call takes from one to MAXIMUM_WAIT_OBJECTS handles; this check also keeps the
    // loop below within the fixed array.
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS)
        return kWaitFailed;
    HANDLE handles[MAXIMUM_WAIT_OBJECTS];
    for (std::size_t i = 0; i < count; ++i)
        handles[i] = events[i]->Handle();
    const DWORD result = WaitForMultipleObjects(static_cast<DWORD>(count), handles, FALSE, Milliseconds(timeoutMs));
    // The result is WAIT_OBJECT_0 plus the index, so with three events the third comes back as 2.
    if (result < WAIT_OBJECT_0 + count)
        return static_cast<int>(result - WAIT_OBJECT_0);
    if (result == WAIT_TIMEOUT)
        return kWaitTimeout;
    return kWaitFailed;
}

int WaitForEvents(std::initializer_list<TEvent*> events, int timeoutMs)
{
    return WaitForEvents(events.begin(), events.size(), timeoutMs);
}
