// What `upk flash` does when the line, the instrument, the port or the operator
// misbehave: for each case its exit code, its message, an end within the time
// its options allow, the port free for the next program, and where the run
// completes, an image the simulator has verified.
#include "support/ChildProcess.h"
#include "support/Files.h"
#include "support/SampleFile.h"
#include "support/TerminalRun.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <thread>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

#if defined(__SANITIZE_THREAD__)
constexpr bool kSignalsMayBeHeldBack = true;
#else
constexpr bool kSignalsMayBeHeldBack = false;
#endif

// Sends `signal` to the process. ThreadSanitizer's runtime may hold a signal back until the process
// next enters the C library, which a process asleep in a wait does not; under it the signal goes
// again every 200 ms until the process has ended (it stays unreaped, so its pid is not reused).
void Signal(pid_t pid, int signal)
{
    kill(pid, signal);
    for (int i = 0; kSignalsMayBeHeldBack && i < 100; ++i) {
        std::this_thread::sleep_for(200ms);
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid)
            return;
        kill(pid, signal);
    }
}

// One upk run, its errors in <name>.stderr.
// The update file every case flashes: 32 pages of 264 bytes for hardware 2.105.3, software 1.2.0.3.
TBytes SampleFile()
{
    return PackSampleFile({.Pages = 32,
                           .PageSize = 264,
                           .Byte = [](std::size_t i) { return static_cast<std::uint8_t>(i * 7 + 1); }});
}

// Where the updater is pointed.
enum class TPort { Simulator, Missing, Directory, RegularFile, Held };
// What happens to the run while it goes on.
enum class TDuringRun { None, HangUpMidRun, SignalWhileOpening, SignalWhileWaiting, SignalMidRun };
// Which of upk flash's files is a FIFO that no one opens from the other end.
enum class TFifoAs { Nothing, UpdateFile, Record, Trace };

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
    TFifoAs Fifo = TFifoAs::Nothing;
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

    const std::string fifo = FDir / "fifo";
    if (c.Fifo != TFifoAs::Nothing) {
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    }
    std::vector<std::string> args{"flash", "--port", port, "--yes", "--record",
                                  c.Fifo == TFifoAs::Record ? fifo : "record.jsonl"};
    if (c.Fifo == TFifoAs::Trace)
        args.insert(args.end(), {"--trace", fifo});
    args.insert(args.end(), c.Flash.begin(), c.Flash.end());
    // Short time limits unless the case sets its own.
    for (const char* limit : {"--timeout", "--open-timeout"})
        if (std::find(c.Flash.begin(), c.Flash.end(), limit) == c.Flash.end())
            args.insert(args.end(), {limit, std::string(limit) == "--timeout" ? "3" : "2"});
    args.push_back(c.Fifo == TFifoAs::UpdateFile ? fifo : "image.upk");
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
        Signal(flash.Pid(), c.Signal);
        break;
    case TDuringRun::SignalWhileWaiting:
        ASSERT_TRUE(flash.WaitForOutput("is open")) << flash.Output();
        Signal(flash.Pid(), c.Signal);
        break;
    case TDuringRun::SignalMidRun:
        ASSERT_TRUE(flash.WaitForOutput("pages,")) << flash.Output();
        Signal(flash.Pid(), c.Signal);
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
    if (c.Fifo != TFifoAs::Nothing) {
        EXPECT_NE(said.find(fifo + ": not a regular file"), std::string::npos) << said;
        EXPECT_EQ(said.find(port), std::string::npos) << "the port was tried: " << said;
    }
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
        TFaultCase{.Name = "Clean", .Simulator = Unpaced({}), .Port = TPort::Simulator, .Event = TDuringRun::None,
                   .Signal = 0, .Flash = {}, .Exit = 0, .Message = "Loading is successfully completed!",
                   .MaxSeconds = 20, .Verified = true, .Outcome = "done"},
        TFaultCase{.Name = "SomeGarbage", .Simulator = Unpaced({"--garbage", "0.2", "--seed", "3"}),
                   .Port = TPort::Simulator, .Event = TDuringRun::None, .Signal = 0, .Flash = {}, .Exit = 0,
                   .Message = "Loading is successfully completed!", .MaxSeconds = 20, .Verified = true,
                   .Outcome = "done"},
        TFaultCase{.Name = "MuchGarbageAndCorruption",
                   .Simulator = Unpaced({"--garbage", "0.9", "--corrupt", "0.3", "--retries", "30"}),
                   .Port = TPort::Simulator, .Event = TDuringRun::None, .Signal = 0, .Flash = {}, .Exit = 0,
                   .Message = "Loading is successfully completed!", .MaxSeconds = 30, .Verified = true,
                   .Outcome = "done"},
        TFaultCase{.Name = "CorruptedRequests",
                   .Simulator = Unpaced({"--corrupt", "0.5", "--retries", "30", "--seed", "5"}),
                   .Port = TPort::Simulator, .Event = TDuringRun::None, .Signal = 0, .Flash = {}, .Exit = 0,
                   .Message = "Loading is successfully completed!", .MaxSeconds = 30, .Verified = true,
                   .Outcome = "done"},
        TFaultCase{.Name = "DroppedPageFrames", .Simulator = Unpaced({"--drop", "0.3", "--retries", "30"}),
                   .Port = TPort::Simulator, .Event = TDuringRun::None, .Signal = 0, .Flash = {}, .Exit = 0,
                   .Message = "Loading is successfully completed!", .MaxSeconds = 30, .Verified = true,
                   .Outcome = "done"},
        TFaultCase{.Name = "RandomOrderAtLineSpeed", .Simulator = {"--order", "random"}, .Port = TPort::Simulator,
                   .Event = TDuringRun::None, .Signal = 0, .Flash = {}, .Exit = 0,
                   .Message = "Loading is successfully completed!", .MaxSeconds = 30, .Verified = true,
                   .Outcome = "done"},
        TFaultCase{.Name = "LowLatencyAtLineSpeed", .Simulator = {"--order", "random"}, .Port = TPort::Simulator,
                   .Event = TDuringRun::None, .Signal = 0, .Flash = {"--low-latency"}, .Exit = 0,
                   .Message = "Loading is successfully completed!", .MaxSeconds = 30, .Verified = true,
                   .Outcome = "done"},
        TFaultCase{.Name = "LowLatencyThroughGarbageAndCorruption",
                   .Simulator = {"--garbage", "0.5", "--split", "0.5", "--corrupt", "0.2", "--drop", "0.1",
                                 "--retries", "30", "--flags", "random", "--order", "random"},
                   .Port = TPort::Simulator, .Event = TDuringRun::None, .Signal = 0, .Flash = {"--low-latency"},
                   .Exit = 0, .Message = "Loading is successfully completed!", .MaxSeconds = 40, .Verified = true,
                   .Outcome = "done"},
        TFaultCase{.Name = "SilentInstrument", .Simulator = Unpaced({"--silent"}), .Port = TPort::Simulator,
                   .Event = TDuringRun::None, .Signal = 0, .Flash = {}, .Exit = 1,
                   .Message = "no valid frame from the instrument within 3 s", .MaxSeconds = 10, .Verified = false,
                   .Outcome = "timeout"},
        // Requests at line speed for two minutes, none of the answers read: the answers
        // left waiting stay few, and frames that keep coming without progress do not
        // keep the run alive.
        TFaultCase{.Name = "FloodNeverRead", .Simulator = {"--flood", "40000"}, .Port = TPort::Simulator,
                   .Event = TDuringRun::None, .Signal = 0, .Flash = {}, .Exit = 1,
                   .Message = "no progress within 3 s", .MaxSeconds = 10, .Verified = false, .Outcome = "timeout"},
        // Two seconds of requests before the instrument reads again: the requests it asks
        // again are answered and the update completes.
        TFaultCase{.Name = "FloodThenUpdate", .Simulator = {"--flood", "600"}, .Port = TPort::Simulator,
                   .Event = TDuringRun::None, .Signal = 0, .Flash = {"--timeout", "10"}, .Exit = 0,
                   .Message = "Loading is successfully completed!", .MaxSeconds = 30, .Verified = true,
                   .Outcome = "done"},
        TFaultCase{.Name = "DefectiveInstrument", .Simulator = Unpaced({"--defective-at", "5"}),
                   .Port = TPort::Simulator, .Event = TDuringRun::None, .Signal = 0, .Flash = {}, .Exit = 1,
                   .Message = "The device is defective.", .MaxSeconds = 10, .Verified = false,
                   .Outcome = "defective"},
        TFaultCase{.Name = "PagePastTheEnd", .Simulator = Unpaced({"--bad-page", "40"}), .Port = TPort::Simulator,
                   .Event = TDuringRun::None, .Signal = 0, .Flash = {}, .Exit = 1,
                   .Message = "Incorrect page number: 40", .MaxSeconds = 10, .Verified = false,
                   .Outcome = "page-error"},
        TFaultCase{.Name = "IncompatibleHardware", .Simulator = Unpaced({"--hw", "3.105.3"}),
                   .Port = TPort::Simulator, .Event = TDuringRun::None, .Signal = 0, .Flash = {}, .Exit = 1,
                   .Message = "Device's hardware version is incompatible with the loading file!", .MaxSeconds = 10,
                   .Verified = false, .Outcome = "hw-incompatible"},
        TFaultCase{.Name = "IncompatibleSoftware", .Simulator = Unpaced({"--sw", "1.2.0.4"}),
                   .Port = TPort::Simulator, .Event = TDuringRun::None, .Signal = 0, .Flash = {}, .Exit = 1,
                   .Message = "Device's program version is incompatible with the loading file!", .MaxSeconds = 10,
                   .Verified = false, .Outcome = "sw-incompatible"},
        TFaultCase{.Name = "IncompatibleHardwareWaived", .Simulator = Unpaced({"--hw", "3.105.3"}),
                   .Port = TPort::Simulator, .Event = TDuringRun::None, .Signal = 0, .Flash = {"--skip-hw-check"},
                   .Exit = 0, .Message = "Loading is successfully completed!", .MaxSeconds = 20, .Verified = true,
                   .Outcome = "done"},
        TFaultCase{.Name = "HungUpMidRun", .Simulator = {}, .Port = TPort::Simulator,
                   .Event = TDuringRun::HangUpMidRun, .Signal = 0, .Flash = {}, .Exit = 1,
                   .Message = "the line was hung up", .MaxSeconds = 3, .Verified = false, .Outcome = "port-error"},
        TFaultCase{.Name = "PortHeldByAnotherProgram", .Simulator = Unpaced({"--silent"}), .Port = TPort::Held,
                   .Event = TDuringRun::None, .Signal = 0, .Flash = {}, .Exit = 3,
                   .Message = "Device or resource busy", .MaxSeconds = 10, .Verified = false, .Outcome = nullptr},
        TFaultCase{.Name = "PortMissing", .Simulator = {}, .Port = TPort::Missing, .Event = TDuringRun::None,
                   .Signal = 0, .Flash = {}, .Exit = 3, .Message = "No such file or directory", .MaxSeconds = 10,
                   .Verified = false, .Outcome = nullptr},
        TFaultCase{.Name = "PortIsADirectory", .Simulator = {}, .Port = TPort::Directory, .Event = TDuringRun::None,
                   .Signal = 0, .Flash = {}, .Exit = 3, .Message = "Is a directory", .MaxSeconds = 10,
                   .Verified = false, .Outcome = nullptr},
        TFaultCase{.Name = "PortIsARegularFile", .Simulator = {}, .Port = TPort::RegularFile,
                   .Event = TDuringRun::None, .Signal = 0, .Flash = {}, .Exit = 3, .Message = "not a serial port",
                   .MaxSeconds = 10, .Verified = false, .Outcome = nullptr},
        TFaultCase{.Name = "SigintWhileOpening", .Simulator = {}, .Port = TPort::Missing,
                   .Event = TDuringRun::SignalWhileOpening, .Signal = SIGINT, .Flash = {"--open-timeout", "30"},
                   .Exit = 1, .Message = "interrupted", .MaxSeconds = 10, .Verified = false, .Outcome = nullptr},
        TFaultCase{.Name = "SigtermWhileOpening", .Simulator = {}, .Port = TPort::Missing,
                   .Event = TDuringRun::SignalWhileOpening, .Signal = SIGTERM, .Flash = {"--open-timeout", "30"},
                   .Exit = 1, .Message = "interrupted", .MaxSeconds = 10, .Verified = false, .Outcome = nullptr},
        TFaultCase{.Name = "SigintWhileWaiting", .Simulator = Unpaced({"--silent"}), .Port = TPort::Simulator,
                   .Event = TDuringRun::SignalWhileWaiting, .Signal = SIGINT, .Flash = {"--timeout", "30"},
                   .Exit = 1, .Message = "interrupted", .MaxSeconds = 10, .Verified = false, .Outcome = "stopped"},
        TFaultCase{.Name = "SigtermWhileWaiting", .Simulator = Unpaced({"--silent"}), .Port = TPort::Simulator,
                   .Event = TDuringRun::SignalWhileWaiting, .Signal = SIGTERM, .Flash = {"--timeout", "30"},
                   .Exit = 1, .Message = "interrupted", .MaxSeconds = 10, .Verified = false, .Outcome = "stopped"},
        TFaultCase{.Name = "SigintMidRun", .Simulator = {}, .Port = TPort::Simulator,
                   .Event = TDuringRun::SignalMidRun, .Signal = SIGINT, .Flash = {}, .Exit = 1,
                   .Message = "interrupted", .MaxSeconds = 10, .Verified = false, .Outcome = "stopped"},
        TFaultCase{.Name = "SigtermMidRun", .Simulator = {}, .Port = TPort::Simulator,
                   .Event = TDuringRun::SignalMidRun, .Signal = SIGTERM, .Flash = {}, .Exit = 1,
                   .Message = "interrupted", .MaxSeconds = 10, .Verified = false, .Outcome = "stopped"},
        // The terminal closed.
        TFaultCase{.Name = "SighupMidRun", .Simulator = {}, .Port = TPort::Simulator,
                   .Event = TDuringRun::SignalMidRun, .Signal = SIGHUP, .Flash = {}, .Exit = 1,
                   .Message = "interrupted", .MaxSeconds = 10, .Verified = false, .Outcome = "stopped"},
        // A trace that cannot be written is told of; the run goes on without it.
        TFaultCase{.Name = "TraceOnAFullDevice", .Simulator = Unpaced({}), .Port = TPort::Simulator,
                   .Event = TDuringRun::None, .Signal = 0, .Flash = {"--trace", "/dev/full"}, .Exit = 0,
                   .Message = "/dev/full: No space left on device", .MaxSeconds = 20, .Verified = true,
                   .Outcome = "done"},
        // No one opens these FIFOs' other ends: an open that waited would wait for good.
        TFaultCase{.Name = "FifoAsUpdateFile", .Simulator = {}, .Port = TPort::Missing, .Event = TDuringRun::None,
                   .Signal = 0, .Flash = {}, .Exit = 2, .Message = "not a regular file", .MaxSeconds = 3,
                   .Verified = false, .Outcome = nullptr, .Fifo = TFifoAs::UpdateFile},
        TFaultCase{.Name = "FifoAsRecord", .Simulator = {}, .Port = TPort::Missing, .Event = TDuringRun::None,
                   .Signal = 0, .Flash = {}, .Exit = 2, .Message = "not a regular file", .MaxSeconds = 3,
                   .Verified = false, .Outcome = nullptr, .Fifo = TFifoAs::Record},
        TFaultCase{.Name = "FifoAsTrace", .Simulator = {}, .Port = TPort::Missing, .Event = TDuringRun::None,
                   .Signal = 0, .Flash = {}, .Exit = 2, .Message = "not a regular file", .MaxSeconds = 3,
                   .Verified = false, .Outcome = nullptr, .Fifo = TFifoAs::Trace}),
    [](const auto& info) { return std::string(info.param.Name); });

// The terminal closes mid-run: the run ends as on Ctrl-C, though nothing more can be shown,
// with its record line, and the port is let go.
TEST(TerminalClosedTest, RunEndsStoppedAndRecorded)
{
    TTempDir dir("upk-hangup");
    WriteBytes(dir.Path() / "image.upk", SampleFile());
    // A second run keeps the pty in being after the first.
    TUpk sim({"simulate", "--pty", "--start-on-open", "--expect", "image.upk", "--runs", "2"}, dir.Path(),
             "simulate");
    const std::string port = sim.FirstLine();
    ASSERT_FALSE(port.empty()) << sim.Err();

    // upk flash in a terminal of its own (standard input, output and error), as a shell's job runs.
    TTerminalProgram flash({UPK_BIN, "flash", "--port", port, "--yes", "--record", "record.jsonl", "image.upk"},
                           {.Streams = TTerminalStreams::All, .Dir = dir.Path()});
    ASSERT_TRUE(flash.WaitForOutput("pages,")) << flash.Output();
    flash.CloseTerminal();
    EXPECT_EQ(flash.Wait(30s), 1);
    EXPECT_TRUE(PortIsFree(port)) << "the port is still held after upk flash ended";

    std::istringstream record(ReadText(dir.Path() / "record.jsonl"));
    std::vector<nlohmann::json> lines;
    for (std::string line; std::getline(record, line);)
        lines.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["outcome"], "stopped") << lines[0].dump();
    EXPECT_EQ(lines[0]["message"], "interrupted");
    EXPECT_EQ(lines[0]["exit_code"], 1);
    EXPECT_GT(lines[0]["page_frames_sent"], 0);
    kill(sim.Pid(), SIGTERM);
    sim.Wait(30s);
}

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
