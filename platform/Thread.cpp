#include "platform/Thread.h"

#include "platform/Contract.h"

#include "platform/Error.h"
#include "platform/Event.h"
#include "platform/OsThread.h"

#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

// One mutex guards the main-thread queue and the start/end state of every
// thread: the queue and the ends are what a main-thread wait watches together.

namespace {

constexpr std::uint64_t kNotQueued = UINT64_MAX;

struct TSyncRequest {
    const std::function<void()>* Step = nullptr;
    std::uint64_t Seq = kNotQueued;
    std::exception_ptr Error;
    bool Done = false;
    std::condition_variable DoneChanged;
};

// The interrupt event, for InterruptCheckSynchronize: a signal handler (or the
// console's control thread) may read a lock-free atomic but not construct the queue.
std::atomic<TEvent*> gInterruptEvent{nullptr};

struct TMainQueue {
    TMainQueue() { gInterruptEvent.store(&Interrupt); }
    ~TMainQueue() { gInterruptEvent.store(nullptr); }

    std::mutex Mutex;
    // Notified when a step is queued and when a thread ends: both end a WaitFor.
    std::condition_variable Changed;
    // Set when a step is queued, cleared under the lock while the queue is empty:
    // CheckSynchronize waits on it together with Interrupt.
    TEvent Queued;
    TEvent Interrupt;
    std::deque<TSyncRequest*> Pending;
    std::uint64_t NextSeq = 0;
    bool MainSet = false;
    std::thread::id MainId;
    std::function<void()> Wake;
    // Steps running on the main thread, nested ones included (a step that waits
    // for a thread runs later steps inside itself).
    int Running = 0;
    // A CheckSynchronize came while a step ran and was turned away.
    bool Refused = false;
};

TMainQueue& Queue()
{
    static TMainQueue queue;
    return queue;
}

bool IsMainLocked(TMainQueue& q)
{
    if (!q.MainSet) {
        q.MainSet = true;
        q.MainId = std::this_thread::get_id();
    }
    return q.MainId == std::this_thread::get_id();
}

// The step is queued whatever the hook does, and the main thread finds it at
// its next CheckSynchronize, so a failing hook must not unwind into the caller.
void CallWake(const std::function<void()>& wake)
{
    if (!wake)
        return;
    try {
        wake();
    } catch (...) {
    }
}

// When the outermost running step has returned: a CheckSynchronize turned away
// meanwhile (an event loop nested in the step) has consumed the wake-up of the
// steps still queued, so the front-end is woken again for them, outside the lock.
void WakeAgainIfRefusedLocked(TMainQueue& q, std::unique_lock<std::mutex>& lock)
{
    if (q.Running > 0 || !q.Refused)
        return;
    q.Refused = false;
    if (q.Pending.empty())
        return;
    const std::function<void()> wake = q.Wake;
    lock.unlock();
    CallWake(wake);
    lock.lock();
}

// Runs the steps queued before the call, one at a time and unlocked, so that a
// step may itself wait for a thread (and run the later steps in that wait).
// Steps queued meanwhile are left for the next call; a busy worker cannot keep
// the caller here. Returns the number run.
int RunQueuedLocked(TMainQueue& q, std::unique_lock<std::mutex>& lock)
{
    const std::uint64_t limit = q.NextSeq;
    int ran = 0;
    while (!q.Pending.empty() && q.Pending.front()->Seq < limit) {
        TSyncRequest* request = q.Pending.front();
        q.Pending.pop_front();
        ++q.Running;
        lock.unlock();
        std::exception_ptr error;
        try {
            (*request->Step)();
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        --q.Running;
        request->Error = error;
        request->Done = true;
        // Under the lock: the worker frees the request as soon as it sees Done.
        request->DoneChanged.notify_one();
        ++ran;
    }
    WakeAgainIfRefusedLocked(q, lock);
    return ran;
}

// A step that the main thread hands itself counts as a running step too.
void RunOnMainThread(const std::function<void()>& step)
{
    TMainQueue& q = Queue();
    std::unique_lock lock(q.Mutex);
    ++q.Running;
    lock.unlock();
    std::exception_ptr error;
    try {
        step();
    } catch (...) {
        error = std::current_exception();
    }
    lock.lock();
    --q.Running;
    WakeAgainIfRefusedLocked(q, lock);
    lock.unlock();
    if (error)
        std::rethrow_exception(error);
}

} // namespace

struct TThread::TState {
    // Guarded by the queue's mutex.
    std::thread Worker;
    bool Started = false;
    bool Finished = false;
    bool Suspended = false;
    std::exception_ptr Fatal;
    TEvent FinishedEvent;
    bool PrioritySet = false;
    TThreadPriority Priority = TThreadPriority::tpNormal;
    TOsThreadId Tid = 0;

    // Read by the worker while the owner may set it, or read by the owner while the worker sets it.
    std::atomic<bool> Terminated{false};
    std::atomic<int> ReturnValue{0};
};

TThread::TThread(bool createSuspended) : FState(new TState)
{
    {
        std::lock_guard lock(Queue().Mutex);
        IsMainLocked(Queue());
        FState->Suspended = true;
    }
    if (!createSuspended) {
        try {
            Resume();
        } catch (...) {
            delete FState;
            throw;
        }
    }
}

TThread::~TThread()
{
    TMainQueue& q = Queue();
    bool running;
    {
        std::lock_guard lock(q.Mutex);
        running = FState->Started && !FState->Finished;
    }
    // A derived class has normally done this already. A thread never resumed is
    // not started here: its Execute would run on a destroyed derived object.
    if (running) {
        Terminate();
        WaitFor();
    }
    if (FState->Worker.joinable())
        FState->Worker.join();
    delete FState;
}

void TThread::Resume()
{
    TMainQueue& q = Queue();
    std::lock_guard lock(q.Mutex);
    if (!FState->Suspended || FState->Started)
        return;
    try {
        FState->Worker = std::thread([this] {
            TMainQueue& queue = Queue();
            {
                std::lock_guard lock(queue.Mutex);
                FState->Tid = CurrentOsThreadId();
                if (FState->PrioritySet)
                    ApplyOsThreadPriority(FState->Tid, FState->Priority);
            }
            std::exception_ptr fatal;
            try {
                Execute();
            } catch (...) {
                fatal = std::current_exception();
            }
            std::lock_guard lock(queue.Mutex);
            FState->Fatal = fatal;
            FState->Finished = true;
            FState->FinishedEvent.Set();
            queue.Changed.notify_all();
        });
    } catch (const std::system_error& e) {
        throw SysError("thread", e.code().value());
    }
    FState->Started = true;
    FState->Suspended = false;
}

void TThread::Terminate()
{
    FState->Terminated.store(true);
}

bool TThread::Terminated() const
{
    return FState->Terminated.load();
}

bool TThread::Suspended() const
{
    std::lock_guard lock(Queue().Mutex);
    return FState->Suspended;
}

bool TThread::Finished() const
{
    std::lock_guard lock(Queue().Mutex);
    return FState->Finished;
}

int TThread::WaitFor()
{
    TMainQueue& q = Queue();
    std::unique_lock lock(q.Mutex);
    if (FState->Worker.get_id() == std::this_thread::get_id())
        throw EError("thread: a thread cannot wait for its own end");
    if (IsMainLocked(q)) {
        while (!FState->Finished) {
            if (!q.Pending.empty())
                RunQueuedLocked(q, lock);
            else
                q.Changed.wait(lock);
        }
    } else {
        q.Changed.wait(lock, [this] { return FState->Finished; });
    }
    return FState->ReturnValue.load();
}

int TThread::ReturnValue() const
{
    return FState->ReturnValue.load();
}

std::exception_ptr TThread::FatalException() const
{
    std::lock_guard lock(Queue().Mutex);
    return FState->Fatal;
}

TEvent& TThread::FinishedEvent()
{
    return FState->FinishedEvent;
}

void TThread::SetPriority(TThreadPriority priority)
{
    std::lock_guard lock(Queue().Mutex);
    FState->Priority = priority;
    FState->PrioritySet = true;
    // Holding the lock keeps a started, unfinished worker alive, so its id is not reused.
    if (FState->Started && !FState->Finished && FState->Tid != 0)
        ApplyOsThreadPriority(FState->Tid, priority);
}

void TThread::TerminateAndWait()
{
    Terminate();
    Resume();
    WaitFor();
}

void TThread::Synchronize(const std::function<void()>& step)
{
    TMainQueue& q = Queue();
    TSyncRequest request;
    request.Step = &step;
    std::function<void()> wake;
    {
        std::lock_guard lock(q.Mutex);
        // On the main thread the step runs at once: queued, it would wait for itself.
        if (!IsMainLocked(q)) {
            request.Seq = q.NextSeq++;
            q.Pending.push_back(&request);
            q.Queued.Set();
            q.Changed.notify_all();
            wake = q.Wake;
        }
    }
    if (request.Seq == kNotQueued) {
        RunOnMainThread(step);
        return;
    }
    CallWake(wake);
    std::unique_lock lock(q.Mutex);
    request.DoneChanged.wait(lock, [&request] { return request.Done; });
    if (request.Error)
        std::rethrow_exception(request.Error);
}

void TThread::SetReturnValue(int value)
{
    FState->ReturnValue.store(value);
}

bool CheckSynchronize(int timeoutMs)
{
    TMainQueue& q = Queue();
    std::unique_lock lock(q.Mutex);
    if (!IsMainLocked(q))
        throw EError("CheckSynchronize: called outside the main thread");
    if (q.Running > 0) {
        // An event loop nested in a running step: a step run here would run in
        // the middle of the other, which may be waiting for the very worker this
        // one blocks. Not waiting either: the step's own loop must go on.
        q.Refused = true;
        return false;
    }
    if (q.Pending.empty() && timeoutMs != 0) {
        // Cleared under the lock, so a step queued from here on sets it again.
        q.Queued.Reset();
        lock.unlock();
        TEvent* events[] = {&q.Queued, &q.Interrupt};
        if (WaitForEvents(events, 2, timeoutMs) == 1)
            q.Interrupt.Reset();
        lock.lock();
    }
    return RunQueuedLocked(q, lock) > 0;
}

void InterruptCheckSynchronize()
{
    TEvent* interrupt = gInterruptEvent.load();
    if (!interrupt)
        return;
    // A signal handler must leave errno as it found it.
    const int savedErrno = errno;
    interrupt->Set();
    errno = savedErrno;
}

void SetWakeMainThread(std::function<void()> hook)
{
    TMainQueue& q = Queue();
    std::lock_guard lock(q.Mutex);
    q.Wake = std::move(hook);
}

bool InMainThread()
{
    TMainQueue& q = Queue();
    std::lock_guard lock(q.Mutex);
    return !q.MainSet || q.MainId == std::this_thread::get_id();
}

void SetMainThread()
{
    TMainQueue& q = Queue();
    std::lock_guard lock(q.Mutex);
    q.MainSet = true;
    q.MainId = std::this_thread::get_id();
}

int WaitForEventsSynchronizing(TEvent* const* events, std::size_t count, int timeoutMs)
{
    TMainQueue& q = Queue();
    {
        std::unique_lock lock(q.Mutex);
        if (!IsMainLocked(q)) {
            lock.unlock();
            return WaitForEvents(events, count, timeoutMs);
        }
    }
    std::vector<TEvent*> all(events, events + count);
    all.push_back(&q.Queued);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        {
            std::unique_lock lock(q.Mutex);
            RunQueuedLocked(q, lock);
            if (!q.Pending.empty())
                continue;  // queued while the others ran
            // Cleared under the lock, so a step queued from here on sets it again.
            q.Queued.Reset();
        }
        int wait = timeoutMs;
        if (timeoutMs > 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        const int result = WaitForEvents(all.data(), all.size(), wait);
        if (result != static_cast<int>(count))
            return result;  // one of the caller's events, the time-out, or a failure
    }
}
