#pragma once

#include "platform/Event.h"
#include "protocol/Frames.h"
#include "updatefile/UpdateFile.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

// A stand-in for the updater at frame level, for tests of the simulator. It
// opens the line, cuts status frames out of what arrives the way the updater
// does (sync byte, twelve bytes, checksum; on failure one byte further on),
// answers page requests from an update file, and ends after the progress
// report for the last page, on a device-defective report, or, like the
// updater after "Incorrect page number", at a request beyond the last page.
class TScriptedUpdater {
public:
    // Shapes one answer: gets the request, the number of answers sent before
    // and the correct page frame; returns the bytes to send (empty: none).
    using TShape = std::function<TBytes(const TStatusFrame& request, int answerIndex, TBytes frame)>;

    struct TLog {
        std::vector<TStatusFrame> Frames;  // valid status frames, in arrival order
        TBytes Raw;                        // every byte received
        std::size_t SkippedBytes = 0;      // bytes before a sync byte
        std::size_t BadCandidates = 0;     // sync bytes whose twelve bytes failed the checksum
        std::size_t BytesOut = 0;
        int Answers = 0;                   // page frames sent (as shaped)
        std::string End;                   // completed, defective, bad page, stopped, time limit

        std::vector<TStatusFrame> OfType(std::uint8_t type) const
        {
            std::vector<TStatusFrame> out;
            for (const TStatusFrame& f : Frames) {
                if (f.Type == type)
                    out.push_back(f);
            }
            return out;
        }
        std::vector<int> RequestedPages() const
        {
            std::vector<int> pages;
            for (const TStatusFrame& f : OfType(kFramePageRequest))
                pages.push_back(f.PageNumber());
            return pages;
        }
    };

    explicit TScriptedUpdater(const TUpdateFile& file) : FFile(file) {}

    TShape Shape;
    bool Exclusive = false;  // hold the line exclusively, as the real port layer does
    // After the run's end keep the line open, reading nothing, until Stop or the
    // limit: an updater that has not let go of the port yet.
    bool HoldLine = false;

    // Serves the line at `path` in the calling thread until the run ends, Stop,
    // or `limit`. The line is closed on return.
    TLog Serve(const std::string& path, std::chrono::milliseconds limit)
    {
        TLog log;
        const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            log.End = "open failed: " + std::to_string(errno);
            return log;
        }
        termios t{};
        tcgetattr(fd, &t);
        cfmakeraw(&t);
        t.c_cflag |= CLOCAL | CREAD;
        cfsetispeed(&t, B38400);
        cfsetospeed(&t, B38400);
        tcsetattr(fd, TCSANOW, &t);
        if (Exclusive)
            ioctl(fd, TIOCEXCL);

        const auto deadline = std::chrono::steady_clock::now() + limit;
        log.End = Loop(fd, log, deadline);
        if (HoldLine && log.End != "stopped" && log.End != "time limit") {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd stop{FStop.Fd(), POLLIN, 0};
            poll(&stop, 1, static_cast<int>(std::max<long long>(0, left.count())) + 1);
        }
        close(fd);
        return log;
    }

    void Stop() { FStop.Set(); }

private:
    std::string Loop(int fd, TLog& log, std::chrono::steady_clock::time_point deadline)
    {
        TBytes buffer;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return "time limit";
            pollfd fds[2] = {{FStop.Fd(), POLLIN, 0}, {fd, POLLIN, 0}};
            if (poll(fds, 2, static_cast<int>(left.count()) + 1) < 0 && errno != EINTR)
                return "poll failed";
            if (fds[0].revents)
                return "stopped";
            if (!(fds[1].revents & POLLIN))
                continue;
            std::uint8_t chunk[4096];
            const ssize_t n = read(fd, chunk, sizeof chunk);
            if (n <= 0)
                continue;
            buffer.insert(buffer.end(), chunk, chunk + n);
            log.Raw.insert(log.Raw.end(), chunk, chunk + n);

            while (buffer.size() >= kStatusFrameSize) {
                std::size_t sync = 0;
                while (sync < buffer.size() && buffer[sync] != kSync)
                    ++sync;
                log.SkippedBytes += sync;
                buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(sync));
                if (buffer.size() < kStatusFrameSize)
                    break;
                if (!IsValidStatusFrame(buffer.data())) {
                    ++log.BadCandidates;
                    buffer.erase(buffer.begin());
                    continue;
                }
                const TStatusFrame frame = TStatusFrame::Decode(buffer.data());
                buffer.erase(buffer.begin(), buffer.begin() + kStatusFrameSize);
                log.Frames.push_back(frame);
                if (const char* end = Handle(fd, frame, log))
                    return end;
            }
        }
    }

    // Returns why the run ended, or nullptr while it goes on.
    const char* Handle(int fd, const TStatusFrame& frame, TLog& log)
    {
        const int last = static_cast<int>(FFile.PageCount) - 1;
        switch (frame.Type) {
        case kFrameProgress:
            return frame.PageNumber() == last ? "completed" : nullptr;
        case kFrameDefective:
            return "defective";
        case kFramePageRequest: {
            if (frame.PageNumber() > last)
                return "bad page";
            TBytes answer = BuildPageFrame(frame.PageWord, *FFile.Pages.Find(frame.PageNumber()));
            if (Shape)
                answer = Shape(frame, log.Answers, std::move(answer));
            ++log.Answers;
            WriteAll(fd, answer);
            log.BytesOut += answer.size();
            return nullptr;
        }
        default:
            return nullptr;
        }
    }

    static void WriteAll(int fd, const TBytes& bytes)
    {
        std::size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
            if (n > 0) {
                at += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EAGAIN) {
                pollfd p{fd, POLLOUT, 0};
                poll(&p, 1, 1000);
            } else if (!(n < 0 && errno == EINTR)) {
                return;
            }
        }
    }

    const TUpdateFile& FFile;
    TEvent FStop;
};

// The checksum of a page frame made good again after a test has changed it.
inline void ResealPageFrame(TBytes& frame)
{
    const auto crc = CalcCrc(0, frame.data() + 1, static_cast<std::uint16_t>(frame.size() - 3));
    frame[frame.size() - 2] = static_cast<std::uint8_t>(crc & 0xFF);
    frame[frame.size() - 1] = static_cast<std::uint8_t>(crc >> 8);
}
