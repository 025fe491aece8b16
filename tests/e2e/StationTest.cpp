// `upk flash --watch`: a station that serves the USB serial adapters of a device folder as they
// come and go, against simulators whose links appear and vanish in a scratch folder as adapters'
// device nodes do, with a fake sysfs tree giving each its identity.
#include "platform/Sha256.h"
#include "support/ChildProcess.h"
#include "support/FakeSysfs.h"
#include "support/Files.h"
#include "support/SampleFile.h"
#include "support/TerminalRun.h"
#include "support/TerminalScreen.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TJson = nlohmann::json;

// An adapter with an instrument behind it.
struct TInstrument {
    std::string Tty;  // the adapter's entry in the device folder
    std::string Location;
    std::string Serial;
    std::string VendorId;
    std::string ProductId;
    std::vector<std::string> Faults;  // the simulator's
};

class StationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FFile = PackSampleFile({.Pages = 24,
                                .PageSize = 72,
                                .Byte = [](std::size_t i) { return static_cast<std::uint8_t>(i * 7 + 3); }});
        WriteBytes(FDir.Path() / "image.upk", FFile);
        fs::create_directory(FDev);
    }

    // The adapter plugged in (its sysfs entry first, as the kernel makes it) and its instrument: a
    // simulator whose pty is linked into the device folder under the adapter's name while it runs.
    std::unique_ptr<TNamedChildProcess> Plug(const TInstrument& instrument, const std::string& report)
    {
        FSysfs.AddUsbAdapter(instrument.Tty, instrument.Location, instrument.Serial, instrument.VendorId,
                             instrument.ProductId);
        std::vector<std::string> args{"simulate", "--pty",      "--start-on-open", "--link",
                                      Link(instrument), "--expect", "image.upk",       "--report",
                                      report + ".json", "--answer-timeout", "500"};
        args.insert(args.end(), instrument.Faults.begin(), instrument.Faults.end());
        auto sim = std::make_unique<TNamedChildProcess>(UPK_BIN, args, FDir.Path(), report);
        EXPECT_FALSE(sim->FirstLine().empty()) << sim->Err();
        return sim;
    }

    std::string Link(const TInstrument& instrument) const { return (FDev / instrument.Tty).string(); }
    TJson Report(const std::string& name) const { return TJson::parse(ReadText(FDir.Path() / (name + ".json"))); }

    // Reads the terminal until its output matches `pattern` or the time is up.
    static bool WaitForMatch(TTerminalProgram& station, const std::regex& pattern, std::chrono::seconds limit = 30s)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!std::regex_search(station.Output(), pattern)) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            station.WaitForOutput("\x01", 1s);  // no such text: reads for a second
        }
        return true;
    }

    TTempDir FDir{"upk-station"};
    fs::path FDev = FDir.Path() / "dev";
    TFakeSysfs FSysfs;
    TBytes FFile;
};

// Six instruments arriving one after another at a station that matches two selectors: four good,
// one defective, one pulled mid-run and plugged in again with a fresh instrument; an adapter that
// matches neither selector is left alone. Every good one ends verified by its simulator, every run
// is recorded once under the port's name in the device folder with the adapter's identity, the
// totals add up, and Ctrl-C ends the station cleanly, also the wait of an adapter whose instrument
// never spoke.
TEST_F(StationTest, ServesAdaptersAsTheyComeAndGo)
{
    const std::vector<TInstrument> instruments = {
        {"ttyUSB0", "1-1.1", "SN0", "0403", "6001", {}},
        {"ttyUSB1", "1-1.2", "SN1", "0403", "6001", {}},
        {"ttyUSB2", "1-1.3", "SN2", "0403", "6001", {"--defective-at", "5"}},
        {"ttyUSB3", "1-1.4", "SN3", "0403", "6001", {}},
        {"ttyUSB4", "1-1.5", "SN4", "0403", "6001", {"--write-ms", "150"}},  // pulled mid-run
        {"ttyACM0", "1-2", "SN5", "2341", "0043", {}},                        // matched by serial
    };
    const TInstrument other{"ttyUSB9", "1-3", "CH9", "1a86", "7523", {}};  // matches no selector
    // An adapter whose instrument stays switched off: no run, however long past --timeout.
    const TInstrument off{"ttyUSB8", "1-1.6", "SN8", "0403", "6001", {"--silent"}};

    TTerminalProgram station({UPK_BIN, "flash", "--watch", "--match", "usb=0403:6001", "--match", "serial=SN5",
                              "--dev", FDev.string(), "--sysfs", FSysfs.Root(), "--yes", "--timeout", "1",
                              "--record", "record.jsonl", "image.upk"},
                             {.Rows = 40, .Columns = 200, .Dir = FDir.Path()});
    ASSERT_TRUE(station.WaitForOutput("Watching")) << station.Output();

    auto switchedOff = Plug(off, off.Tty);
    std::map<std::string, std::unique_ptr<TNamedChildProcess>> sims;
    for (const TInstrument& instrument : instruments) {
        sims[instrument.Tty] = Plug(instrument, instrument.Tty);
        std::this_thread::sleep_for(200ms);  // arrivals spread out, as on a bench
    }
    auto unmatched = Plug(other, other.Tty);

    // Pulled once pages have been written: the simulator ends and its link goes, as the node of a
    // pulled adapter does; the updater sees its line hang up.
    const std::regex midRun(R"(ttyUSB4 +usb=0403:6001 serial=SN4 location=1-1\.5 +updating +([2-9]|1[0-9])/24)");
    ASSERT_TRUE(WaitForMatch(station, midRun)) << station.Output();
    kill(sims["ttyUSB4"]->Pid(), SIGTERM);
    EXPECT_EQ(sims["ttyUSB4"]->Wait(), 1);
    FSysfs.RemoveTty("ttyUSB4");
    ASSERT_TRUE(WaitForMatch(station, std::regex(R"(ttyUSB4 +usb=0403:6001 serial=SN4 location=1-1\.5 +gone )")))
        << station.Output();

    // The same socket again, a new instrument: a new series. Its run done and the simulator gone,
    // its row shows both runs. (The terminal is read meanwhile, as an operator's would be.)
    auto replugged = Plug(instruments[4], "ttyUSB4-again");
    EXPECT_TRUE(WaitForMatch(
        station, std::regex(R"(ttyUSB4 +usb=0403:6001 serial=SN4 location=1-1\.5 +gone +24/24 +100% +1 +1 +done)")))
        << station.Output();
    EXPECT_EQ(replugged->Wait(), 0) << replugged->Err();
    for (auto& [tty, sim] : sims) {
        if (tty == "ttyUSB4")
            continue;
        EXPECT_EQ(sim->Wait(), tty == "ttyUSB2" ? 1 : 0) << tty << ": " << sim->Err();
    }

    // Ctrl-C as the handler sees it. (A ^C typed on the terminal also flushes what the station has
    // written and the test has not read yet, the summary among it.)
    ASSERT_EQ(kill(station.Pid(), SIGINT), 0);
    EXPECT_EQ(station.Wait(), 1) << "a defective instrument and a pulled one fail the station";
    const std::string out = station.Output();
    EXPECT_NE(out.find("Instruments updated: 5 done, 2 failed."), std::string::npos)
        << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
    EXPECT_EQ(out.find("ttyUSB9"), std::string::npos) << "an adapter that no selector matches is not served";
    for (TNamedChildProcess* sim : {unmatched.get(), switchedOff.get()}) {
        kill(sim->Pid(), SIGTERM);
        sim->Wait();
    }
    EXPECT_EQ(Report("ttyUSB9")["requests"], 0) << Report("ttyUSB9").dump();

    for (const char* name : {"ttyUSB0", "ttyUSB1", "ttyUSB3", "ttyACM0", "ttyUSB4-again"})
        EXPECT_EQ(Report(name)["passed"], true) << name << ": " << Report(name).dump();
    EXPECT_EQ(Report("ttyUSB4")["outcome"], "stopped");

    // One line per run: the port's outcome, or outcomes in order for the socket served twice.
    const std::map<std::string, std::vector<std::string>> expected{
        {"ttyUSB0", {"done"}},   {"ttyUSB1", {"done"}},       {"ttyUSB2", {"defective"}},
        {"ttyUSB3", {"done"}},   {"ttyUSB4", {"port-error", "done"}}, {"ttyACM0", {"done"}}};
    std::map<std::string, std::vector<std::string>> recorded;
    std::istringstream lines(ReadText(FDir.Path() / "record.jsonl"));
    const std::string sha = Sha256Hex(FFile.data(), FFile.size());
    for (std::string text; std::getline(lines, text);) {
        const TJson line = TJson::parse(text);
        const std::string port = line["port"];
        const auto instrument = std::find_if(instruments.begin(), instruments.end(),
                                             [&](const TInstrument& i) { return Link(i) == port; });
        ASSERT_NE(instrument, instruments.end()) << "a run of no instrument, or not under its link's name: " << text;
        SCOPED_TRACE(text);
        recorded[instrument->Tty].push_back(line["outcome"]);
        EXPECT_EQ(line["exit_code"], line["outcome"] == "done" ? 0 : 1);
        EXPECT_EQ(line["sha256"], sha);
        EXPECT_EQ(line["serial"], instrument->Serial);
        EXPECT_EQ(line["vendor_id"], instrument->VendorId);
        EXPECT_EQ(line["product_id"], instrument->ProductId);
        EXPECT_EQ(line["location"], instrument->Location);
    }
    EXPECT_EQ(recorded, expected);
}

// On a terminal of 80 columns the station's table keeps every port's state and result in view: an
// adapter whose serial is as long as USB allows is elided rather than pushing them off, and a port
// name with escape sequences in it is shown escaped, in the table as in the summary.
TEST_F(StationTest, TableShowsEachStateAndResultOnEightyColumns)
{
    const std::string longSerial(126, 'S');
    const TInstrument good{"ttyUSB0", "1-1.1", longSerial, "0403", "6001", {}};
    const TInstrument hostile{"ttyUSB\x1b[31m1", "1-1.2", "SN1", "0403", "6001", {"--defective-at", "3"}};
    TTerminalProgram station({UPK_BIN, "flash", "--watch", "--match", "usb=0403:6001", "--dev", FDev.string(),
                              "--sysfs", FSysfs.Root(), "--yes", "--timeout", "1", "image.upk"},
                             {.Rows = 24, .Columns = 80, .Dir = FDir.Path()});
    ASSERT_TRUE(station.WaitForOutput("Watching")) << station.Output();
    auto first = Plug(good, "good");
    auto second = Plug(hostile, "hostile");
    EXPECT_EQ(first->Wait(), 0) << first->Err();
    EXPECT_EQ(second->Wait(), 1) << second->Err();
    // Each port's run counted (done, failed) with its result at the end of its row.
    EXPECT_TRUE(WaitForMatch(station, std::regex(R"( 1 +0 +done\x1b)"))) << station.Output();
    EXPECT_TRUE(WaitForMatch(station, std::regex(R"( 0 +1 +defective\x1b)"))) << station.Output();

    ASSERT_EQ(kill(station.Pid(), SIGINT), 0);
    EXPECT_EQ(station.Wait(), 1);
    const std::string& out = station.Output();
    std::smatch summary;
    ASSERT_TRUE(std::regex_search(out, summary, std::regex(R"(\nPort +Result)"))) << out;
    TScreen screen(24, 80);
    screen.Feed(out.substr(0, static_cast<std::size_t>(summary.position(0))));
    EXPECT_EQ(screen.Wraps, 0);
    const std::string table = screen.Text();
    EXPECT_TRUE(std::regex_search(table, std::regex("usb=[^\n]*\xe2\x80\xa6[^\n]*1-1\\.1 +(gone|stopped) .* done\n")))
        << table;
    EXPECT_TRUE(std::regex_search(table, std::regex("\\\\x1B\\[31m1 +usb=[^\n]* +(gone|stopped) .* defective\n")))
        << table;
    EXPECT_EQ(WithoutKnownSequences(out).find('\x1b'), std::string::npos) << out;
    EXPECT_NE(out.find((FDev / "ttyUSB\\x1B[31m1").string() + " "), std::string::npos)
        << "the summary names the port whole";
}

// Off a terminal with --json the station speaks only JSON, one object a line: the watch, each
// adapter's appearance with its identity, every event of its runs under its name in the device
// folder, and at Ctrl-C the totals, with no human text in between.
TEST_F(StationTest, JsonTellsTheWatchTheRunsAndTheTotals)
{
    const TInstrument good{"ttyUSB0", "1-1.1", "SN0", "0403", "6001", {}};
    const TInstrument defective{"ttyUSB1", "1-1.2", "SN1", "0403", "6001", {"--defective-at", "3"}};
    TNamedChildProcess station(UPK_BIN,
                               {"flash", "--watch", "--json", "--match", "usb=0403:6001", "--dev", FDev.string(),
                                "--sysfs", FSysfs.Root(), "--yes", "--timeout", "1", "image.upk"},
                               FDir.Path(), "station");
    ASSERT_TRUE(station.WaitForOutput("\"event\":\"watching\"")) << station.Err();
    auto first = Plug(good, good.Tty);
    auto second = Plug(defective, defective.Tty);
    EXPECT_EQ(first->Wait(), 0) << first->Err();
    EXPECT_EQ(second->Wait(), 1) << second->Err();
    ASSERT_TRUE(station.WaitForOutput("\"outcome\":\"defective\"")) << station.Output();
    ASSERT_TRUE(station.WaitForOutput("\"outcome\":\"done\"")) << station.Output();

    ASSERT_EQ(kill(station.Pid(), SIGINT), 0);
    EXPECT_EQ(station.Wait(), 1) << station.Err();
    std::vector<std::string> order;  // event names, each adapter's own with its tty
    std::map<std::string, std::string> serials, outcomes;
    TJson totals;
    std::istringstream lines(station.Output());
    for (std::string text; std::getline(lines, text);) {
        const TJson line = TJson::parse(text, nullptr, false);
        ASSERT_FALSE(line.is_discarded()) << "not JSON: " << text;
        const std::string event = line.value("event", "");
        const std::string port = line.value("port", "");
        const std::string tty = fs::path(port).filename().string();
        if (event == "appeared")
            serials[tty] = line.value("serial", "");
        if (event == "end") {
            EXPECT_TRUE(outcomes.emplace(tty, line.value("outcome", "")).second) << "a second end: " << text;
            EXPECT_EQ(port, (FDev / tty).string()) << "the name in the device folder";
        }
        if (event == "totals")
            totals = line;
        order.push_back(event);
    }
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), "watching");
    EXPECT_EQ(order.back(), "totals");
    EXPECT_EQ(serials, (std::map<std::string, std::string>{{"ttyUSB0", "SN0"}, {"ttyUSB1", "SN1"}}));
    EXPECT_EQ(outcomes, (std::map<std::string, std::string>{{"ttyUSB0", "done"}, {"ttyUSB1", "defective"}}));
    EXPECT_EQ(totals.value("done", -1), 1) << totals.dump();
    EXPECT_EQ(totals.value("failed", -1), 1) << totals.dump();
}

// The events and record lines of a station's run with --json and --record.
struct TStationLog {
    std::vector<TJson> Ends;
    std::optional<TJson> Totals;
    std::vector<TJson> Records;
};

TStationLog ReadStationLog(const std::string& output, const fs::path& record)
{
    TStationLog log;
    std::istringstream lines(output);
    for (std::string text; std::getline(lines, text);) {
        const TJson line = TJson::parse(text, nullptr, false);
        if (line.value("event", "") == "end")
            log.Ends.push_back(line);
        if (line.value("event", "") == "totals")
            log.Totals = line;
    }
    if (fs::exists(record)) {
        std::istringstream records(ReadText(record));
        for (std::string text; std::getline(records, text);)
            log.Records.push_back(TJson::parse(text, nullptr, false));
    }
    return log;
}

// A loose connector: thirty adapters appear and vanish again at once, each stopped before its
// process can even take the stop. No run was, so nothing is told, recorded or counted as failed.
TEST_F(StationTest, BouncingAdaptersLeaveNoRunBehind)
{
    TNamedChildProcess station(UPK_BIN,
                               {"flash", "--watch", "--json", "--match", "usb=0403:6001", "--dev", FDev.string(),
                                "--sysfs", FSysfs.Root(), "--yes", "--record", "runs.jsonl", "image.upk"},
                               FDir.Path(), "station");
    ASSERT_TRUE(station.WaitForOutput("\"event\":\"watching\"")) << station.Err();
    for (int i = 0; i < 30; ++i) {
        const std::string tty = "ttyUSB" + std::to_string(i);
        FSysfs.AddUsbAdapter(tty, "1-1." + std::to_string(i + 1), "SN" + std::to_string(i));
        WriteBytes(FDev / tty, {});
        ASSERT_TRUE(station.WaitForOutput("/" + tty + "\",\"vendor_id\"")) << station.Output();
        FSysfs.RemoveTty(tty);
        fs::remove(FDev / tty);
    }
    ASSERT_EQ(kill(station.Pid(), SIGINT), 0);
    EXPECT_EQ(station.Wait(), 0) << station.Err() << station.Output();
    const TStationLog log = ReadStationLog(station.Output(), FDir.Path() / "runs.jsonl");
    EXPECT_TRUE(log.Ends.empty()) << log.Ends.front().dump();
    EXPECT_TRUE(log.Records.empty()) << log.Records.front().dump();
    ASSERT_TRUE(log.Totals) << station.Output();
    EXPECT_EQ(log.Totals->value("done", -1), 0);
    EXPECT_EQ(log.Totals->value("failed", -1), 0);
}

// The totals count instruments: an adapter whose port cannot be opened ends its run as a port
// error, and is no failed instrument. An adapter whose serial runs far past any real one is still
// served, with the serial as far as the system would ever give it.
TEST_F(StationTest, TotalsCountInstrumentsWhateverTheAdapters)
{
    TNamedChildProcess station(UPK_BIN,
                               {"flash", "--watch", "--json", "--match", "usb=0403:6001", "--dev", FDev.string(),
                                "--sysfs", FSysfs.Root(), "--yes", "--open-timeout", "1", "--record", "runs.jsonl",
                                "image.upk"},
                               FDir.Path(), "station");
    ASSERT_TRUE(station.WaitForOutput("\"event\":\"watching\"")) << station.Err();
    FSysfs.AddUsbAdapter("ttyUSB1", "1-1.2", "DEAD");
    WriteBytes(FDev / "ttyUSB1", {});  // no serial port behind it
    const TInstrument longSerial{"ttyUSB0", "1-1.1", std::string(200000, 'L'), "0403", "6001", {}};
    auto sim = Plug(longSerial, "long");
    EXPECT_EQ(sim->Wait(), 0) << sim->Err();
    ASSERT_TRUE(station.WaitForOutput("\"outcome\":\"done\"")) << station.Output();
    ASSERT_TRUE(station.WaitForOutput("\"outcome\":\"port-error\"")) << station.Output();
    ASSERT_EQ(kill(station.Pid(), SIGINT), 0);
    EXPECT_EQ(station.Wait(), 3) << "the port that never opened: " << station.Err();

    const TStationLog log = ReadStationLog(station.Output(), FDir.Path() / "runs.jsonl");
    ASSERT_TRUE(log.Totals) << station.Output();
    EXPECT_EQ(log.Totals->value("done", -1), 1);
    EXPECT_EQ(log.Totals->value("failed", -1), 0) << "a port that did not open is no failed instrument";
    ASSERT_EQ(log.Records.size(), 1u);
    EXPECT_EQ(log.Records[0].value("outcome", ""), "done");
    const std::string serial = log.Records[0].value("serial", "");
    EXPECT_EQ(serial.size(), 4096u);
    EXPECT_EQ(serial.find_first_not_of('L'), std::string::npos);
}

// The kernel's name of the function a process is blocked in.
std::string BlockedIn(pid_t pid)
{
    return ReadText("/proc/" + std::to_string(pid) + "/wchan");
}

// A station whose reader is slow, stopped by SIGTERM while it waits to write: every run that ended
// is told (one end per record line), and the totals come last. An interrupted write is finished,
// not dropped with all that follows.
TEST_F(StationTest, SlowReaderStillGetsEveryEndAfterAStop)
{
    FFile = PackSampleFile({.Pages = 1500, .PageSize = 24});
    WriteBytes(FDir.Path() / "image.upk", FFile);
    TNamedChildProcess station(UPK_BIN,
                               {"flash", "--watch", "--json", "--match", "usb=0403:6001", "--dev", FDev.string(),
                                "--sysfs", FSysfs.Root(), "--yes", "--record", "runs.jsonl", "image.upk"},
                               FDir.Path(), "station");
    ASSERT_TRUE(station.WaitForOutput("\"event\":\"watching\"")) << station.Err();
    auto first = Plug({"ttyUSB0", "1-1.1", "SN0", "0403", "6001", {}}, "first");
    auto second = Plug({"ttyUSB1", "1-1.2", "SN1", "0403", "6001", {}}, "second");
    // Nothing is read now: the pipe fills and the station waits in its write.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (BlockedIn(station.Pid()).find("pipe_write") == std::string::npos) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the station never waited to write";
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(kill(station.Pid(), SIGTERM), 0);
    station.Wait(120s);
    const TStationLog log = ReadStationLog(station.Output(), FDir.Path() / "runs.jsonl");
    EXPECT_FALSE(log.Records.empty());
    EXPECT_EQ(log.Ends.size(), log.Records.size()) << station.Err();
    ASSERT_TRUE(log.Totals) << "the totals line is missing; " << station.Err();
    EXPECT_EQ(log.Totals->value("done", 0) + log.Totals->value("failed", 0), static_cast<int>(log.Records.size()));
}

// An adapter pulled mid-run off a terminal: once the station has said it disappeared, it does not
// ask for the next instrument on that port, whose series is ending.
TEST_F(StationTest, PulledAdapterIsNotAskedForTheNextInstrument)
{
    FFile = PackSampleFile({.Pages = 400, .PageSize = 72});
    WriteBytes(FDir.Path() / "image.upk", FFile);
    TNamedChildProcess station(UPK_BIN,
                               {"flash", "--watch", "--match", "usb=0403:6001", "--dev", FDev.string(), "--sysfs",
                                FSysfs.Root(), "--yes", "image.upk"},
                               FDir.Path(), "station");
    ASSERT_TRUE(station.WaitForOutput("for ports ...")) << station.Err();
    const TInstrument instrument{"ttyUSB0", "1-1.1", "SN0", "0403", "6001", {}};
    auto sim = Plug(instrument, "pulled");
    ASSERT_TRUE(station.WaitForOutput("ttyUSB0: 10%")) << station.Output();
    // The node goes first, as the watcher sees a pull; then the line hangs up.
    FSysfs.RemoveTty("ttyUSB0");
    fs::remove(FDev / "ttyUSB0");
    ASSERT_TRUE(station.WaitForOutput("ttyUSB0: disappeared")) << station.Output();
    kill(sim->Pid(), SIGTERM);
    sim->Wait();
    ASSERT_TRUE(station.WaitForOutput("ttyUSB0: port-error")) << station.Output();
    ASSERT_EQ(kill(station.Pid(), SIGINT), 0);
    station.Wait();
    const std::string& out = station.Output();
    EXPECT_EQ(out.find("Connect the next instrument", out.find("ttyUSB0: disappeared")), std::string::npos) << out;
}

}  // namespace
