// `upk flash --watch --serve`: the station's live page, read by plain HTTP and by headless
// Chromium, while simulators come and go on a fake device tree as adapters do.
#include "support/ChildProcess.h"
#include "support/FakeSysfs.h"
#include "support/Files.h"
#include "support/SampleFile.h"
#include "records/RecordJson.h"
#include "tests/web/WebTestClient.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TJson = nlohmann::json;

struct TAdapter {
    std::string Tty;
    std::string Location;
    std::string Serial;
    std::vector<std::string> Faults;  // the simulator's
};

std::string BodyOf(const std::string& answer)
{
    const std::size_t at = answer.find("\r\n\r\n");
    return at == std::string::npos ? "" : answer.substr(at + 4);
}

class StationPageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        WriteBytes(FDir.Path() / "image.upk",
                   PackSampleFile({.Pages = 24, .PageSize = 72, .Byte = [](std::size_t i) {
                                       return static_cast<std::uint8_t>(i * 5 + 1);
                                   }}));
        fs::create_directory(FDev);
    }

    std::unique_ptr<TNamedChildProcess> Plug(const TAdapter& adapter)
    {
        FSysfs.AddUsbAdapter(adapter.Tty, adapter.Location, adapter.Serial);
        std::vector<std::string> args{"simulate", "--pty", "--start-on-open", "--link", Link(adapter),
                                      "--expect", "image.upk", "--answer-timeout", "500"};
        args.insert(args.end(), adapter.Faults.begin(), adapter.Faults.end());
        auto sim = std::make_unique<TNamedChildProcess>(UPK_BIN, args, FDir.Path(), adapter.Tty);
        EXPECT_FALSE(sim->FirstLine().empty()) << sim->Err();
        return sim;
    }
    std::string Link(const TAdapter& adapter) const { return (FDev / adapter.Tty).string(); }

    // A station serving its page at `serve`; the port it listens on in FPort.
    std::unique_ptr<TNamedChildProcess> Station(const std::string& serve, const std::string& name = "station",
                                                std::vector<std::string> more = {})
    {
        std::vector<std::string> args{"flash", "--watch", "--dev", FDev.string(), "--sysfs", FSysfs.Root(), "--yes",
                                      "--timeout", "5", "--serve", serve};
        args.insert(args.end(), more.begin(), more.end());
        args.push_back("image.upk");
        auto station = std::make_unique<TNamedChildProcess>(UPK_BIN, args, FDir.Path(), name);
        const std::string first = station->FirstLine();
        std::smatch found;
        EXPECT_TRUE(std::regex_search(first, found, std::regex(R"(Station page at http://127\.0\.0\.1:(\d+)/)")))
            << first << station->Err();
        if (!found.empty())
            FPort = std::stoi(found[1]);
        EXPECT_TRUE(station->WaitForOutput("Watching")) << station->Output() << station->Err();
        return station;
    }

    std::string Get(const std::string& path)
    {
        return Request(FPort, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(FPort));
    }
    // Waits for the state the page loads first to satisfy `condition`.
    bool WaitForState(const std::function<bool(const TJson&)>& condition, TJson& state)
    {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            state = TJson::parse(BodyOf(Get("/api/state")), nullptr, false);
            if (!state.is_discarded() && condition(state))
                return true;
            TRawClient events(FPort);  // the next event, or the stream's heartbeat
            events.Send("GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(FPort) + "\r\n\r\n");
            events.Receive(2s, "\ndata: ");
        }
        return false;
    }

    TTempDir FDir{"upk-page"};
    fs::path FDev = FDir.Path() / "dev";
    TFakeSysfs FSysfs;
    int FPort = 0;
};

TJson PortIn(const TJson& state, const std::string& port)
{
    for (const TJson& each : state["ports"])
        if (each["port"] == port)
            return each;
    return TJson();
}

class StationPageStoreTest : public StationPageTest, public ::testing::WithParamInterface<const char*> {};

// The state and the metrics follow the runs: a socket's tile with its identity, its outcome and
// counts, today's figures from the store the runs are recorded in, a database or a file (one run
// of yesterday in it already); /metrics as Prometheus' own parser reads it.
TEST_P(StationPageStoreTest, StateAndMetricsFollowTheRuns)
{
    const std::string store = GetParam();
    const std::string yesterday = IsoTime(std::chrono::system_clock::now() - 24h);
    std::ofstream(FDir.Path() / "old.jsonl")
        << R"({"start":")" << yesterday << R"(","end":")" << yesterday
        << R"(","port":"/dev/ttyUSB7","file":"f.upk","sha256":")" << std::string(64, '0')
        << R"(","pages":10,"page_size":264,"hardware":null,"software":null,"waivers":{"hardware":false,)"
        << R"("software":false},"page_frames_sent":10,"pages_requested_again":0,"noise_bytes":0,"bytes_in":120,)"
        << R"("bytes_out":2700,"elapsed":40,"outcome":"done","exit_code":0,"message":"","updater":"1.0.0",)"
        << R"("serial":null,"vendor_id":null,"product_id":null,"location":null,"station":"s"})" << "\n";
    ASSERT_EQ(TChildProcess({UPK_BIN, "records", "copy", "old.jsonl", store}, FDir.Path(), FDir.Path() / "c.err")
                  .Wait(),
              0)
        << ReadText(FDir.Path() / "c.err");
    auto station = Station("127.0.0.1:0", "station", {"--record", store});
    const TAdapter good{"ttyUSB0", "1-1.1", "SN0", {}};
    const TAdapter bad{"ttyUSB1", "1-1.2", "SN1", {"--defective-at", "3"}};
    auto first = Plug(good);
    auto second = Plug(bad);
    EXPECT_EQ(first->Wait(), 0) << first->Err();
    EXPECT_EQ(second->Wait(), 1) << second->Err();
    FSysfs.RemoveTty(good.Tty);
    FSysfs.RemoveTty(bad.Tty);

    TJson state;
    ASSERT_TRUE(WaitForState(
        [&](const TJson& s) {
            return s["totals"] == TJson{{"done", 1}, {"failed", 1}, {"today", {{"done", 1}, {"failed", 1}}}} &&
                   PortIn(s, Link(good))["shown"] == false &&
                   PortIn(s, Link(bad))["present"] == false;
        },
        state))
        << state.dump(1);
    const TJson failed = PortIn(state, Link(bad));
    EXPECT_EQ(failed["shown"], true) << "a failed socket keeps its tile";
    EXPECT_EQ(failed["result"], "defective");
    EXPECT_EQ(failed["identity"]["serial"], "SN1");
    EXPECT_EQ(failed["identity"]["location"], "1-1.2");
    EXPECT_EQ(failed["failed"], 1);
    ASSERT_EQ(state["runs"].size(), 2u) << state.dump(1);
    EXPECT_EQ(state["file"]["pages"], 24);
    EXPECT_EQ(state["file"]["name"], "image.upk");

    std::ofstream(FDir.Path() / "metrics.txt") << BodyOf(Get("/metrics"));
    TChildProcess parser({"/usr/bin/python3", UPK_SOURCE_DIR "/tests/web/parse_metrics.py",
                          (FDir.Path() / "metrics.txt").string()},
                         FDir.Path(), FDir.Path() / "parser.err");
    const std::string line = parser.FirstLine();
    ASSERT_EQ(parser.Wait(), 0) << ReadText(FDir.Path() / "parser.err");
    std::map<std::string, double> samples;
    const TJson parsed = TJson::parse(line);
    for (const TJson& sample : parsed["samples"])
        samples[sample[0].get<std::string>() + sample[1].dump()] = sample[2];
    EXPECT_EQ(samples[R"(upk_runs_total{"location":"1-1.1","outcome":"done"})"], 1) << line;
    EXPECT_EQ(samples[R"(upk_runs_total{"location":"1-1.2","outcome":"defective"})"], 1) << line;
    EXPECT_EQ(samples["upk_run_duration_seconds_count{}"], 2) << line;
    EXPECT_EQ(samples["upk_sockets{}"], 0) << line;
    EXPECT_GE(samples["upk_bytes_sent_total{}"], 24 * 72) << line;

    ASSERT_EQ(kill(station->Pid(), SIGINT), 0);
    EXPECT_EQ(station->Wait(), 1);
}

INSTANTIATE_TEST_SUITE_P(Stores, StationPageStoreTest, ::testing::Values("runs.db", "runs.jsonl"),
                         [](const auto& info) { return std::string(info.param).substr(5); });

// With --json, where the page is comes as the first event, a note of its own topic.
TEST_F(StationPageTest, JsonTellsWhereThePageIs)
{
    TNamedChildProcess station(UPK_BIN,
                               {"flash", "--json", "--watch", "--dev", FDev.string(), "--sysfs", FSysfs.Root(), "--yes",
                                "--serve", "127.0.0.1:0", "image.upk"},
                               FDir.Path(), "station");
    const TJson note = TJson::parse(station.FirstLine(), nullptr, false);
    ASSERT_FALSE(note.is_discarded()) << station.Err();
    EXPECT_EQ(note["event"], "note");
    EXPECT_EQ(note["topic"], "page");
    std::smatch found;
    const std::string text = note.value("text", "");
    ASSERT_TRUE(std::regex_match(text, found, std::regex(R"(Station page at http://127\.0\.0\.1:(\d+)/)"))) << text;
    FPort = std::stoi(found[1]);
    EXPECT_EQ(StatusOf(Get("/")), 200);
}

// Beyond loopback without a token the station does not start, and says why; a port taken is named.
TEST_F(StationPageTest, RefusesAnOpenAddressWithoutATokenAndAPortInUse)
{
    TChildProcess open({UPK_BIN, "flash", "--watch", "--yes", "--serve", "0.0.0.0:0", "image.upk"}, FDir.Path(),
                       FDir.Path() / "open.err");
    EXPECT_EQ(open.Wait(), 2);
    EXPECT_NE(ReadText(FDir.Path() / "open.err").find("0.0.0.0:0 is open to other computers: give --serve-token-file"),
              std::string::npos)
        << ReadText(FDir.Path() / "open.err");

    auto station = Station("127.0.0.1:0");
    TChildProcess second({UPK_BIN, "flash", "--watch", "--dev", FDev.string(), "--sysfs", FSysfs.Root(), "--yes",
                          "--serve", std::to_string(FPort), "image.upk"},
                         FDir.Path(), FDir.Path() / "second.err");
    EXPECT_EQ(second.Wait(), 2);
    EXPECT_NE(ReadText(FDir.Path() / "second.err")
                  .find("upk flash: 127.0.0.1:" + std::to_string(FPort) + ": Address already in use"),
              std::string::npos)
        << ReadText(FDir.Path() / "second.err");
    ASSERT_EQ(kill(station->Pid(), SIGINT), 0);
    EXPECT_EQ(station->Wait(), 0);
}

// Headless Chromium on the page while adapters come and go: a tile per adapter as it is plugged,
// its page count advancing, its outcome; a product string of markup shown as text, running
// nothing; a tile going when its adapter is unplugged, a failed one staying greyed; a selection in
// the runs table surviving the updates; the page reconnecting by itself to a restarted station.
TEST_F(StationPageTest, PageFollowsTheStationInChromium)
{
    auto station = Station("127.0.0.1:0");
    const fs::path fifo = FDir.Path() / "steps";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Read and write: the browser's open does not wait for a writer, and closing is its end.
    const int steps = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(steps, 0);
    TChildProcess browser({"/usr/bin/python3", UPK_SOURCE_DIR "/tests/web/station_page_in_chromium.py",
                           "http://127.0.0.1:" + std::to_string(FPort) + "/", fifo.string(),
                           (FDir.Path() / "profile").string()},
                          FDir.Path(), FDir.Path() / "browser.err");
    const auto step = [&](const std::string& what) {
        const std::string line = what + "\n";
        EXPECT_EQ(::write(steps, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        const bool ok = browser.WaitForOutput("ok " + what, 90s);
        EXPECT_TRUE(ok) << what << "\n" << browser.Output() << ReadText(FDir.Path() / "browser.err");
        return ok;
    };
    ASSERT_TRUE(step("open"));

    // Two runs in a row on the first socket, slow enough to watch the pages go by.
    const TAdapter good{"ttyUSB0", "1-1.1", "SN0", {"--write-ms", "60", "--runs", "2"}};
    auto first = Plug(good);
    ASSERT_TRUE(step("tile " + Link(good)));
    ASSERT_TRUE(step("advances " + Link(good)));
    ASSERT_TRUE(step("outcome " + Link(good) + " done"));
    ASSERT_TRUE(step("select"));

    const std::string markup = "<img src=x onerror=alert(1)>";
    const TAdapter hostile{"ttyUSB1", "1-1.2", "SN1", {"--defective-at", "3"}};
    FSysfs.SetAttributes("pci0000:00/0000:00:14.0/usb1/1-1.2", {{"product", markup}});
    auto second = Plug(hostile);
    ASSERT_TRUE(step("literal " + Link(hostile) + " " + markup));
    ASSERT_TRUE(step("outcome " + Link(hostile) + " defective"));

    EXPECT_EQ(first->Wait(), 0) << first->Err();
    EXPECT_EQ(second->Wait(), 1) << second->Err();
    FSysfs.RemoveTty(good.Tty);
    FSysfs.RemoveTty(hostile.Tty);
    ASSERT_TRUE(step("gone " + Link(good)));
    ASSERT_TRUE(step("greyed " + Link(hostile)));
    ASSERT_TRUE(step("selection"));

    // The station stopped and started again on the same port: the page finds it by itself, and
    // shows what the new one knows (nothing of the old one's sockets).
    const int port = FPort;
    ASSERT_EQ(kill(station->Pid(), SIGINT), 0);
    EXPECT_EQ(station->Wait(), 1);
    ASSERT_TRUE(step("link reconnecting"));
    auto again = Station("127.0.0.1:" + std::to_string(port), "station-again");
    ASSERT_TRUE(step("link live"));
    ASSERT_TRUE(step("gone " + Link(hostile)));
    step("quit");
    ::close(steps);
    EXPECT_EQ(browser.Wait(), 0) << ReadText(FDir.Path() / "browser.err");
    ASSERT_EQ(kill(again->Pid(), SIGINT), 0);
    EXPECT_EQ(again->Wait(), 0);
}

}  // namespace
