#pragma once

#include "platform/Thread.h"
#include "platform/Types.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <pty.h>
#include <string>
#include <unistd.h>

namespace serialtest {

using TClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kGenerousMs = 5000;

inline TBytes Bytes(const std::string& text)
{
    return TBytes(text.begin(), text.end());
}

// A byte pattern long enough to fill a pseudo-terminal several times over.
inline TBytes Pattern(std::size_t size)
{
    TBytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return bytes;
}

// The test thread is the main thread: it runs the workers' steps here until
// `done` holds. False when the deadline passed first.
inline bool PumpUntil(const std::function<bool()>& done, int timeoutMs = kGenerousMs)
{
    const auto deadline = TClock::now() + milliseconds(timeoutMs);
    while (!done()) {
        if (TClock::now() >= deadline)
            return false;
        CheckSynchronize(20);
    }
    return true;
}

// Runs steps for a while; returns how many CheckSynchronize calls ran one.
// Only for showing that something does not happen.
inline int PumpFor(int ms)
{
    const auto deadline = TClock::now() + milliseconds(ms);
    int ran = 0;
    while (TClock::now() < deadline)
        ran += CheckSynchronize(10) ? 1 : 0;
    return ran;
}

// Runs steps until `count` of them ran.
inline bool PumpSteps(int count, int timeoutMs = kGenerousMs)
{
    const auto deadline = TClock::now() + milliseconds(timeoutMs);
    for (int ran = 0; ran < count;) {
        if (TClock::now() >= deadline)
            return false;
        if (CheckSynchronize(20))
            ++ran;
    }
    return true;
}

// A pseudo-terminal pair. The code under test opens the slave by its path; the
// test plays the far end on the master. The test's own slave descriptor stays
// open so that closing and reopening the port never hangs the pair up.
class TPty {
public:
    TPty()
    {
        char name[128] = {};
        if (openpty(&FMaster, &FSlave, name, nullptr, nullptr) != 0) {
            FError = std::string("openpty: ") + std::strerror(errno);
            return;
        }
        FPath = name;
        if (fcntl(FMaster, F_SETFL, fcntl(FMaster, F_GETFL) | O_NONBLOCK) != 0)
            FError = std::string("master: ") + std::strerror(errno);
    }
    ~TPty()
    {
        if (FMaster >= 0)
            close(FMaster);
        if (FSlave >= 0)
            close(FSlave);
    }
    TPty(const TPty&) = delete;
    TPty& operator=(const TPty&) = delete;

    const std::string& Error() const { return FError; }  // empty when set up
    // Hangs the line up under the port, as a pulled adapter does; the test's own slave
    // descriptor goes too, since it would keep the pair alive.
    void HangUp()
    {
        for (int* fd : {&FMaster, &FSlave}) {
            if (*fd >= 0)
                close(*fd);
            *fd = -1;
        }
    }
    const std::string& SlavePath() const { return FPath; }
    int Master() const { return FMaster; }

    // Writes all of `bytes` to the master, waiting for room as needed.
    bool Write(const TBytes& bytes) const
    {
        std::size_t done = 0;
        const auto deadline = TClock::now() + milliseconds(kGenerousMs);
        while (done < bytes.size() && TClock::now() < deadline) {
            const ssize_t n = write(FMaster, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                pollfd fd{FMaster, POLLOUT, 0};
                poll(&fd, 1, 20);
            } else {
                return false;
            }
        }
        return done == bytes.size();
    }

    // Appends whatever the port has written so far to `into`, without waiting.
    void Drain(TBytes& into) const
    {
        std::uint8_t chunk[65536];
        for (;;) {
            const ssize_t n = read(FMaster, chunk, sizeof chunk);
            if (n <= 0)
                return;
            into.insert(into.end(), chunk, chunk + n);
        }
    }

private:
    int FMaster = -1;
    int FSlave = -1;
    std::string FPath;
    std::string FError;
};

}  // namespace serialtest
