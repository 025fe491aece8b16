#include "platform/Console.h"

#include <csignal>
#include <unistd.h>

namespace {

void (*GHandler)() = nullptr;

extern "C" void OnSignal(int)
{
    if (GHandler)
        GHandler();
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
}
