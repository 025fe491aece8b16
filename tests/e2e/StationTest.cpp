// `upk flash --watch`: a station that serves the USB serial adapters of a device folder as they
// come and go, against simulators whose links appear and vanish in a scratch folder as adapters'
// device nodes do, with a fake sysfs tree giving each its identity.
#include "platform/Sha256.h"
#include "support/ChildProcess.h"
#include "support/FakeSysfs.h"
#include "support/Files.h"
#include "support/SampleFile.h"
#include "support/TerminalRun.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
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

}  // namespace
