#pragma once

// The size of the terminal that standard output shows on.
struct TTerminalSize {
    int Rows = 0;     // 0: unknown, or no terminal
    int Columns = 0;  // 0: unknown, or no terminal
};

TTerminalSize TerminalSize();

// Calls `handler` when the terminal is resized: on POSIX from a signal handler (SIGWINCH),
// so it may only set atomics and call InterruptCheckSynchronize. Windows tells a console's
// resize to its input only: there the size is read again at each redraw.
void SetResizeHandler(void (*handler)());
