#include "web/EventHub.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace std::chrono_literals;

std::vector<std::uint64_t> IdsAfter(const TEventHub& hub, std::uint64_t after, THubRead expected)
{
    std::vector<THubEvent> events;
    EXPECT_EQ(hub.Read(after, events, 0ms), expected) << "after " << after;
    std::vector<std::uint64_t> ids;
    for (const THubEvent& event : events)
        ids.push_back(event.Id);
    return ids;
}

// A stream resumes after the id it last saw while that id's successor is buffered; older, it is
// told it lost events; an id from the future (a restarted server's) is lost too, not waited on.
TEST(EventHubTest, ReplaysWhatTheBufferHoldsAndSaysWhenItIsLost)
{
    TEventHub hub(4);
    for (int i = 1; i <= 6; ++i)
        EXPECT_EQ(hub.Publish("run", "{\"n\":" + std::to_string(i) + "}"), static_cast<std::uint64_t>(i));
    EXPECT_EQ(IdsAfter(hub, 2, THubRead::Events), (std::vector<std::uint64_t>{3, 4, 5, 6}));
    EXPECT_EQ(IdsAfter(hub, 4, THubRead::Events), (std::vector<std::uint64_t>{5, 6}));
    EXPECT_EQ(IdsAfter(hub, 1, THubRead::Lost), std::vector<std::uint64_t>{});
    EXPECT_EQ(IdsAfter(hub, 6, THubRead::Timeout), std::vector<std::uint64_t>{});
    EXPECT_EQ(IdsAfter(hub, 7, THubRead::Lost), std::vector<std::uint64_t>{});
}

TEST(EventHubTest, KeepsItsBytesBounded)
{
    TEventHub hub(1000, 10'000);
    for (int i = 0; i < 100; ++i)
        hub.Publish("run", std::string(1000, 'x'));
    EXPECT_LE(hub.BufferedBytes(), 10'000u);
    EXPECT_EQ(IdsAfter(hub, 100 - 9, THubRead::Events).size(), 9u);
    EXPECT_EQ(IdsAfter(hub, 50, THubRead::Lost).size(), 0u);
}

// A read takes events until their text reaches its bound, always at least one; the waker is told
// of every wake-up, and never again once replaced.
TEST(EventHubTest, ReadsInBoundedBatchesAndTellsItsWaker)
{
    TEventHub hub;
    int woken = 0;
    hub.SetWaker([&] { ++woken; });
    for (int i = 0; i < 3; ++i)
        hub.Publish("run", std::string(100, 'x'));
    hub.Publish("run", std::string(100, 'x'), false);
    EXPECT_EQ(woken, 3);
    hub.SetWaker({});
    hub.Wake();
    EXPECT_EQ(woken, 3);
    std::vector<THubEvent> events;
    ASSERT_EQ(hub.Read(0, events, 0ms, 256, 150), THubRead::Events);
    EXPECT_EQ(events.size(), 2u);
    ASSERT_EQ(hub.Read(0, events, 0ms, 256, 1), THubRead::Events);
    EXPECT_EQ(events.size(), 1u);
}

TEST(EventHubTest, IdsNameTheirHub)
{
    TEventHub hub;
    TEventHub other;
    EXPECT_NE(hub.Boot(), other.Boot());
    EXPECT_EQ(hub.ParseId(hub.IdText(42)), 42u);
    for (const std::string& text : {other.IdText(42), hub.Boot() + "-", hub.Boot() + "-4x", hub.Boot() + "42",
                                    std::string("42"), std::string()})
        EXPECT_FALSE(hub.ParseId(text)) << text;
}

// A reader waiting is woken by the next event, and by Close for good.
TEST(EventHubTest, AReaderWaitsForTheNextEventOrTheClose)
{
    TEventHub hub;
    std::vector<THubEvent> events;
    std::thread publisher([&] { hub.Publish("port", "{}"); });
    EXPECT_EQ(hub.Read(0, events, 30s), THubRead::Events);
    publisher.join();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Type, "port");
    std::thread closer([&] { hub.Close(); });
    EXPECT_EQ(hub.Read(1, events, 30s), THubRead::Closed);
    closer.join();
}

}  // namespace
