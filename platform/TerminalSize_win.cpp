#include "platform/TerminalSize.h"

#include <windows.h>

TTerminalSize TerminalSize()
{
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info))
        return {};
    // The window onto the buffer, not the buffer: that is what the operator sees.
    return {info.srWindow.Bottom - info.srWindow.Top + 1, info.srWindow.Right - info.srWindow.Left + 1};
}

void SetResizeHandler(void (*)()) {}
