#pragma once

#include <string>
#include <vector>

// The process's standard streams, its arguments and the operator's interrupt.

// The program's arguments in UTF-8, argv[0] first. POSIX: argv as it is. Windows: the
// wide command line, so names outside the ANSI code page arrive intact; the console
// is also set to show UTF-8 output.
std::vector<std::string> ProgramArguments(int argc, char** argv);

enum class TStdStream { Input, Output, Error };

// True when the stream is a terminal (a console on Windows).
bool IsTerminal(TStdStream stream);

// Ctrl-C, a request to terminate and the terminal closing call `handler`: on POSIX from
// a signal handler (SIGINT, SIGTERM, SIGHUP), on Windows from the console's control
// thread, which then holds the system's end of the process off until main returns. The
// handler may only set atomics and call InterruptCheckSynchronize. Also makes a write to
// a pipe whose reader has gone fail with an error instead of ending the process, and
// (POSIX) makes std::cout and std::cerr finish a write that a signal interrupted, telling
// a write that fails once on standard error; then unblocks the signals, which a process
// started by TSubprocess begins with blocked.
void SetInterruptHandler(void (*handler)());
