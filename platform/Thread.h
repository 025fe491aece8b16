#pragma once

#include <cstddef>
#include <exception>
#include <functional>

class TEvent;

// Worker thread in the manner the link relies on.
//
// Threading contract: the owner (the main thread) creates, resumes, terminates,
// waits for and destroys the thread; Execute runs in the worker; Synchronize is
// called from the worker and runs its step in the main thread, which picks it
// up in CheckSynchronize (or in any main-thread WaitFor / destruction). Only the
// main thread runs queued steps; all locking is inside this class.
//
// Steps do not nest through CheckSynchronize: called while a step is running on
// the main thread (from an event loop that a modal box or an event pass inside
// the step runs), it runs nothing and returns false at once. The steps it left
// wait for the outermost running step to return, which then calls the wake-up
// hook again if any are still queued. The explicit main-thread waits (WaitFor,
// destruction, WaitForEventsSynchronizing) do run queued steps inside a step:
// they are how a worker blocked in a hand-over reaches its end.
//
// A derived class must call TerminateAndWait() first thing in its destructor,
// so that Execute never outlives the derived object. A thread never resumed is
// then started there and Execute runs once with Terminated() already true.
// ~TThread waits for a thread still running but never starts one.
//
// Create suspended and Resume at the end of the derived constructor: created
// running, the worker may call Execute before the derived object exists.
enum class TThreadPriority { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

class TThread {
public:
    explicit TThread(bool createSuspended);
    virtual ~TThread();
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    void Resume();             // starts a thread created suspended; no effect otherwise
    void Terminate();          // only sets the flag Execute tests
    bool Terminated() const;
    bool Suspended() const;    // created suspended and not yet resumed
    bool Finished() const;     // Execute has returned (or ended by an exception)
    // Waits for the end and returns ReturnValue. On the main thread it runs every
    // queued step meanwhile; elsewhere it only waits. Never returns for a thread never resumed.
    int WaitFor();
    int ReturnValue() const;
    std::exception_ptr FatalException() const;  // what ended Execute, if anything
    // Set once Execute has ended, normally or by an exception; never cleared. Lets
    // an owner wait on "stopped or ended" with WaitForEvents.
    TEvent& FinishedEvent();
    // Best effort: applied to the worker (when it starts, if suspended); a raise
    // that needs a privilege the process lacks is ignored.
    void SetPriority(TThreadPriority priority);

    // For owners that wait on something of the worker's from the main thread.
    // Marks terminated, resumes if suspended, waits for the end (running queued steps).
    void TerminateAndWait();

protected:
    virtual void Execute() = 0;
    // Runs step in the main thread while this worker waits; an exception that
    // the step raises is raised again here. Called from the main thread, runs the step at once.
    void Synchronize(const std::function<void()>& step);
    void SetReturnValue(int value);

private:
    struct TState;
    TState* FState;
};

// Main-thread side of Synchronize. Runs the steps queued so far (an exception a
// step raises goes back to its worker); waits up to timeoutMs (0: do not wait,
// kInfinite: until a step arrives) for the first one. True when a step ran.
// Inside a running step it neither runs nor waits (see the threading contract).
// Raises EError when called outside the main thread.
bool CheckSynchronize(int timeoutMs = 0);

// Makes a waiting CheckSynchronize return at once (false unless a step ran). An
// interrupt that finds no wait ends the next one, so a signal that arrives just
// before the wait is not lost. Async-signal-safe: meant for a SIGINT handler.
// Does nothing before the main thread is known (SetMainThread, the first TThread
// or CheckSynchronize).
void InterruptCheckSynchronize();

// WaitForEvents for the main thread that keeps running queued steps meanwhile,
// so a worker blocked handing over a step can still reach what it is waited
// for. Elsewhere a plain WaitForEvents.
int WaitForEventsSynchronizing(TEvent* const* events, std::size_t count, int timeoutMs);

// Called (from the worker) each time a step is queued, so that a front-end's
// event loop can call CheckSynchronize; called again from the main thread when a
// step returns that turned a CheckSynchronize away while steps are still queued.
// Optional; install from the main thread before any worker runs. It must return
// promptly: the worker calls it before it blocks.
void SetWakeMainThread(std::function<void()> hook);

// Marks the calling thread as the main thread (by default: the first thread to
// construct a TThread or call CheckSynchronize).
void SetMainThread();
