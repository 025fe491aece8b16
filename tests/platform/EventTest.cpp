/*
 * Checks that an event stays set through waits until it is reset, and that a wait on several
 * events returns the lowest set index or kWaitTimeout. The first three tests wait with a timeout
 * of 0, so they only poll. The last two cover a wait that runs out and one ended by a second
 * thread.
 */
#include "platform/Event.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <vector>

namespace {

// Upper limit in milliseconds for the cross-thread waits; a waiter that wakes promptly never uses
// it up.
constexpr int kGenerousMs = 10000;

TEST(EventTest, StaysSetUntilResetAndResetClearsAfterSeveralSets)
{
    TEvent event;
    EXPECT_FALSE(event.IsSet());
    event.Set();
    EXPECT_TRUE(event.IsSet());
    EXPECT_TRUE(event.Wait(0));  // a wait does not consume the set state
    EXPECT_TRUE(event.IsSet());

    event.Set();
    event.Reset();  // one Reset clears however many Sets came before
    EXPECT_FALSE(event.IsSet());
    event.Reset();  // on a clear event: returns, stays clear
    EXPECT_FALSE(event.IsSet());
}

TEST(EventTest, WaitReportsLowestSetIndex)
{
    struct TCase {
        const char* Name;
        std::vector<int> Set;
        int Expected;
    };
    // {3, 1} sets event 3 first and still expects 1: the index decides, not the order of the Set
    // calls.
    const TCase cases[] = {
        {"none set", {}, kWaitTimeout},
        {"only the last", {3}, 3},
        {"two, lower wins", {3, 1}, 1},
        {"all, first wins", {2, 0, 1, 3}, 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TEvent e0, e1, e2, e3;
        TEvent* events[] = {&e0, &e1, &e2, &e3};
        for (int index : c.Set)
            events[index]->Set();
        EXPECT_EQ(WaitForEvents(events, 4, 0), c.Expected);
        // The wait leaves the events as they were.
        EXPECT_EQ(WaitForEvents({&e0, &e1, &e2, &e3}, 0), c.Expected);
    }
}

TEST(EventTest, ResetMovesTheWaitToTheNextSetIndex)
{
    TEvent stop, done, next;
    stop.Set();
    next.Set();
    EXPECT_EQ(WaitForEvents({&stop, &done, &next}, 0), 0);
    stop.Reset();
    EXPECT_EQ(WaitForEvents({&stop, &done, &next}, 0), 2);
}

TEST(EventTest, TimeOutElapsesWithNothingSet)
{
    TEvent a, b;
    // steady_clock never steps back, so a change of the wall clock cannot upset the 50 ms lower
    // bound.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForEvents({&a, &b}, 50), kWaitTimeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    EXPECT_FALSE(a.Wait(0));
}

TEST(EventTest, SetFromAnotherThreadWakesWaiter)
{
    TEvent a, b, waiting;
    auto result = std::async(std::launch::async, [&] {
        waiting.Set();
        return WaitForEvents({&a, &b}, kInfinite);
    });
    // Shows that the thread runs, not that it already blocks; b stays set, so the result is 1
    // either way.
    ASSERT_TRUE(waiting.Wait(kGenerousMs));
    b.Set();
    ASSERT_EQ(result.wait_for(std::chrono::milliseconds(kGenerousMs)), std::future_status::ready);
    EXPECT_EQ(result.get(), 1);
}

} // namespace
