/*
 * Asks the terminal driver for its size, and passes SIGWINCH on to one handler kept in an atomic.
 */
#include "platform/TerminalSize.h"

#include <atomic>
#include <csignal>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

std::atomic<void (*)()> GResizeHandler{nullptr};

extern "C" void OnResize(int)
{
    if (void (*handler)() = GResizeHandler.load())
        handler();
}

}  // namespace

TTerminalSize TerminalSize()
{
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0)
        return {};
    return {size.ws_row, size.ws_col};
}

void SetResizeHandler(void (*handler)())
{
    // Stored before the signal is hooked up, so the first SIGWINCH already finds it.
    GResizeHandler.store(handler);
    struct sigaction action {};
    action.sa_handler = OnResize;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGWINCH, &action, nullptr);
}
