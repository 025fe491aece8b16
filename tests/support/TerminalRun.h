#pragma once

// Programs run on a pseudo-terminal that is their controlling terminal, as on an
// operator's screen.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Which of the program's standard streams are the terminal; the others are the null device.
enum class TTerminalStreams { OutputOnly, All };

struct TTerminalOptions {
    TTerminalStreams Streams = TTerminalStreams::OutputOnly;
    unsigned short Rows = 24;
    unsigned short Columns = 80;
    std::filesystem::path Dir = {};  // empty: this process's folder
};

// argv[0] with its arguments on a terminal of its own; killed if still running when destroyed.
class TTerminalProgram {
public:
    explicit TTerminalProgram(std::vector<std::string> args, TTerminalOptions options = {})
    {
        winsize size{options.Rows, options.Columns, 0, 0};
        int slave = -1;
        if (openpty(&FMaster, &slave, nullptr, nullptr, &size) != 0) {
            ADD_FAILURE() << "openpty: " << std::strerror(errno);
            return;
        }
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const bool all = options.Streams == TTerminalStreams::All;
        FPid = fork();
        if (FPid == 0) {
            const int none = open("/dev/null", O_RDWR);
            if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) < 0 || none < 0 || dup2(all ? slave : none, 0) < 0 ||
                dup2(slave, 1) < 0 || dup2(all ? slave : none, 2) < 0 ||
                (!options.Dir.empty() && chdir(options.Dir.c_str()) != 0))
                _exit(126);
            close(FMaster);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(slave);
        if (FPid < 0)
            ADD_FAILURE() << "fork: " << std::strerror(errno);
        else
            FEnd = static_cast<int>(syscall(SYS_pidfd_open, FPid, 0));
    }
    ~TTerminalProgram()
    {
        CloseTerminal();
        if (FPid > 0) {
            kill(FPid, SIGKILL);
            waitpid(FPid, nullptr, 0);
        }
        if (FEnd >= 0)
            close(FEnd);
    }
    TTerminalProgram(const TTerminalProgram&) = delete;
    TTerminalProgram& operator=(const TTerminalProgram&) = delete;

    // Reads until the output holds `text` (true), or the program has closed the terminal or the time is up.
    bool WaitForOutput(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(30))
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (FOutput.find(text) == std::string::npos)
            if (std::chrono::steady_clock::now() > deadline || !ReadSome())
                return false;
        return true;
    }

    // The terminal's new size; the kernel tells the program (SIGWINCH).
    void Resize(unsigned short rows, unsigned short columns)
    {
        winsize size{rows, columns, 0, 0};
        EXPECT_EQ(ioctl(FMaster, TIOCSWINSZ, &size), 0) << std::strerror(errno);
    }

    // The program's process id, for signals; -1 once Wait has seen it end.
    pid_t Pid() const { return FPid; }

    // The terminal goes away, as when its window is closed: the kernel hangs it up.
    void CloseTerminal()
    {
        if (FMaster >= 0)
            close(FMaster);
        FMaster = -1;
    }

    // Reads the terminal while it is open, then waits for the end and returns the exit code
    // (-1: no normal exit). A program still running after `limit` is killed.
    int Wait(std::chrono::seconds limit = std::chrono::seconds(60))
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (FMaster >= 0 && std::chrono::steady_clock::now() <= deadline && ReadSome()) {
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{FEnd, POLLIN, 0};
        if (FEnd < 0 || poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0))) != 1) {
            ADD_FAILURE() << "the program did not end";
            kill(FPid, SIGKILL);
        }
        int status = 0;
        waitpid(FPid, &status, 0);
        FPid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    const std::string& Output() const { return FOutput; }

private:
    // False once the program has closed the terminal (EIO).
    bool ReadSome()
    {
        pollfd p{FMaster, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            return true;
        char buffer[4096];
        const ssize_t n = read(FMaster, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        FOutput.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    int FMaster = -1;
    pid_t FPid = -1;
    int FEnd = -1;  // readable once the program has ended
    std::string FOutput;
};

struct TTerminalRun {
    int ExitCode = -1;   // -1: did not exit normally
    std::string Output;  // everything written to the terminal
};

// Runs argv[0] with the arguments, its standard output on a terminal, and reads the terminal
// until the program has closed it (at most `limit`; a program still running then is killed).
inline TTerminalRun RunOnTerminal(std::vector<std::string> args,
                                  std::chrono::seconds limit = std::chrono::seconds(60))
{
    TTerminalProgram program(std::move(args));
    TTerminalRun run;
    run.ExitCode = program.Wait(limit);
    run.Output = program.Output();
    return run;
}
