#pragma once

#include <memory>
#include <string>
#include <vector>

// Another program run by this one, whose standard output this process reads line
// by line. Its standard input is the null device; its standard error is this
// process's. It runs in its own process group, so a Ctrl-C at the terminal reaches
// it only through Interrupt. On POSIX it starts with SIGINT, SIGTERM and SIGHUP
// blocked, so a stop sent before it is ready waits for it; SetInterruptHandler
// (Console.h) unblocks them. On Windows it is in a job that ends it when this
// process ends, however that ends; on POSIX a child that must not outlive this
// process asks for that itself (ParentWatch.h).
//
// Threading contract: ReadLine in one thread at a time; Interrupt and Wait from
// any thread; the destructor after the reading thread has finished.
class TSubprocess {
public:
    // Raises EError("<program>: <system reason>") when it cannot be started.
    TSubprocess(const std::string& program, const std::vector<std::string>& arguments);
    ~TSubprocess();  // closes the pipe, then waits for the child's end
    TSubprocess(const TSubprocess&) = delete;
    TSubprocess& operator=(const TSubprocess&) = delete;

    // Blocks until a whole line (returned without its line end) or the end of the
    // output. False at the end; a last line without a line end is still returned first.
    bool ReadLine(std::string& line);
    // Asks the child to stop as a Ctrl-C would. Does nothing once it has ended.
    void Interrupt();
    // Waits for the end: the exit code, or 128 + the signal number of a child ended by a signal.
    int Wait();
    // How it ended, for the operator ("exit code 3", "killed by signal 9"); waits for the end.
    std::string EndText();
    // The system's id of the child.
    unsigned long ProcessId() const;

private:
    // Blocks until the pipe has something and appends it to `into`; false at the pipe's end.
    bool ReadSome(std::string& into);

    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
    std::string FPending;  // read but not yet returned
    bool FAtEnd = false;
};
