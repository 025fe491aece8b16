// Cost of an open, idle port and throughput through the I/O thread.
//
// Opens a pseudo-terminal with the port connector, runs an I/O thread on it
// and keeps the pair idle for 5 s; then moves 1 MB in from the far end and
// 1 MB out through Send. The main thread pumps the workers' steps, as a
// front-end does. CPU time is the process's (user + system); the far end's
// own share (a thread writing or reading the master side) is shown apart.

#include "platform/Event.h"
#include "platform/Thread.h"
#include "serial/COMConnector.h"
#include "serial/IOUnit.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace {

using TClock = std::chrono::steady_clock;

constexpr std::size_t kMegabyte = 1024 * 1024;
constexpr std::size_t kSendChunk = 64 * 1024;
constexpr int kIdleSeconds = 5;
constexpr int kDeadlineSeconds = 120;

double CpuMs(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

double MsSince(TClock::time_point start)
{
    return std::chrono::duration<double, std::milli>(TClock::now() - start).count();
}

// Runs the workers' steps until done() holds; false after the deadline.
template <typename F>
bool PumpUntil(F done)
{
    const auto deadline = TClock::now() + std::chrono::seconds(kDeadlineSeconds);
    while (!done()) {
        if (TClock::now() >= deadline)
            return false;
        CheckSynchronize(50);
    }
    return true;
}

bool WaitFd(int fd, short events)
{
    pollfd p{fd, events, 0};
    return poll(&p, 1, 1000) >= 0;
}

void Report(const char* phase, double wallMs, double cpuMs, double farEndCpuMs, std::size_t bytes)
{
    std::printf("%-26s wall %8.1f ms  cpu %7.1f ms  (far end %6.1f ms, link %7.1f ms)", phase, wallMs, cpuMs,
                farEndCpuMs, cpuMs - farEndCpuMs);
    if (bytes)
        std::printf("  %6.2f MB/s", bytes / (1024.0 * 1024.0) / (wallMs / 1000.0));
    std::printf("\n");
}

}  // namespace

int main()
{
    SetMainThread();
    int master = -1;
    int slave = -1;
    char name[128] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        std::fprintf(stderr, "openpty: %s\n", std::strerror(errno));
        return 1;
    }
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);

    std::size_t received = 0;
    bool sendPhase = false;
    std::unique_ptr<TIOUnit> io;
    auto connector = std::make_unique<TComConnector>(true);
    connector->OnOpen = [&](TComConnector* sender) {
        io = std::make_unique<TIOUnit>(true, sender->Port());
        io->OnReceive = [&](TIOUnit* unit, TBytes& buffer) {
            // Send only from inside OnReceive: the far end's trigger byte asks for the megabyte.
            if (sendPhase) {
                sendPhase = false;
                const TBytes chunk(kSendChunk, 0x5A);
                for (std::size_t sent = 0; sent < kMegabyte; sent += kSendChunk)
                    unit->Send(chunk);
            } else {
                received += buffer.size();
            }
            buffer.clear();
        };
        io->Resume();
    };
    connector->OnError = [&](TComConnector* sender) {
        std::fprintf(stderr, "open failed: %s\n", sender->LastError().Message().c_str());
    };
    connector->Resume();
    connector->SetPortName(name);
    if (!PumpUntil([&] { return io != nullptr; }))
        return 1;
    std::printf("port %s open, I/O thread running\n", name);

    // Idle: only the read time-out wakes anything.
    {
        const double cpu = CpuMs(RUSAGE_SELF);
        const auto start = TClock::now();
        const auto end = start + std::chrono::seconds(kIdleSeconds);
        while (TClock::now() < end)
            CheckSynchronize(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - TClock::now()).count()) + 1);
        Report("idle 5 s", MsSince(start), CpuMs(RUSAGE_SELF) - cpu, 0, 0);
    }

    // In: the far end writes a megabyte as fast as the pty takes it.
    {
        std::atomic<double> farEnd{0};
        const double cpu = CpuMs(RUSAGE_SELF);
        const auto start = TClock::now();
        std::thread writer([&] {
            const double own = CpuMs(RUSAGE_THREAD);
            const TBytes block(kSendChunk, 0xA5);
            for (std::size_t done = 0; done < kMegabyte;) {
                const ssize_t n = write(master, block.data(), std::min(block.size(), kMegabyte - done));
                if (n > 0)
                    done += static_cast<std::size_t>(n);
                else if (n < 0 && (errno == EAGAIN || errno == EINTR))
                    WaitFd(master, POLLOUT);
                else
                    break;
            }
            farEnd = CpuMs(RUSAGE_THREAD) - own;
        });
        const bool ok = PumpUntil([&] { return received >= kMegabyte; });
        writer.join();
        Report("1 MB in (OnReceive)", MsSince(start), CpuMs(RUSAGE_SELF) - cpu, farEnd, kMegabyte);
        if (!ok)
            std::printf("  only %zu bytes arrived\n", received);
    }

    // Out: one trigger byte; OnReceive hands the megabyte to Send.
    {
        std::atomic<std::size_t> out{0};
        std::atomic<double> farEnd{0};
        sendPhase = true;
        const double cpu = CpuMs(RUSAGE_SELF);
        const auto start = TClock::now();
        std::thread reader([&] {
            const double own = CpuMs(RUSAGE_THREAD);
            const std::uint8_t trigger = 'S';
            while (write(master, &trigger, 1) < 0 && errno == EINTR) {
            }
            std::uint8_t buffer[65536];
            const auto deadline = TClock::now() + std::chrono::seconds(kDeadlineSeconds);
            while (out < kMegabyte && TClock::now() < deadline) {
                const ssize_t n = read(master, buffer, sizeof buffer);
                if (n > 0)
                    out += static_cast<std::size_t>(n);
                else if (n < 0 && (errno == EAGAIN || errno == EINTR))
                    WaitFd(master, POLLIN);
                else
                    break;
            }
            farEnd = CpuMs(RUSAGE_THREAD) - own;
        });
        const bool ok = PumpUntil([&] { return out >= kMegabyte; });
        reader.join();
        Report("1 MB out (Send)", MsSince(start), CpuMs(RUSAGE_SELF) - cpu, farEnd, kMegabyte);
        if (!ok)
            std::printf("  only %zu bytes went out\n", out.load());
    }

    // Take-down in the owner's order: the I/O thread stops before the port closes.
    io->RequestStop();
    PumpUntil([&] { return io->GetStoppedEvent().IsSet(); });
    connector->SetPortName("");
    connector->Stop();
    connector->WaitFor();
    io.reset();
    connector.reset();
    close(master);
    close(slave);
    return 0;
}
