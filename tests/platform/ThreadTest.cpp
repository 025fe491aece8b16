#include "platform/Thread.h"

#include "platform/Error.h"
#include "platform/Event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kGenerousMs = 10000;
// Long enough for a worker that wrongly went ahead to show it; a correct one never does.
constexpr int kQuietMs = 100;

// A worker whose Execute is the given body; always created suspended, as the link's workers are.
class TTestThread : public TThread {
public:
    using TBody = std::function<void(TTestThread&)>;
    explicit TTestThread(TBody body) : TThread(true), FBody(std::move(body)) {}
    ~TTestThread() override { TerminateAndWait(); }

    using TThread::SetReturnValue;
    using TThread::Synchronize;

protected:
    void Execute() override { FBody(*this); }

private:
    TBody FBody;
};

class ThreadTest : public testing::Test {
protected:
    void SetUp() override
    {
        SetMainThread();
        SetWakeMainThread([this] {
            ++FWakeCalls;
            FQueued.Set();
        });
    }
    void TearDown() override { SetWakeMainThread(nullptr); }

    std::atomic<int> FWakeCalls{0};
    TEvent FQueued;  // set by the wake-up hook
};

TEST_F(ThreadTest, CreatedSuspendedRunsOnlyAfterResume)
{
    TEvent ran;
    TTestThread thread([&](TTestThread&) { ran.Set(); });
    EXPECT_TRUE(thread.Suspended());
    EXPECT_FALSE(ran.Wait(kQuietMs));
    EXPECT_FALSE(thread.Finished());

    thread.Resume();
    EXPECT_TRUE(ran.Wait(kGenerousMs));
    thread.WaitFor();
    EXPECT_FALSE(thread.Suspended());
    EXPECT_TRUE(thread.Finished());
}

TEST_F(ThreadTest, TerminateOnlySetsTheFlag)
{
    TEvent started, go;
    bool sawTerminated = false;
    TTestThread thread([&](TTestThread& self) {
        started.Set();
        go.Wait(kGenerousMs);
        sawTerminated = self.Terminated();
        self.SetReturnValue(7);
    });
    thread.Resume();
    ASSERT_TRUE(started.Wait(kGenerousMs));
    EXPECT_FALSE(thread.Terminated());

    thread.Terminate();
    EXPECT_TRUE(thread.Terminated());
    EXPECT_FALSE(thread.Finished());  // still blocked on go: nothing stopped it

    go.Set();
    EXPECT_EQ(thread.WaitFor(), 7);
    EXPECT_TRUE(sawTerminated);
    EXPECT_EQ(thread.ReturnValue(), 7);
    EXPECT_EQ(thread.FatalException(), nullptr);
}

TEST_F(ThreadTest, SynchronizeRunsStepInMainThreadWhileWorkerWaits)
{
    const auto mainId = std::this_thread::get_id();
    std::thread::id stepId;
    int fromStep = 0;  // plain int: the hand-over itself must order the accesses
    int seenByWorker = 0;
    TEvent returned;
    TTestThread thread([&](TTestThread& self) {
        self.Synchronize([&] {
            stepId = std::this_thread::get_id();
            fromStep = 5;
        });
        seenByWorker = fromStep;
        returned.Set();
    });
    thread.Resume();

    ASSERT_TRUE(FQueued.Wait(kGenerousMs));
    EXPECT_FALSE(returned.Wait(kQuietMs));  // blocked until the main thread runs the step
    EXPECT_TRUE(CheckSynchronize(kInfinite));
    EXPECT_TRUE(returned.Wait(kGenerousMs));
    thread.WaitFor();

    EXPECT_EQ(stepId, mainId);
    EXPECT_EQ(seenByWorker, 5);
    EXPECT_EQ(FWakeCalls.load(), 1);
}

TEST_F(ThreadTest, SynchronizeOnMainThreadRunsAtOnce)
{
    TTestThread thread([](TTestThread&) {});
    bool ran = false;
    thread.Synchronize([&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_EQ(FWakeCalls.load(), 0);
    EXPECT_THROW(thread.Synchronize([] { throw EError("direct"); }), EError);
}

TEST_F(ThreadTest, StepExceptionIsRaisedAgainInWorker)
{
    std::string caught;
    bool afterCatch = false;
    TTestThread thread([&](TTestThread& self) {
        try {
            self.Synchronize([] { throw EAbort("from the step"); });
        } catch (const EAbort& e) {  // the type survives the hand-over
            caught = e.Message();
        }
        afterCatch = true;
    });
    thread.Resume();
    thread.WaitFor();  // runs the step; the exception does not reach the main thread
    EXPECT_EQ(caught, "from the step");
    EXPECT_TRUE(afterCatch);
    EXPECT_EQ(thread.FatalException(), nullptr);
}

TEST_F(ThreadTest, UncaughtExceptionEndsThreadAndIsKept)
{
    bool afterStep = false;
    TTestThread thread([&](TTestThread& self) {
        self.SetReturnValue(3);
        self.Synchronize([] { throw std::runtime_error("step failed"); });
        afterStep = true;
    });
    thread.Resume();
    EXPECT_EQ(thread.WaitFor(), 3);
    EXPECT_TRUE(thread.Finished());
    EXPECT_FALSE(afterStep);
    ASSERT_NE(thread.FatalException(), nullptr);
    try {
        std::rethrow_exception(thread.FatalException());
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "step failed");
    }
}

TEST_F(ThreadTest, WaitForRunsQueuedSteps)
{
    constexpr int kSteps = 200;
    int stepsRun = 0;  // touched only by the steps, in the main thread
    TTestThread thread([&](TTestThread& self) {
        for (int i = 0; i < kSteps; ++i)
            self.Synchronize([&] { ++stepsRun; });
        self.SetReturnValue(42);
    });
    thread.Resume();
    EXPECT_EQ(thread.WaitFor(), 42);  // would never return if it did not run the steps
    EXPECT_EQ(stepsRun, kSteps);
    EXPECT_EQ(FWakeCalls.load(), kSteps);
    EXPECT_EQ(thread.ReturnValue(), 42);
    EXPECT_FALSE(CheckSynchronize(0));
}

// A worker that must hand over a step before it can raise what the main thread waits for.
TEST_F(ThreadTest, EventWaitThatRunsStepsLetsABlockedWorkerThrough)
{
    TEvent reached;
    bool stepRan = false;
    TTestThread thread([&](TTestThread& self) {
        self.Synchronize([&] { stepRan = true; });
        reached.Set();
    });
    thread.Resume();
    TEvent* events[] = {&reached};
    // A plain wait cannot end: the worker is blocked in its hand-over.
    EXPECT_EQ(WaitForEvents(events, 1, kQuietMs), kWaitTimeout);
    EXPECT_EQ(WaitForEventsSynchronizing(events, 1, kGenerousMs), 0);
    EXPECT_TRUE(stepRan);
    TEvent never;
    TEvent* idle[] = {&never};
    EXPECT_EQ(WaitForEventsSynchronizing(idle, 1, 20), kWaitTimeout);
}

TEST_F(ThreadTest, WaitForOutsideMainThreadLeavesStepsToMainThread)
{
    std::thread::id stepId;
    TTestThread thread([&](TTestThread& self) {
        self.Synchronize([&] { stepId = std::this_thread::get_id(); });
        self.SetReturnValue(9);
    });
    thread.Resume();
    auto waited = std::async(std::launch::async, [&] { return thread.WaitFor(); });
    ASSERT_TRUE(FQueued.Wait(kGenerousMs));
    EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(kQuietMs)), std::future_status::timeout);

    EXPECT_TRUE(CheckSynchronize(kGenerousMs));
    EXPECT_EQ(waited.get(), 9);
    EXPECT_EQ(stepId, std::this_thread::get_id());
}

TEST_F(ThreadTest, DestroyingRunningThreadEndsItAndRunsItsLastStep)
{
    TEvent started, never;
    bool closeStepRan = false;
    auto thread = std::make_unique<TTestThread>([&](TTestThread& self) {
        started.Set();
        while (!self.Terminated())
            never.Wait(5);
        // Like a worker that closes its port on the way out: needs the main thread.
        self.Synchronize([&] { closeStepRan = true; });
    });
    thread->Resume();
    ASSERT_TRUE(started.Wait(kGenerousMs));
    thread.reset();
    EXPECT_TRUE(closeStepRan);
}

TEST_F(ThreadTest, DestroyingNeverResumedThreadRunsExecuteOnceTerminated)
{
    int runs = 0;
    bool sawTerminated = false;
    {
        TTestThread thread([&](TTestThread& self) {
            ++runs;
            sawTerminated = self.Terminated();
        });
    }
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(sawTerminated);
}

// A step of one worker destroys another worker that is itself blocked on a
// step queued after it (a new port open replacing the previous I/O thread).
TEST_F(ThreadTest, StepThatDestroysAnotherWorkerRunsThatWorkersStep)
{
    bool innerStepRan = false;
    auto inner = std::make_unique<TTestThread>([&](TTestThread& self) {
        self.Synchronize([&] { innerStepRan = true; });
    });
    bool outerStepDone = false;
    TTestThread outer([&](TTestThread& self) {
        self.Synchronize([&] {
            inner.reset();
            outerStepDone = true;
        });
    });

    outer.Resume();
    ASSERT_TRUE(FQueued.Wait(kGenerousMs));
    FQueued.Reset();
    inner->Resume();
    ASSERT_TRUE(FQueued.Wait(kGenerousMs));

    EXPECT_TRUE(CheckSynchronize(0));
    EXPECT_TRUE(outerStepDone);
    EXPECT_TRUE(innerStepRan);
    outer.WaitFor();
}

// A step that runs an event loop of its own (a modal box) while another worker
// hands over a step: the nested loop's CheckSynchronize must not run that step
// inside the first one, nor wait; the step runs once the first has returned.
TEST_F(ThreadTest, CheckSynchronizeInsideAStepRunsNothingAndWakesAgainAfterIt)
{
    using namespace std::chrono;
    std::vector<std::string> order;  // touched only by the steps and the test body, in the main thread
    TTestThread second([&](TTestThread& self) { self.Synchronize([&] { order.push_back("second step"); }); });
    bool nestedRan = true;
    bool nestedWithNothingQueuedRan = true;
    steady_clock::duration nestedWait{};
    int wakesBeforeReturn = 0;
    TTestThread first([&](TTestThread& self) {
        self.Synchronize([&] {
            order.push_back("first step begins");
            const auto start = steady_clock::now();
            nestedWithNothingQueuedRan = CheckSynchronize(kGenerousMs);
            nestedWait = steady_clock::now() - start;

            FQueued.Reset();
            second.Resume();
            if (!FQueued.Wait(kGenerousMs))
                return;  // the test fails below: the second step never came
            FQueued.Reset();
            nestedRan = CheckSynchronize(0);
            wakesBeforeReturn = FWakeCalls.load();
            order.push_back("first step ends");
        });
    });
    first.Resume();
    ASSERT_TRUE(FQueued.Wait(kGenerousMs));

    EXPECT_TRUE(CheckSynchronize(kGenerousMs));  // the first step only: the second came after it
    EXPECT_FALSE(nestedWithNothingQueuedRan);
    EXPECT_LT(nestedWait, milliseconds(kGenerousMs / 2));
    EXPECT_FALSE(nestedRan);
    EXPECT_EQ(wakesBeforeReturn, 2);  // one per queued step
    // The nested call took the second step's wake-up; the hook comes again for it.
    EXPECT_EQ(FWakeCalls.load(), 3);
    EXPECT_TRUE(FQueued.Wait(0));
    EXPECT_EQ(order, (std::vector<std::string>{"first step begins", "first step ends"}));

    EXPECT_TRUE(CheckSynchronize(0));
    EXPECT_EQ(order, (std::vector<std::string>{"first step begins", "first step ends", "second step"}));
    first.WaitFor();
    second.WaitFor();
    EXPECT_EQ(FWakeCalls.load(), 3);
}

TEST_F(ThreadTest, CheckSynchronizeTimesOutWhenNothingArrives)
{
    EXPECT_FALSE(CheckSynchronize(0));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(CheckSynchronize(50));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

// Owners wait on "stopped or ended"; the event must come with the end, whichever way Execute left.
TEST_F(ThreadTest, FinishedEventIsSetWhenExecuteEnds)
{
    struct TCase {
        const char* Name;
        bool Throws;
    };
    for (const TCase& c : {TCase{"returns", false}, TCase{"throws", true}}) {
        SCOPED_TRACE(c.Name);
        TEvent go;
        TTestThread thread([&](TTestThread&) {
            go.Wait(kGenerousMs);
            if (c.Throws)
                throw std::runtime_error("ended");
        });
        thread.Resume();
        EXPECT_FALSE(thread.FinishedEvent().Wait(kQuietMs));
        go.Set();
        EXPECT_TRUE(thread.FinishedEvent().Wait(kGenerousMs));
        EXPECT_TRUE(thread.Finished());
        EXPECT_EQ(thread.FatalException() != nullptr, c.Throws);
    }
}

TEST_F(ThreadTest, InterruptEndsTheNextWaitOnce)
{
    using namespace std::chrono;
    InterruptCheckSynchronize();  // nobody waits yet: kept for the next wait
    auto start = steady_clock::now();
    EXPECT_FALSE(CheckSynchronize(kGenerousMs));
    EXPECT_LT(steady_clock::now() - start, milliseconds(kGenerousMs / 2));

    // Used up: the following wait runs its whole time-out.
    start = steady_clock::now();
    EXPECT_FALSE(CheckSynchronize(50));
    EXPECT_GE(steady_clock::now() - start, milliseconds(50));
}

TEST_F(ThreadTest, InterruptFromSignalHandlerEndsTheWait)
{
    using namespace std::chrono;
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = +[](int) { InterruptCheckSynchronize(); };
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    // Sent again until the wait has ended: a sanitizer's runtime may hold a
    // signal back until the thread next enters the C library, and one that
    // came before the wait is kept for it anyway.
    const pthread_t mainThread = pthread_self();
    std::atomic<bool> waitEnded{false};
    std::thread sender([mainThread, &waitEnded] {
        while (!waitEnded) {
            pthread_kill(mainThread, SIGUSR1);
            std::this_thread::sleep_for(milliseconds(50));
        }
    });
    const auto start = steady_clock::now();
    const bool ran = CheckSynchronize(kGenerousMs);
    const auto waited = steady_clock::now() - start;
    waitEnded = true;
    sender.join();
    CheckSynchronize(0);  // uses up an interrupt that a last signal may have left
    sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_FALSE(ran);
    EXPECT_LT(waited, milliseconds(kGenerousMs / 2));
}

TEST_F(ThreadTest, CheckSynchronizeOutsideMainThreadRaises)
{
    auto result = std::async(std::launch::async, [] { return CheckSynchronize(0); });
    EXPECT_THROW(result.get(), EError);
}

TEST_F(ThreadTest, PriorityIsAppliedWhenAllowedAndIgnoredOtherwise)
{
    int workerNice = -100;
    TTestThread thread([&](TTestThread&) {
        workerNice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    });
    thread.SetPriority(TThreadPriority::tpLower);  // before Resume: applied when it starts
    thread.Resume();
    thread.WaitFor();
    EXPECT_GE(workerNice, 5);

    // A raise that needs a privilege is not an error, and the thread still runs.
    TEvent ran;
    TTestThread raised([&](TTestThread&) { ran.Set(); });
    raised.SetPriority(TThreadPriority::tpTimeCritical);
    raised.Resume();
    EXPECT_TRUE(ran.Wait(kGenerousMs));
}

} // namespace
