/*
 * Runs `upk simulate` as a child process in a temporary folder and checks it by its exit code, its
 * output and the files and link it makes or removes. Where pages are served, the test plays the
 * other side: it waits for the child's first output line, which tells that the line is up, and
 * then lets a TScriptedUpdater serve an update file over it. Report and image are read only after
 * waiting for the child, since they are complete only then. The fixture holds one child at a time,
 * so a test that loops starts a new one in the same folder.
 */
#include "sim/ScriptedUpdater.h"
#include "support/ChildProcess.h"
#include "support/Files.h"
#include "support/SampleFile.h"
#include "updatefile/UpdateFile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <optional>
#include <sys/stat.h>

using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace {

// Pages of 24 bytes for hardware 2.105.3, software 1.2.0.3; another seed, other page contents.
TBytes Pack(std::size_t pages, std::uint8_t seed)
{
    // The sum is cut to a byte, so it wraps: with seed 1, i = 51 gives 256 and so 0. Seeds 1 and 2
    // differ at every i, so packs made with them differ from the first page on.
    return PackSampleFile({.Pages = pages,
                           .PageSize = 24,
                           .Byte = [seed](std::size_t i) { return static_cast<std::uint8_t>(i * 5 + seed); }});
}

std::string Records(const TUpdateFile& file)
{
    std::string out;
    for (const auto& [index, page] : file.Pages) {
        out.append(page.Header.begin(), page.Header.end());
        for (std::uint16_t w : page.Words) {
            // Low byte first, so the word 0x1234 adds 34 and then 12, whatever the byte order of
            // the host.
            out += static_cast<char>(w & 0xFF);
            out += static_cast<char>(w >> 8);
        }
    }
    return out;
}

// `upk simulate` as a child: standard output through a pipe, so its first line
// can be read while it runs; standard error into a file.
class SimulateCommand : public ::testing::Test {
protected:
    void SetUp() override
    {
        FTemp.emplace("upk-simcli");
        FDir = FTemp->Path();
    }
    void TearDown() override
    {
        // The child goes first: it works in the folder, and its standard error is a file there.
        FChild.reset();
        FTemp.reset();
    }

    std::string Path(const std::string& name) const { return (FDir / name).string(); }

    void WriteFile(const std::string& name, const TBytes& bytes) const
    {
        WriteBytes(Path(name), bytes);
    }

    void Start(std::vector<std::string> args)
    {
        // Command and subcommand go in front, so tests pass options only. Bare file names among
        // them resolve in FDir, where the child runs.
        args.insert(args.begin(), {UPK_BIN, "simulate"});
        FChild = std::make_unique<TChildProcess>(std::move(args), FDir, Path("stderr.txt"));
    }

    std::string FirstLine() { return FChild->FirstLine(); }
    // Standard output after the first line; complete once Wait has returned.
    std::string RestOfOutput() const { return FChild->Output(); }
    int Wait() { return FChild->Wait(std::chrono::seconds(20)); }

    std::string Err() const { return ReadText(Path("stderr.txt")); }

    std::optional<TTempDir> FTemp;
    std::filesystem::path FDir;
    std::unique_ptr<TChildProcess> FChild;
};

TEST_F(SimulateCommand, HelpDocumentsEveryOption)
{
    Start({"--help"});
    EXPECT_EQ(Wait(), 0);
    const std::string help = RestOfOutput();
    // The space added to each name keeps a longer option that begins the same way from passing for
    // it.
    for (const char* option : {"--pty", "--port", "--link", "--start-on-open", "--expect", "--pages", "--page-size",
                               "--sw", "--hw", "--loading", "--flags", "--start-delay", "--write-ms",
                               "--answer-timeout", "--retries", "--baud", "--seed", "--garbage", "--corrupt", "--drop",
                               "--defective-at", "--bad-page", "--unknown-type", "--order", "--silent", "--flood", "--out",
                               "--report", "--runs"})
        EXPECT_THAT(help, HasSubstr(std::string(option) + " ")) << option;
}

struct TRefusal {
    const char* Name;
    std::vector<std::string> Args;
    int ExitCode;
    const char* Says;
    friend void PrintTo(const TRefusal& r, std::ostream* os) { *os << r.Name; }
};

class SimulateRefusal : public SimulateCommand, public ::testing::WithParamInterface<TRefusal> {};

TEST_P(SimulateRefusal, ExitsWithItsCodeAndReason)
{
    WriteFile("notupk.bin", TBytes(400, 0x11));
    // No one opens its other end: a file waited on would never come.
    ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
    Start(GetParam().Args);
    EXPECT_EQ(Wait(), GetParam().ExitCode);
    EXPECT_THAT(Err(), HasSubstr(GetParam().Says));
    // A refusal comes before the line is announced, so not even its path is printed.
    EXPECT_EQ(RestOfOutput(), "");
}

// In these cases code 2 goes with bad arguments or files and 3 with a port that cannot be used.
// The last argument turns each Name into the test's name, which is why names hold only letters.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimulateRefusal,
    ::testing::Values(
        TRefusal{"NoLine", {"--pages", "2"}, 2, "--pty or --port"},
        TRefusal{"NoPageCount", {"--pty"}, 2, "--pages"},
        TRefusal{"BadSoftwareVersion", {"--pty", "--pages", "2", "--sw", "1.2.16.0"}, 2, "software version"},
        TRefusal{"BadFlags", {"--pty", "--pages", "2", "--flags", "often"}, 2, "flag nibble"},
        TRefusal{"NoRuns", {"--pty", "--pages", "2", "--runs", "0"}, 2, "--runs"},
        TRefusal{"LinkWithoutPty", {"--port", "/dev/null", "--pages", "2", "--link", "x"}, 2, "--link"},
        TRefusal{"NotAnUpdateFile", {"--pty", "--expect", "notupk.bin"}, 2, "Bad file format.\nnotupk.bin: "},
        TRefusal{"MissingUpdateFile", {"--pty", "--expect", "none.upk"}, 2, "none.upk: No such file"},
        TRefusal{"FifoAsUpdateFile", {"--pty", "--expect", "fifo"}, 2, "fifo: not a regular file"},
        TRefusal{"FifoAsReport", {"--pty", "--pages", "2", "--report", "fifo"}, 2, "fifo: not a regular file"},
        TRefusal{"FifoAsOut", {"--pty", "--pages", "2", "--out", "fifo"}, 2, "fifo: not a regular file"},
        TRefusal{"PortMissing", {"--port", "/dev/no-such-port-here", "--pages", "2"}, 3, "/dev/no-such-port-here: "},
        TRefusal{"PortNotATerminal", {"--port", "/dev/null", "--pages", "2"}, 3, "/dev/null: "}),
    [](const auto& info) { return std::string(info.param.Name); });

// A whole run through the command: against the file it expects, and against one that differs.
TEST_F(SimulateCommand, RunOnItsPtyWritesImageAndReportAndSaysWhetherItPassed)
{
    const TBytes expected = Pack(3, 1);
    WriteFile("sample.upk", expected);
    const TUpdateFile file = ParseUpdateFile(expected.data(), expected.size());
    const TBytes other = Pack(3, 2);
    const TUpdateFile otherFile = ParseUpdateFile(other.data(), other.size());

    // Both passes expect sample.upk; the second serves pages that differ, and must still complete,
    // write its image and report, and fail only in the verdict.
    for (const TUpdateFile* served : {&file, &otherFile}) {
        const bool same = served == &file;
        Start({"--pty", "--link", "line", "--expect", "sample.upk", "--baud", "0", "--answer-timeout", "5000", "--out",
               "got.bin", "--report", "report.json"});
        // The child prints the path once its link is in place; reading the link without waiting
        // for that could come too early.
        const std::string path = FirstLine();
        EXPECT_EQ(std::filesystem::read_symlink(Path("line")), path);

        TScriptedUpdater updater(*served);
        EXPECT_EQ(updater.Serve(Path("line"), 20s).End, "completed");
        EXPECT_EQ(Wait(), same ? 0 : 1) << Err();
        // symlink_status looks at the link itself. Plain exists would follow it and report a link
        // left dangling as gone.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(Path("line"))));

        const auto report = nlohmann::json::parse(ReadText(Path("report.json")));
        EXPECT_EQ(report["passed"], same);
        EXPECT_EQ(report["pages"], 3);
        EXPECT_EQ(report["bytes_out"], 12 * 6);
        EXPECT_EQ(report["bytes_in"], 3 * (14 + 16));
        // The pages as served, whatever the verdict.
        EXPECT_EQ(ReadText(Path("got.bin")), Records(*served));
        if (!same) {
            EXPECT_THAT(Err(), HasSubstr("page 0 differs"));
        }
    }
}

// The updater comes to the same line twice; the first time it may leave in the middle.
TEST_F(SimulateCommand, RunsServesOneRunPerUpdaterSessionAndReportsEach)
{
    const TBytes bytes = Pack(3, 1);
    WriteFile("sample.upk", bytes);
    const TUpdateFile file = ParseUpdateFile(bytes.data(), bytes.size());

    for (const bool leaveEarly : {false, true}) {
        SCOPED_TRACE(leaveEarly ? "the first run left early" : "both runs complete");
        Start({"--pty", "--link", "line", "--start-on-open", "--expect", "sample.upk", "--baud", "0",
               "--answer-timeout", "5000", "--runs", "2", "--out", "got.bin", "--report", "report.json"});
        FirstLine();
        TScriptedUpdater first(file);
        if (leaveEarly) {
            // Page 0 is served as it is. At the request for page 1 the updater stops and gives an
            // empty frame, so it leaves with the transfer begun but not finished.
            first.Shape = [&](const TStatusFrame& request, int, TBytes frame) {
                if (request.PageNumber() < 1)
                    return frame;
                first.Stop();
                return TBytes{};
            };
        }
        EXPECT_EQ(first.Serve(Path("line"), 20s).End, leaveEarly ? "stopped" : "completed");
        // The second updater opens the same link, so the child has to keep the line up between
        // runs.
        TScriptedUpdater second(file);
        EXPECT_EQ(second.Serve(Path("line"), 20s).End, "completed");
        // One failed run is enough for exit code 1, even though the last one passed.
        EXPECT_EQ(Wait(), leaveEarly ? 1 : 0) << Err();

        const auto report = nlohmann::json::parse(ReadText(Path("report.json")));
        // With --runs 2 the report is an array, where a single run gives one object.
        ASSERT_TRUE(report.is_array()) << report;
        ASSERT_EQ(report.size(), 2u);
        EXPECT_EQ(report[0]["outcome"], leaveEarly ? "port-closed" : "passed");
        EXPECT_EQ(report[1]["outcome"], "passed");
        // Each run counted on its own.
        EXPECT_EQ(report[1]["bytes_out"], 12 * 6);
        // This is 90 for three pages; counts carried over from a completed first run would make it
        // 180.
        EXPECT_EQ(report[1]["bytes_in"], 3 * (14 + 16));
        EXPECT_EQ(report[1]["seed"], report[0]["seed"].get<int>() + 1);
        EXPECT_EQ(ReadText(Path("got.bin")), Records(file));  // the last run's pages
        EXPECT_THAT(Err(), HasSubstr("run 2 of 2: passed"));
    }
}

// As its help says: SIGTERM, and SIGHUP of a closed terminal, end the run as Ctrl-C does.
TEST_F(SimulateCommand, SignalEndsASilentRunCleanly)
{
    for (const int signal : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGHUP");
        // With - the report goes to standard output, after the line with the path. FirstLine takes
        // that line off, so the rest can be parsed as JSON.
        Start({"--pty", "--link", "line", "--silent", "--pages", "2", "--report", "-"});
        const std::string path = FirstLine();
        // Checked before the signal, so that its absence afterwards shows the child removed it.
        ASSERT_TRUE(std::filesystem::is_symlink(Path("line")));
        ASSERT_EQ(kill(FChild->Pid(), signal), 0);
        EXPECT_EQ(Wait(), 1);
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(Path("line"))));
        const auto report = nlohmann::json::parse(RestOfOutput());
        EXPECT_EQ(report["outcome"], "stopped");
        EXPECT_EQ(report["bytes_out"], 0);
    }
}

}  // namespace
