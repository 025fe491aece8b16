#pragma once

// A program run with its standard output on a pseudo-terminal, as on an operator's
// screen; standard input and standard error are the null device.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

struct TTerminalRun {
    int ExitCode = -1;   // -1: did not exit normally
    std::string Output;  // everything written to the terminal
};

// Runs argv[0] with the arguments and reads the terminal until the program has closed it
// (at most `limit`; a program still running then is killed).
inline TTerminalRun RunOnTerminal(std::vector<std::string> args,
                                  std::chrono::seconds limit = std::chrono::seconds(60))
{
    TTerminalRun run;
    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        ADD_FAILURE() << "openpty: " << std::strerror(errno);
        return run;
    }
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int none = open("/dev/null", O_RDWR);
        if (none < 0 || dup2(none, 0) < 0 || dup2(slave, 1) < 0 || dup2(none, 2) < 0)
            _exit(126);
        close(master);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(slave);
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        close(master);
        return run;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    for (;;) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the program did not end";
            kill(pid, SIGKILL);
            break;
        }
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0)
            break;  // EIO once the program has gone and closed its side
        run.Output.append(buffer, static_cast<std::size_t>(n));
    }
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    run.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}
