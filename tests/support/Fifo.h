#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

// A FIFO that no one opens from the other end, for code that must never wait on one.
// Should that code wait after all, the other end is opened and closed again every
// `limit`, so each waiting open returns and the test fails instead of hanging.
class TLonelyFifo {
public:
    explicit TLonelyFifo(std::string path, std::chrono::seconds limit = std::chrono::seconds(10))
        : FPath(std::move(path))
    {
        if (::mkfifo(FPath.c_str(), 0600) != 0) {
            ADD_FAILURE() << "mkfifo " << FPath << ": " << std::strerror(errno);
            return;
        }
        FWatch = std::thread([this, limit] {
            std::unique_lock lock(FMutex);
            while (!FDone.wait_for(lock, limit, [this] { return FEnded; })) {
                FRescued = true;
                // A writer let through finds no reader: an error, not a signal that ends the tests.
                std::signal(SIGPIPE, SIG_IGN);
                const int end = ::open(FPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
                if (end >= 0)
                    ::close(end);
            }
        });
    }
    ~TLonelyFifo()
    {
        {
            std::lock_guard lock(FMutex);
            FEnded = true;
        }
        FDone.notify_all();
        if (FWatch.joinable())
            FWatch.join();
        EXPECT_FALSE(FRescued) << FPath << ": an open waited for the FIFO's other end";
    }
    TLonelyFifo(const TLonelyFifo&) = delete;
    TLonelyFifo& operator=(const TLonelyFifo&) = delete;

    const std::string& Path() const { return FPath; }

private:
    std::string FPath;
    std::mutex FMutex;
    std::condition_variable FDone;
    bool FEnded = false;
    std::atomic<bool> FRescued{false};
    std::thread FWatch;
};
