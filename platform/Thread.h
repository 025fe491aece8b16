#pragma once

#include <exception>
#include <functional>

// Worker thread in the manner the link relies on.
//
// Threading contract: the owner (the main thread) creates, resumes, terminates,
// waits for and destroys the thread; Execute runs in the worker; Synchronize is
// called from the worker and runs its step in the main thread, which picks it
// up in CheckSynchronize (or in WaitFor / destruction of this thread).
//
// A derived class must call TerminateAndWait() first thing in its destructor,
// so that Execute never outlives the derived object.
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
    int WaitFor();             // waits for the end, running queued main-thread steps meanwhile; returns ReturnValue
    int ReturnValue() const;
    std::exception_ptr FatalException() const;  // what ended Execute, if anything
    void SetPriority(TThreadPriority priority);  // best effort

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

// Main-thread side of Synchronize. Runs the queued steps; waits up to timeoutMs
// (0: do not wait, kInfinite: until a step arrives) for the first one. True when a step ran.
bool CheckSynchronize(int timeoutMs = 0);

// Called (from the worker) each time a step is queued, so that a front-end's
// event loop can call CheckSynchronize. Install from the main thread before any worker runs.
void SetWakeMainThread(std::function<void()> hook);

// Marks the calling thread as the main thread (by default: the first thread to use this layer).
void SetMainThread();
