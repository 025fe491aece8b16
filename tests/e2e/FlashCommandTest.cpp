// End to end through the programs: `upk simulate` on its pty and `upk flash` against it.
#include "support/ChildProcess.h"
#include "support/Files.h"
#include "support/SampleFile.h"
#include "support/TerminalRun.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One upk run, its errors in <name>.stderr.
class TChild : public TNamedChildProcess {
public:
    TChild(std::vector<std::string> args, const fs::path& dir, const std::string& name)
        : TNamedChildProcess(UPK_BIN, std::move(args), dir, name)
    {
    }

    // Hides the Wait overloads of the base classes, so a TChild cannot be given a time limit
    // directly. The output is fetched after the child has ended, so the caller gets the whole
    // run's text and not a part of it.
    int Wait(std::string* out = nullptr)
    {
        const int code = TChildProcess::Wait();
        if (out)
            *out = Output();
        return code;
    }
};

// Gives each test a directory of its own, so fixed names such as report.json and trace.txt cannot
// clash. Tests start the simulator first, since its first output line names the port that Flash
// needs.
class FlashCommandTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FTemp.emplace("upk-flash");
        FDir = FTemp->Path();
        // 16 pages of 40 bytes for hardware 2.105.3, software 1.2.0.3.
        WriteBytes(Path("image.upk"),
                   PackSampleFile({.Pages = 16,
                                   .PageSize = 40,
                                   .Byte = [](std::size_t i) { return static_cast<std::uint8_t>(i ^ 0x5A); }}));
    }

    // Objects local to a test body are destroyed before this runs, so the child processes held
    // there are gone before the directory is let go.
    void TearDown() override { FTemp.reset(); }

    std::string Path(const std::string& name) const { return (FDir / name).string(); }

    // Starts the simulator at once; the returned pointer owns the process, and letting go of it
    // kills the simulator and takes the pty away.
    std::unique_ptr<TChild> Simulator(std::vector<std::string> extra)
    {
        std::vector<std::string> args{"simulate",  "--pty",   "--start-on-open", "--expect", "image.upk",
                                      "--baud",    "0",       "--answer-timeout", "500",     "--report",
                                      "report.json"};
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<TChild>(args, FDir, "simulate");
    }

    // The update file goes last, after the extra options. The name "flash" differs from the
    // simulator's, so their .stderr files stay apart in the shared directory.
    std::unique_ptr<TChild> Flash(const std::string& port, std::vector<std::string> extra = {})
    {
        std::vector<std::string> args{"flash", "--port", port, "--yes"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("image.upk");
        return std::make_unique<TChild>(args, FDir, "flash");
    }

    std::optional<TTempDir> FTemp;
    fs::path FDir;
};

TEST_F(FlashCommandTest, PassingRunWithProgressAndTrace)
{
    auto sim = Simulator({});
    const std::string port = sim->FirstLine();
    auto flash = Flash(port, {"--trace", "trace.txt"});
    std::string out;
    EXPECT_EQ(flash->Wait(&out), 0) << flash->Err();
    EXPECT_EQ(sim->Wait(), 0) << sim->Err();
    EXPECT_NE(out.find("Loading is successfully completed!"), std::string::npos) << out;
    EXPECT_NE(out.find("16/16 pages, 100%"), std::string::npos) << out;
    EXPECT_EQ(out.find('\r'), std::string::npos) << "plain lines when not on a terminal";
    const std::string trace = ReadText(FDir / "trace.txt");
    // Pages count from 0, so the 16 pages run from 0 to 15: the trace is checked at the first and
    // the last, while the progress text counts up to 16/16.
    EXPECT_NE(trace.find("request page 0 flags 0"), std::string::npos) << trace;
    EXPECT_NE(trace.find("page frame 15"), std::string::npos);
    EXPECT_NE(trace.find("progress 15"), std::string::npos);
}

// On a terminal the progress is one line, rewritten in place.
TEST_F(FlashCommandTest, ProgressOnATerminalIsOneUpdatingLine)
{
    auto sim = Simulator({});
    const std::string port = sim->FirstLine();
    // No directory is passed here, so the image is named by its path in the fixture's directory.
    const TTerminalRun run = RunOnTerminal({UPK_BIN, "flash", "--port", port, "--yes", Path("image.upk")});
    const std::string& out = run.Output;
    EXPECT_EQ(run.ExitCode, 0) << out;
    EXPECT_EQ(sim->Wait(), 0) << sim->Err();
    // The leading carriage return is part of the match: the same text printed as a plain line
    // would not pass.
    EXPECT_NE(out.find("\rUpdating progress: 16/16 pages, 100%"), std::string::npos) << out;
    EXPECT_NE(out.find("\033[K"), std::string::npos) << "the rest of the line is cleared";
    EXPECT_NE(out.find("Loading is successfully completed!"), std::string::npos) << out;
}

TEST_F(FlashCommandTest, DefectiveInstrumentExitsOne)
{
    auto sim = Simulator({"--defective-at", "3"});
    auto flash = Flash(sim->FirstLine());
    std::string out;
    EXPECT_EQ(flash->Wait(&out), 1) << out;
    // The reason goes to standard error, the closing line about the incomplete loading to standard
    // output.
    EXPECT_NE(flash->Err().find("The device is defective."), std::string::npos) << flash->Err();
    EXPECT_NE(out.find("Program loading into device is made not completely!"), std::string::npos) << out;
    sim->Wait();
}

TEST_F(FlashCommandTest, IncompatibleHardwareWithoutATerminalIsAnsweredNo)
{
    // The file is for hardware 2.105.3, so a difference in the last number alone is enough to be
    // refused.
    auto sim = Simulator({"--hw", "2.105.9"});
    auto flash = Flash(sim->FirstLine());
    // Flash passes --yes, yet the run ends with 1: that option does not waive the hardware check.
    EXPECT_EQ(flash->Wait(), 1);
    EXPECT_NE(flash->Err().find("Device's hardware version is incompatible with the loading file!"), std::string::npos)
        << flash->Err();
    sim->Wait();
}

TEST_F(FlashCommandTest, WaivedHardwareCheckCompletes)
{
    auto sim = Simulator({"--hw", "2.105.9"});
    auto flash = Flash(sim->FirstLine(), {"--skip-hw-check", "--quiet"});
    std::string out;
    EXPECT_EQ(flash->Wait(&out), 0) << flash->Err();
    EXPECT_EQ(sim->Wait(), 0) << sim->Err();
    EXPECT_EQ(out.find("pages,"), std::string::npos) << "no progress with --quiet";
}

TEST_F(FlashCommandTest, SilentInstrumentTimesOut)
{
    auto sim = Simulator({"--silent"});
    // The simulator is not waited for; it is killed when sim goes out of scope.
    auto flash = Flash(sim->FirstLine(), {"--timeout", "1"});
    EXPECT_EQ(flash->Wait(), 1);
    EXPECT_NE(flash->Err().find("no valid frame"), std::string::npos) << flash->Err();
}

// The instrument's end of the line goes away mid-run (the simulator killed, as an adapter
// pulled): the run ends on the hang-up with the port named, not on the frame time-out.
TEST_F(FlashCommandTest, LineHungUpMidRunEndsTheRunWithThePort)
{
    // Without a delay the unpaced 16 pages could be through before the loop below sees page 0 and
    // the simulator is killed.
    auto sim = Simulator({"--write-ms", "300"});
    const std::string port = sim->FirstLine();
    // The 30 s limit keeps the frame time-out well away from the hang-up, so the two endings
    // cannot be confused.
    auto flash = Flash(port, {"--timeout", "30", "--trace", "trace.txt"});
    // Mid-run: the first page has been reported written.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // The trace has to reach the file while the run goes on. The first look may come before the
    // file exists, which must read as no match. The loop does not notice an updater that ended
    // early; the deadline is what stops it then.
    while (ReadText(FDir / "trace.txt").find("progress 0") == std::string::npos) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << ReadText(FDir / "trace.txt");
        std::this_thread::sleep_for(10ms);
    }
    sim.reset();  // killed; its pty goes with it
    std::string out;
    EXPECT_EQ(flash->Wait(&out), 1) << out;
    EXPECT_NE(flash->Err().find(port + ": the line was hung up"), std::string::npos) << flash->Err();
    EXPECT_EQ(flash->Err().find("no valid frame"), std::string::npos) << flash->Err();
    EXPECT_NE(out.find("Program loading into device is made not completely!"), std::string::npos) << out;
}

TEST_F(FlashCommandTest, BadFileExitsTwo)
{
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the updater starts.
    std::ofstream(Path("bad.upk")) << "BOOT_FILE but too short";
    // Flash() would add image.upk, so the child is built directly. /dev/null as a port gives exit
    // code 3 in the next test; getting 2 here shows that the file is refused first.
    TChild flash({"flash", "--port", "/dev/null", "--yes", "bad.upk"}, FDir, "flash");
    EXPECT_EQ(flash.Wait(), 2);
    EXPECT_NE(flash.Err().find("Bad file format."), std::string::npos) << flash.Err();
}

TEST_F(FlashCommandTest, PortThatCannotOpenExitsThreeWithItsReason)
{
    std::ofstream(Path("plain-file")) << "x";
    // Three different failures: a name that does not exist, a regular file, and a character device
    // that opens but is no terminal.
    const struct {
        std::string Port;
        std::string Reason;
    } cases[] = {
        {Path("no-such-port"), Path("no-such-port") + ": No such file or directory"},
        {Path("plain-file"), Path("plain-file") + ": not a serial port"},
        {"/dev/null", "/dev/null: not a serial port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Port);
        // A missing port is tried again until the open time-out, so a short one keeps the test
        // quick.
        auto flash = Flash(c.Port, {"--open-timeout", "0.5"});
        EXPECT_EQ(flash->Wait(), 3);
        EXPECT_NE(flash->Err().find(c.Reason), std::string::npos) << flash->Err();
        // Nothing went out, so nothing is to be repeated; a name that is not there points to the list.
        EXPECT_EQ((flash->Output() + flash->Err()).find("made not completely"), std::string::npos) << flash->Output();
        // Compares two truth values: the hint must appear for the missing port and must be absent
        // for the other two.
        EXPECT_EQ(flash->Err().find("'upk ports' lists the serial ports there are") != std::string::npos,
                  c.Port == Path("no-such-port"))
            << flash->Err();
    }
}

}  // namespace
