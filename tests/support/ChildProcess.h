#pragma once

#include "support/Files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// A program run by a test: in `dir`, standard input from /dev/null, standard
// output through a pipe (so its first line can be read while it runs), standard
// error into `errPath`. A child still running at destruction is killed.
class TChildProcess {
public:
    TChildProcess(std::vector<std::string> argv, const std::filesystem::path& dir, const std::filesystem::path& errPath)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return;
        }
        std::vector<char*> args;
        for (std::string& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        FPid = fork();
        if (FPid == 0) {
            const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int in = open("/dev/null", O_RDONLY);
            if (err < 0 || in < 0 || dup2(fds[1], 1) < 0 || dup2(err, 2) < 0 || dup2(in, 0) < 0 ||
                chdir(dir.c_str()) != 0)
                _exit(126);
            execv(args[0], args.data());
            _exit(127);
        }
        close(fds[1]);
        FOut = fds[0];
        if (FPid < 0)
            ADD_FAILURE() << "fork: " << std::strerror(errno);
    }

    ~TChildProcess()
    {
        if (FPid > 0) {
            kill(FPid, SIGKILL);
            waitpid(FPid, nullptr, 0);
        }
        if (FOut >= 0)
            close(FOut);
    }

    TChildProcess(const TChildProcess&) = delete;
    TChildProcess& operator=(const TChildProcess&) = delete;

    pid_t Pid() const { return FPid; }

    // The first line of standard output, waiting at most `limit`.
    std::string FirstLine(std::chrono::seconds limit = std::chrono::seconds(20))
    {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{FOut, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0)
                continue;
            char c;
            if (read(FOut, &c, 1) != 1)
                break;
            if (c == '\n')
                return line;
            line += c;
        }
        ADD_FAILURE() << "no first line; so far \"" << line << "\"";
        return line;
    }

    // Reads standard output until it holds `text` (true) or the time is up, the
    // output ends or the program is gone (false). What is read stays in Output().
    bool WaitForOutput(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(20))
    {
        char buffer[4096];
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (FOutput.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            pollfd p{FOut, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0)
                continue;
            const ssize_t n = read(FOut, buffer, sizeof buffer);
            if (n <= 0)
                return false;
            FOutput.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }

    // Reads standard output to its end and returns the exit code (-1 when the
    // program did not exit normally); a program still running after `limit` is killed.
    int Wait(std::chrono::seconds limit = std::chrono::seconds(60))
    {
        char buffer[4096];
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            pollfd p{FOut, POLLIN, 0};
            if (poll(&p, 1, 200) > 0) {
                const ssize_t n = read(FOut, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                FOutput.append(buffer, static_cast<std::size_t>(n));
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the program did not end";
                kill(FPid, SIGKILL);
                break;
            }
        }
        int status = 0;
        waitpid(FPid, &status, 0);
        FPid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Standard output after the first line, as far as Wait has read it.
    const std::string& Output() const { return FOutput; }

private:
    pid_t FPid = -1;
    int FOut = -1;
    std::string FOutput;
};

// A run of `program` in `dir` whose standard error is kept in <dir>/<name>.stderr.
class TNamedChildProcess : public TChildProcess {
public:
    TNamedChildProcess(const std::string& program, std::vector<std::string> args, const std::filesystem::path& dir,
                       const std::string& name)
        : TChildProcess(WithProgram(program, std::move(args)), dir, dir / (name + ".stderr")),
          FErrPath(dir / (name + ".stderr"))
    {
    }

    std::string Err() const { return ReadText(FErrPath); }

private:
    static std::vector<std::string> WithProgram(const std::string& program, std::vector<std::string> args)
    {
        args.insert(args.begin(), program);
        return args;
    }

    std::filesystem::path FErrPath;
};

#ifdef UPK_BIN
// The upk of this build as a child, its standard error in <dir>/<name>.stderr.
class TUpk : public TNamedChildProcess {
public:
    TUpk(std::vector<std::string> args, const std::filesystem::path& dir, const std::string& name)
        : TNamedChildProcess(UPK_BIN, std::move(args), dir, name)
    {
    }
};
#endif
