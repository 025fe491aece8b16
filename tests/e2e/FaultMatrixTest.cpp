// What `upk flash` does when the line, the instrument, the port or the operator
// misbehave: for each case its exit code, its message, an end within the time
// its options allow, the port free for the next program, and where the run
// completes, an image the simulator has verified.
#include "support/ChildProcess.h"
#include "support/Files.h"
#include "updatefile/UpdateFile.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <sstream>
#include <sys/file.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

// One upk run, its errors in <name>.stderr.
class TUpk : public TNamedChildProcess {
public:
    TUpk(std::vector<std::string> args, const fs::path& dir, const std::string& name)
        : TNamedChildProcess(UPK_BIN, std::move(args), dir, name)
    {
    }
};

// The update file every case flashes: 32 pages of 264 bytes for hardware 2.105.3, software 1.2.0.3.
TBytes SampleFile()
{
    TPackOptions pack;
    pack.PageSize = 264;
    pack.HwMajor = 2;
    pack.HwMinor = 105;
    pack.HwRevision = 3;
    pack.SwList = {0x1203};
    TBytes image(32 * 256);
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return PackUpdateFile(image, pack);
}

// Where the updater is pointed.
enum class TPort { Simulator, Missing, Directory, RegularFile, Held };
// What happens to the run while it goes on.
enum class TDuringRun { None, HangUpMidRun, SignalWhileOpening, SignalWhileWaiting, SignalMidRun };

struct TFaultCase {
    const char* Name;
    std::vector<std::string> Simulator;  // options of `upk simulate`
    TPort Port = TPort::Simulator;
    TDuringRun Event = TDuringRun::None;
    int Signal = 0;
    std::vector<std::string> Flash;      // further options of `upk flash`
    int Exit = 0;
    const char* Message = "";            // in what the updater printed
    int MaxSeconds = 20;                 // from the start of `upk flash` to its end
    bool Verified = false;               // the simulator passes: every page arrived intact
    const char* Outcome = nullptr;       // in the run's record line; none: no line, the port never opened
};

// True when another program can take the port for itself at once.
bool PortIsFree(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
}

class FaultMatrixTest : public ::testing::TestWithParam<TFaultCase> {
protected:
    void SetUp() override { WriteBytes(FDir.Path() / "image.upk", SampleFile()); }

    TTempDir FDir{"upk-faults"};
};

TEST_P(FaultMatrixTest, EndsAsExpected)
{
    const TFaultCase& c = GetParam();
    std::unique_ptr<TUpk> sim;
    std::string port;
    int held = -1;
    switch (c.Port) {
    case TPort::Simulator:
    case TPort::Held: {
        // A second run keeps the pty in being after the first, so the port can be tried afterwards.
        std::vector<std::string> args{"simulate", "--pty", "--start-on-open", "--expect", "image.upk",
                                      "--answer-timeout", "300", "--report", "report.json", "--runs", "2"};
        args.insert(args.end(), c.Simulator.begin(), c.Simulator.end());
        sim = std::make_unique<TUpk>(args, FDir.Path(), "simulate");
        port = sim->FirstLine();
        ASSERT_FALSE(port.empty()) << sim->Err();
        if (c.Port == TPort::Held) {
            held = open(port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
            ASSERT_GE(held, 0);
            ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
        }
        break;
    }
    case TPort::Missing: port = FDir / "no-such-port"; break;
    case TPort::Directory: port = FDir.Path().string(); break;
    case TPort::RegularFile: port = FDir / "image.upk"; break;
    }

    std::vector<std::string> args{"flash", "--port", port, "--yes", "--record", "record.jsonl"};
    args.insert(args.end(), c.Flash.begin(), c.Flash.end());
    // Short time limits unless the case sets its own.
    for (const char* limit : {"--timeout", "--open-timeout"})
        if (std::find(c.Flash.begin(), c.Flash.end(), limit) == c.Flash.end())
            args.insert(args.end(), {limit, std::string(limit) == "--timeout" ? "3" : "2"});
    args.push_back("image.upk");
    const auto started = TClock::now();
    TUpk flash(args, FDir.Path(), "flash");

    switch (c.Event) {
    case TDuringRun::None: break;
    case TDuringRun::HangUpMidRun:
        ASSERT_TRUE(flash.WaitForOutput("pages,")) << flash.Output();
        kill(sim->Pid(), SIGKILL);  // the other side of the line is gone, as with a pulled adapter
        break;
    case TDuringRun::SignalWhileOpening:
        ASSERT_TRUE(flash.WaitForOutput("trying again")) << flash.Output();
        kill(flash.Pid(), c.Signal);
        break;
    case TDuringRun::SignalWhileWaiting:
        ASSERT_TRUE(flash.WaitForOutput("is open")) << flash.Output();
        kill(flash.Pid(), c.Signal);
        break;
    case TDuringRun::SignalMidRun:
        ASSERT_TRUE(flash.WaitForOutput("pages,")) << flash.Output();
        kill(flash.Pid(), c.Signal);
        break;
    }

    const int code = flash.Wait(60s);
    const auto seconds = std::chrono::duration<double>(TClock::now() - started).count();
    if (held >= 0)
        close(held);
    const std::string said = flash.Output() + flash.Err();
    EXPECT_EQ(code, c.Exit) << said;
    EXPECT_NE(said.find(c.Message), std::string::npos) << said;
    EXPECT_LT(seconds, c.MaxSeconds) << said;
    if (c.Port == TPort::Simulator && c.Event != TDuringRun::HangUpMidRun) {
        EXPECT_TRUE(PortIsFree(port)) << "the port is still held after upk flash ended";
    }

    // A run that opened the port leaves one record line with its outcome; one that did not leaves none.
    std::vector<nlohmann::json> lines;
    std::istringstream record(ReadText(FDir.Path() / "record.jsonl"));
    for (std::string line; std::getline(record, line);)
        lines.push_back(nlohmann::json::parse(line));
    if (!c.Outcome) {
        EXPECT_TRUE(lines.empty()) << lines.front().dump();
    } else {
        ASSERT_EQ(lines.size(), 1u);
        const nlohmann::json& line = lines.front();
        EXPECT_EQ(line["outcome"], c.Outcome) << line.dump();
        EXPECT_EQ(line["exit_code"], c.Exit);
        EXPECT_EQ(line["port"], port);
        EXPECT_EQ(line["pages"], 32);
        const auto has = [&](const char* option) {
            return std::find(c.Simulator.begin(), c.Simulator.end(), option) != c.Simulator.end();
        };
        // The counters count what the faults did to the line.
        if (has("--garbage")) {
            EXPECT_GT(line["noise_bytes"], 0) << line.dump();
        }
        if (has("--drop")) {
            EXPECT_GT(line["pages_requested_again"], 0) << line.dump();
        }
        if (c.Verified) {
            EXPECT_GE(line["page_frames_sent"], 32);
            EXPECT_EQ(line["hardware"], has("--hw") ? "3.105.3" : "2.105.3");
        }
    }

    if (sim && c.Event != TDuringRun::HangUpMidRun) {
        kill(sim->Pid(), SIGTERM);
        sim->Wait(30s);
        // The first run's summary comes first in the series' report.
        const std::string report = ReadText(FDir.Path() / "report.json");
        const auto passed = report.find("\"passed\"");
        ASSERT_NE(passed, std::string::npos) << report << sim->Err();
        EXPECT_EQ(report.compare(passed, 14, "\"passed\": true") == 0, c.Verified) << report;
    }
}

const std::vector<std::string> kUnpaced{"--baud", "0"};

std::vector<std::string> Unpaced(std::vector<std::string> more)
{
    more.insert(more.begin(), kUnpaced.begin(), kUnpaced.end());
    return more;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FaultMatrixTest,
    ::testing::Values(
        TFaultCase{"Clean", Unpaced({}), TPort::Simulator, TDuringRun::None, 0, {}, 0, "Loading is successfully completed!",
                   20, true, "done"},
        TFaultCase{"SomeGarbage", Unpaced({"--garbage", "0.2", "--seed", "3"}), TPort::Simulator, TDuringRun::None, 0, {},
                   0, "Loading is successfully completed!", 20, true, "done"},
        TFaultCase{"MuchGarbageAndCorruption", Unpaced({"--garbage", "0.9", "--corrupt", "0.3", "--retries", "30"}),
                   TPort::Simulator, TDuringRun::None, 0, {}, 0, "Loading is successfully completed!", 30, true, "done"},
        TFaultCase{"CorruptedRequests", Unpaced({"--corrupt", "0.5", "--retries", "30", "--seed", "5"}),
                   TPort::Simulator, TDuringRun::None, 0, {}, 0, "Loading is successfully completed!", 30, true, "done"},
        TFaultCase{"DroppedPageFrames", Unpaced({"--drop", "0.3", "--retries", "30"}), TPort::Simulator, TDuringRun::None,
                   0, {}, 0, "Loading is successfully completed!", 30, true, "done"},
        TFaultCase{"RandomOrderAtLineSpeed", {"--order", "random"}, TPort::Simulator, TDuringRun::None, 0, {}, 0,
                   "Loading is successfully completed!", 30, true, "done"},
        TFaultCase{"LowLatencyAtLineSpeed", {"--order", "random"}, TPort::Simulator, TDuringRun::None, 0,
                   {"--low-latency"}, 0, "Loading is successfully completed!", 30, true, "done"},
        TFaultCase{"LowLatencyThroughGarbageAndCorruption",
                   {"--garbage", "0.5", "--split", "0.5", "--corrupt", "0.2", "--drop", "0.1", "--retries", "30",
                    "--flags", "random", "--order", "random"},
                   TPort::Simulator, TDuringRun::None, 0, {"--low-latency"}, 0, "Loading is successfully completed!", 40, true, "done"},
        TFaultCase{"SilentInstrument", Unpaced({"--silent"}), TPort::Simulator, TDuringRun::None, 0, {}, 1,
                   "no valid frame from the instrument within 3 s", 10, false, "timeout"},
        TFaultCase{"DefectiveInstrument", Unpaced({"--defective-at", "5"}), TPort::Simulator, TDuringRun::None, 0, {}, 1,
                   "The device is defective.", 10, false, "defective"},
        TFaultCase{"PagePastTheEnd", Unpaced({"--bad-page", "40"}), TPort::Simulator, TDuringRun::None, 0, {}, 1,
                   "Incorrect page number: 40", 10, false, "page-error"},
        TFaultCase{"IncompatibleHardware", Unpaced({"--hw", "3.105.3"}), TPort::Simulator, TDuringRun::None, 0, {}, 1,
                   "Device's hardware version is incompatible with the loading file!", 10, false, "hw-incompatible"},
        TFaultCase{"IncompatibleSoftware", Unpaced({"--sw", "1.2.0.4"}), TPort::Simulator, TDuringRun::None, 0, {}, 1,
                   "Device's program version is incompatible with the loading file!", 10, false, "sw-incompatible"},
        TFaultCase{"IncompatibleHardwareWaived", Unpaced({"--hw", "3.105.3"}), TPort::Simulator, TDuringRun::None, 0,
                   {"--skip-hw-check"}, 0, "Loading is successfully completed!", 20, true, "done"},
        TFaultCase{"HungUpMidRun", {}, TPort::Simulator, TDuringRun::HangUpMidRun, 0, {}, 1, "the line was hung up", 3, false, "port-error"},
        TFaultCase{"PortHeldByAnotherProgram", Unpaced({"--silent"}), TPort::Held, TDuringRun::None, 0, {}, 3,
                   "Device or resource busy", 10, false},
        TFaultCase{"PortMissing", {}, TPort::Missing, TDuringRun::None, 0, {}, 3, "No such file or directory", 10, false},
        TFaultCase{"PortIsADirectory", {}, TPort::Directory, TDuringRun::None, 0, {}, 3, "Is a directory", 10, false},
        TFaultCase{"PortIsARegularFile", {}, TPort::RegularFile, TDuringRun::None, 0, {}, 3, "not a serial port", 10,
                   false},
        TFaultCase{"SigintWhileOpening", {}, TPort::Missing, TDuringRun::SignalWhileOpening, SIGINT, {"--open-timeout", "30"},
                   1, "interrupted", 10, false},
        TFaultCase{"SigtermWhileOpening", {}, TPort::Missing, TDuringRun::SignalWhileOpening, SIGTERM,
                   {"--open-timeout", "30"}, 1, "interrupted", 10, false},
        TFaultCase{"SigintWhileWaiting", Unpaced({"--silent"}), TPort::Simulator, TDuringRun::SignalWhileWaiting, SIGINT,
                   {"--timeout", "30"}, 1, "interrupted", 10, false, "stopped"},
        TFaultCase{"SigtermWhileWaiting", Unpaced({"--silent"}), TPort::Simulator, TDuringRun::SignalWhileWaiting, SIGTERM,
                   {"--timeout", "30"}, 1, "interrupted", 10, false, "stopped"},
        TFaultCase{"SigintMidRun", {}, TPort::Simulator, TDuringRun::SignalMidRun, SIGINT, {}, 1, "interrupted", 10,
                   false, "stopped"},
        TFaultCase{"SigtermMidRun", {}, TPort::Simulator, TDuringRun::SignalMidRun, SIGTERM, {}, 1, "interrupted", 10,
                   false, "stopped"}),
    [](const auto& info) { return std::string(info.param.Name); });

// One byte of the update file changed at a time: the header's tests refuse what
// they can see; the format carries no checksum of the pages, so a changed page
// byte goes out as it stands and only the instrument's own check could notice.
struct TCorruptionCase {
    const char* Name;
    std::size_t Offset;
    std::uint8_t Value;
    int Exit;
    const char* Message;
};

TEST(UpdateFileCorruptionTest, HeaderBytesAreRefusedBeforeThePortIsOpened)
{
    TTempDir dir("upk-corrupt");
    const TBytes good = SampleFile();
    const TCorruptionCase cases[] = {
        {"magic", 0, 'b', 2, "Bad file format."},
        {"magic terminator", 9, 'X', 2, "Bad file format."},
        {"hardware list count above 20", 22, 21, 2, "Bad file format."},
        {"page count beyond the file", 13, 0x40, 2, "Bad file format."},
        {"page size beyond the file", 15, 0x40, 2, "Bad file format."},
    };
    for (const TCorruptionCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TBytes bytes = good;
        bytes[c.Offset] = c.Value;
        WriteBytes(dir.Path() / "bad.upk", bytes);
        // A port that does not exist: a file refused first never gets as far as the port.
        TUpk flash({"flash", "--port", dir / "no-port", "--yes", "--open-timeout", "1", "bad.upk"}, dir.Path(),
                   "flash");
        EXPECT_EQ(flash.Wait(), c.Exit);
        const std::string said = flash.Output() + flash.Err();
        EXPECT_NE(said.find(c.Message), std::string::npos) << said;
        EXPECT_EQ(said.find("no-port"), std::string::npos) << said;
    }
}

}  // namespace
