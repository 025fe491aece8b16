#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

// A manual-reset event: stays set until Reset. Set, Reset and the waits may be
// called from any thread.
class TEvent {
public:
    TEvent();  // clear; raises EError when the system has no descriptor left
    ~TEvent();
    TEvent(const TEvent&) = delete;
    TEvent& operator=(const TEvent&) = delete;

    void Set();
    void Reset();
    bool IsSet() const;
    // True when set within timeoutMs (kInfinite: no time-out).
    bool Wait(int timeoutMs) const;

    // The system's object, each defined only where it exists. POSIX: an eventfd,
    // readable while set, for poll() alongside other descriptors. Windows: the
    // event's handle, for the system's waits and an OVERLAPPED's hEvent.
    int Fd() const;
    void* Handle() const;

private:
    std::intptr_t FNative;
};

constexpr int kInfinite = -1;
constexpr int kWaitTimeout = -1;
constexpr int kWaitFailed = -2;

// Waits until one of the events is set and returns the lowest index among those
// set; kWaitTimeout after timeoutMs (kInfinite: no time-out), kWaitFailed on a system failure.
int WaitForEvents(TEvent* const* events, std::size_t count, int timeoutMs);
int WaitForEvents(std::initializer_list<TEvent*> events, int timeoutMs);
