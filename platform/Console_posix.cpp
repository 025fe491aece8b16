#include "platform/Console.h"

#include "platform/Error.h"

#include <cerrno>
#include <csignal>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>
#include <unistd.h>

namespace {

void (*GHandler)() = nullptr;

extern "C" void OnSignal(int)
{
    if (GHandler)
        GHandler();
}

// A standard stream written with write(2), whole, however often a signal interrupts it: once
// signals have handlers, a write into a full pipe returns early (EINTR, or part written), and
// the C library's streams would take that as a failure and drop every later line. A write
// that really fails is told once on standard error, then the stream fails as before.
class TRetryingOutput : public std::streambuf {
public:
    TRetryingOutput(int fd, const char* name, bool buffered) : FFd(fd), FName(name), FBuffered(buffered) {}

protected:
    int_type overflow(int_type ch) override
    {
        std::lock_guard<std::mutex> lock(FLock);
        if (traits_type::eq_int_type(ch, traits_type::eof()))
            return Flush() ? traits_type::not_eof(ch) : traits_type::eof();
        FBuffer.push_back(traits_type::to_char_type(ch));
        return Settle() ? ch : traits_type::eof();
    }

    std::streamsize xsputn(const char* text, std::streamsize count) override
    {
        std::lock_guard<std::mutex> lock(FLock);
        FBuffer.append(text, static_cast<std::size_t>(count));
        return Settle() ? count : 0;
    }

    int sync() override
    {
        std::lock_guard<std::mutex> lock(FLock);
        return Flush() ? 0 : -1;
    }

private:
    static constexpr std::size_t kBufferBytes = 8192;

    bool Settle() { return FBuffered && FBuffer.size() < kBufferBytes ? true : Flush(); }

    bool Flush()
    {
        std::size_t done = 0;
        while (done < FBuffer.size()) {
            const ssize_t n = ::write(FFd, FBuffer.data() + done, FBuffer.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                Failed(n < 0 ? errno : EIO);
                FBuffer.clear();
                return false;
            }
        }
        FBuffer.clear();
        return true;
    }

    void Failed(int error)
    {
        if (FTold || FFd == STDERR_FILENO)
            return;
        FTold = true;
        const std::string text =
            std::string(program_invocation_short_name) + ": " + SysErrorText(FName, error) + "\n";
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
            if (n > 0)
                done += static_cast<std::size_t>(n);
            else if (!(n < 0 && errno == EINTR))
                break;
        }
    }

    const int FFd;
    const char* const FName;
    const bool FBuffered;
    std::mutex FLock;  // several threads may write a line each
    std::string FBuffer;
    bool FTold = false;
};

void UseRetryingStandardStreams()
{
    // Never destroyed: the streams are flushed at exit, after every static object has gone.
    static TRetryingOutput* const output = new TRetryingOutput(STDOUT_FILENO, "standard output", true);
    static TRetryingOutput* const error = new TRetryingOutput(STDERR_FILENO, "standard error", false);
    if (std::cout.rdbuf() == output)
        return;
    std::cout.flush();
    std::cout.rdbuf(output);
    std::cerr.rdbuf(error);
}

}  // namespace

std::vector<std::string> ProgramArguments(int argc, char** argv)
{
    return std::vector<std::string>(argv, argv + argc);
}

bool IsTerminal(TStdStream stream)
{
    switch (stream) {
    case TStdStream::Input:
        return isatty(STDIN_FILENO);
    case TStdStream::Output:
        return isatty(STDOUT_FILENO);
    case TStdStream::Error:
        return isatty(STDERR_FILENO);
    }
    return false;
}

void SetInterruptHandler(void (*handler)())
{
    UseRetryingStandardStreams();
    GHandler = handler;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // The terminal closed: the run still ends as on Ctrl-C, its record written and its port
    // closed. Writes to the hung-up terminal then fail (EIO) and the streams stay silent.
    sigaction(SIGHUP, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // A process started by another of ours begins with these blocked (Subprocess.h): a stop
    // that came early is taken now.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGHUP);
    pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
}
