/*
 * Feeds a burst of progress events and one end event into a station page and reads back over HTTP
 * what a browser would be sent. The test plays the station's loop: OnEvent hands an event in,
 * Flush passes on what is due and returns how long to wait for the rest. The stream is opened
 * before the first event is fed, and its text is then checked for number, order and content.
 */
#include "cli/StationPage.h"

#include "platform/Event.h"
#include "records/RecordJson.h"
#include "support/Files.h"
#include "support/SampleFile.h"
#include "tests/web/WebTestClient.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

// The `run` events of a stream's text, in order.
std::vector<nlohmann::json> RunEvents(const std::string& stream)
{
    std::vector<nlohmann::json> events;
    // Matches only complete events named run, so others in the stream are skipped; group 1 is the
    // JSON on the data line.
    static const std::regex run("event: run\ndata: ([^\n]*)\n");
    for (auto it = std::sregex_iterator(stream.begin(), stream.end(), run); it != std::sregex_iterator(); ++it)
        events.push_back(nlohmann::json::parse((*it)[1].str()));
    return events;
}

// A port's progress reaches the page at most once per tick, the latest of it; an end goes at once
// and after the progress that came before it.
TEST(StationPageTest, ProgressIsCoalescedPerPortAndAnEndGoesAtOnce)
{
    TTempDir dir("upk-station-page");
    WriteBytes(dir.Path() / "f.upk", PackSampleFile({.Pages = 4}));
    TFlashOptions options;
    // Port 0 lets the system pick a free port; page->Port() tells which.
    options.Serve = "127.0.0.1:0";
    std::deque<TChildPort> ports(1);
    ports[0].Port = "/dev/ttyUSB0";
    ports[0].State = TPortState::Updating;
    const auto page = OpenStationPage(options, (dir.Path() / "f.upk").string(), ports);
    ASSERT_TRUE(page);
    const std::string state = Request(page->Port(), "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" +
                                                        std::to_string(page->Port()));
    const auto body = nlohmann::json::parse(state.substr(state.find("\r\n\r\n") + 4));
    TRawClient stream(page->Port());
    // Asking for what follows last_id means no event is missed if feeding starts before the server
    // has taken up this request.
    stream.Send("GET /events?after=" + body["last_id"].get<std::string>() + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                std::to_string(page->Port()) + "\r\n\r\n");

    const auto start = TClock::now();
    constexpr int kSteps = 200;
    for (int i = 1; i <= kSteps; ++i) {
        ports[0].Page = i;
        page->OnEvent(ports[0], TFlashEvent{ports[0].Port, IsoTime(std::chrono::system_clock::now()),
                                            TProgressEvent{i, kSteps, 100u * i, 0.01 * i}, "run-1"});
        page->Flush();
    }
    // Measured before the wait below, so that wait is covered by the allowance in the limit, not
    // by the tick count.
    const auto fed = TClock::now() - start;
    // The last step is passed on when its tick comes: waited for as the station's loop waits.
    for (int wait = page->Flush(); wait != kInfinite; wait = page->Flush())
        std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    page->OnEvent(ports[0], TFlashEvent{ports[0].Port, IsoTime(std::chrono::system_clock::now()),
                                        TEndEvent{TOutcome::Done, 0, "fine"}, "run-1"});
    page->Flush();

    const std::vector<nlohmann::json> events = RunEvents(stream.Receive(20s, "\"event\":\"end\""));
    // The checks below index the second event from the end.
    ASSERT_GE(events.size(), 2u);
    // A tick is 100 ms. Feeding for 250 ms counts as 2 ticks and allows 4 progress events: one at
    // once, one at each full tick, and the last after feeding stops.
    const int ticks = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(fed).count() / 100);
    EXPECT_LE(static_cast<int>(events.size()) - 1, ticks + 2) << "progress events passed on in " << ticks << " ticks";
    EXPECT_EQ(events.front()["page"], 1);
    EXPECT_EQ(events[events.size() - 2]["page"], kSteps) << "the latest progress was not passed on";
    EXPECT_EQ(events.back()["event"], "end");
    EXPECT_EQ(events.back()["run_id"], "run-1");
    // Leaves out the end event, which has no page. Strictly rising pages rule out both repeats and
    // reordering.
    for (std::size_t i = 1; i + 1 < events.size(); ++i)
        EXPECT_LT(events[i - 1]["page"], events[i]["page"]);
}

}  // namespace
