#pragma once

// The process's standard streams and the operator's interrupt.

enum class TStdStream { Input, Output, Error };

// True when the stream is a terminal (a console on Windows).
bool IsTerminal(TStdStream stream);

// Ctrl-C and a request to terminate call `handler`: on POSIX from a signal handler
// (SIGINT, SIGTERM), on Windows from the console's control thread. The handler may
// only set atomics and call InterruptCheckSynchronize. Also makes a write to a pipe
// whose reader has gone fail with an error instead of ending the process.
void SetInterruptHandler(void (*handler)());
