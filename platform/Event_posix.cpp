#include "platform/Event.h"

#include "platform/Error.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

// An eventfd is readable while its counter is non-zero: Set adds one, Reset
// drains the counter, so the descriptor itself is the manual-reset state.

TEvent::TEvent() : FNative(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (FNative < 0)
        throw SysError("eventfd", errno);
}

TEvent::~TEvent()
{
    close(Fd());
}

int TEvent::Fd() const
{
    return static_cast<int>(FNative);
}

void TEvent::Set()
{
    const std::uint64_t one = 1;
    // EAGAIN means the counter is at its maximum: the event is set already.
    while (write(Fd(), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void TEvent::Reset()
{
    std::uint64_t value;
    while (read(Fd(), &value, sizeof value) < 0 && errno == EINTR) {
    }
}

bool TEvent::IsSet() const
{
    return Wait(0);
}

bool TEvent::Wait(int timeoutMs) const
{
    TEvent* self = const_cast<TEvent*>(this);
    return WaitForEvents(&self, 1, timeoutMs) == 0;
}

int WaitForEvents(TEvent* const* events, std::size_t count, int timeoutMs)
{
    std::vector<pollfd> fds(count);
    for (std::size_t i = 0; i < count; ++i)
        fds[i] = pollfd{events[i]->Fd(), POLLIN, 0};

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        int wait = timeoutMs;
        if (timeoutMs > 0) {
            // Rounded up: after an interruption a remainder under 1 ms must still be waited.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            wait = left > 0 ? static_cast<int>(left) : 0;
        }
        const int ready = poll(fds.data(), fds.size(), wait);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return kWaitFailed;
        }
        if (ready == 0)
            return kWaitTimeout;
        for (std::size_t i = 0; i < count; ++i) {
            if (fds[i].revents & POLLIN)
                return static_cast<int>(i);
            if (fds[i].revents & (POLLERR | POLLNVAL))
                return kWaitFailed;
        }
    }
}

int WaitForEvents(std::initializer_list<TEvent*> events, int timeoutMs)
{
    return WaitForEvents(events.begin(), events.size(), timeoutMs);
}
