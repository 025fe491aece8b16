#include "platform/Thread.h"

#include "platform/Event.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace {

constexpr int kGenerousMs = 10000;

class TStepThread : public TThread {
public:
    explicit TStepThread(std::function<void(TStepThread&)> body) : TThread(true), FBody(std::move(body)) {}
    ~TStepThread() override { TerminateAndWait(); }
    using TThread::Synchronize;

protected:
    void Execute() override { FBody(*this); }

private:
    std::function<void(TStepThread&)> FBody;
};

// A worker's step runs in the main thread, and the worker waits for it.
TEST(ThreadWin, SynchronizedStepRunsInTheMainThread)
{
    SetMainThread();
    const DWORD mainId = GetCurrentThreadId();
    std::atomic<DWORD> stepId{0};
    std::atomic<bool> after{false};
    TStepThread thread([&](TStepThread& self) {
        self.Synchronize([&] { stepId = GetCurrentThreadId(); });
        after = true;
    });
    thread.SetPriority(TThreadPriority::tpHighest);
    thread.Resume();
    const auto start = std::chrono::steady_clock::now();
    while (!CheckSynchronize(kGenerousMs))
        ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kGenerousMs));
    EXPECT_EQ(thread.WaitFor(), 0);
    EXPECT_EQ(stepId.load(), mainId);
    EXPECT_TRUE(after.load());
}

// The console's control handler runs in a thread of its own: an interrupt from
// any thread ends a main-thread wait that has nothing to run.
TEST(ThreadWin, InterruptFromAnotherThreadEndsTheWait)
{
    SetMainThread();
    TEvent waiting;
    std::thread control([&] {
        waiting.Wait(kGenerousMs);
        InterruptCheckSynchronize();
    });
    const auto start = std::chrono::steady_clock::now();
    waiting.Set();
    EXPECT_FALSE(CheckSynchronize(kInfinite));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kGenerousMs));
    control.join();
}

}  // namespace
