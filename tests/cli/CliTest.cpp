#include "cli/FlashOptions.h"
#include "cli/PortChildren.h"
#include "support/ChildProcess.h"
#include "support/FakeSysfs.h"
#include "support/Files.h"
#include "support/SampleFile.h"
#include "updatefile/UpdateFile.h"

#include "Version.h"

#include <CLI/CLI.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <fstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

struct TRun {
    int ExitCode = -1;
    std::string Out;
    std::string Err;
};

TBytes ReadBytes(const std::string& path)
{
    const std::string text = ReadText(path);
    return TBytes(text.begin(), text.end());
}

// A fresh folder per test, removed with everything in it.
class CliTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FTemp.emplace("upk-cli");
        FDir = FTemp->Path();
    }
    void TearDown() override { FTemp.reset(); }

    std::string Path(const std::string& name) const { return (FDir / name).string(); }

    // Runs upk with its output caught in files, so neither stream can fill and block.
    // A upk still running after a minute is ended, so a test fails instead of hanging.
    // `fileSizeLimit`: no file upk writes grows past it, as on a disk that fills up.
    TRun Upk(const std::vector<std::string>& args, std::optional<rlim_t> fileSizeLimit = std::nullopt) const
    {
        const std::string outPath = Path(".stdout");
        const std::string errPath = Path(".stderr");
        std::vector<std::string> argv{UPK_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargv;
        for (std::string& a : argv)
            cargv.push_back(a.data());
        cargv.push_back(nullptr);

        const pid_t pid = ::fork();
        if (pid == 0) {
            const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // Standard input is no terminal, as in a script, whoever runs the tests.
            const int in = ::open("/dev/null", O_RDONLY);
            if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 ||
                ::chdir(FDir.c_str()) != 0)
                ::_exit(126);
            if (fileSizeLimit) {
                const rlimit limit{*fileSizeLimit, *fileSizeLimit};
                if (std::signal(SIGXFSZ, SIG_IGN) == SIG_ERR || ::setrlimit(RLIMIT_FSIZE, &limit) != 0)
                    ::_exit(126);
            }
            ::alarm(60);
            ::execv(cargv[0], cargv.data());
            ::_exit(127);
        }
        TRun run;
        if (pid < 0) {
            ADD_FAILURE() << "fork: " << std::strerror(errno);
            return run;
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        EXPECT_TRUE(WIFEXITED(status)) << "upk did not exit normally, status " << status;
        run.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.Out = ReadText(outPath);
        run.Err = ReadText(errPath);
        return run;
    }

    // Files a write left behind under a temporary name.
    int LeftoverTemporaries() const
    {
        int count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(FDir))
            count += entry.path().filename().string().find(".part-") != std::string::npos;
        return count;
    }

    std::optional<TTempDir> FTemp;
    std::filesystem::path FDir;
};

TBytes Image(std::size_t size)
{
    TBytes image(size);
    for (std::size_t i = 0; i < size; ++i)
        image[i] = static_cast<std::uint8_t>(i * 13 + 5);
    return image;
}

const std::vector<std::string> kPackArgs{
    "pack", "--page-size", "40", "--hw", "2.105.3", "--hw-list", "9,10,3", "--sw", "1.2.0.3,15.15.15.15,0.0.0.0",
    "--page-header", "0102030405060708", "image.bin", "out.upk"};

TEST_F(CliTest, PackWritesWhatTheLibraryMakes)
{
    WriteBytes(Path("image.bin"), Image(100));
    const TRun run = Upk(kPackArgs);
    ASSERT_EQ(run.ExitCode, 0) << run.Err;
    EXPECT_EQ(run.Err, "");

    TPackOptions options;
    options.PageSize = 40;
    options.HwMajor = 2;
    options.HwMinor = 105;
    options.HwRevision = 3;
    options.HwList = {9, 10, 3};
    options.SwList = {0x1203, 0xFFFF, 0x0000};
    options.PageHeader = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(ReadBytes(Path("out.upk")), PackUpdateFile(Image(100), options));
    EXPECT_EQ(LeftoverTemporaries(), 0);
}

TEST_F(CliTest, InfoShowsWhatPackWrote)
{
    WriteBytes(Path("image.bin"), Image(100));
    ASSERT_EQ(Upk(kPackArgs).ExitCode, 0);

    const TRun run = Upk({"info", "out.upk"});
    ASSERT_EQ(run.ExitCode, 0) << run.Err;
    EXPECT_EQ(run.Err, "");
    // 100 bytes in pages of 16 words: 4 pages. Lines in text order.
    EXPECT_EQ(run.Out,
              "File:       out.upk\n"
              "Pages:      4\n"
              "Page size:  40 bytes\n"
              "Hardware:   2.105.3 (major.minor.revision)\n"
              "Hardware list (3):\n"
              "  2.105.10\n"
              "  2.105.3\n"
              "  2.105.9\n"
              "Software list (3):\n"
              "  0.0.0.0\n"
              "  1.2.0.3\n"
              "  15.15.15.15\n");
}

TEST_F(CliTest, InfoJsonShowsWhatPackWrote)
{
    WriteBytes(Path("image.bin"), Image(100));
    ASSERT_EQ(Upk(kPackArgs).ExitCode, 0);

    const TRun run = Upk({"info", "--json", "out.upk"});
    ASSERT_EQ(run.ExitCode, 0) << run.Err;
    const nlohmann::json json = nlohmann::json::parse(run.Out);
    const nlohmann::json expected = {
        {"path", "out.upk"},
        {"page_count", 4},
        {"page_size", 40},
        {"hw_major", 2},
        {"hw_minor", 105},
        {"hw_revision", 3},
        {"hardware", {"2.105.10", "2.105.3", "2.105.9"}},
        {"software", {"0.0.0.0", "1.2.0.3", "15.15.15.15"}},
    };
    EXPECT_EQ(json, expected) << run.Out;
}

TEST_F(CliTest, PackDefaults)
{
    WriteBytes(Path("image.bin"), Image(1));
    ASSERT_EQ(Upk({"pack", "--hw", "1.2.7", "image.bin", "out.upk"}).ExitCode, 0);
    const TRun run = Upk({"info", "--json", "out.upk"});
    ASSERT_EQ(run.ExitCode, 0) << run.Err;
    const nlohmann::json json = nlohmann::json::parse(run.Out);
    EXPECT_EQ(json["page_count"], 1);
    EXPECT_EQ(json["page_size"], 264);
    EXPECT_EQ(json["hardware"], nlohmann::json({"1.2.7"}));
    EXPECT_EQ(json["software"], nlohmann::json::array());
}

TEST_F(CliTest, FileErrorsExitTwoWithTheReason)
{
    TBytes truncated = PackUpdateFile(Image(2000), TPackOptions{});
    truncated.resize(1000);
    WriteBytes(Path("truncated.upk"), truncated);
    WriteBytes(Path("junk.upk"), Image(500));
    WriteBytes(Path("image.bin"), Image(10));
    WriteBytes(Path("empty.bin"), {});
    std::filesystem::create_directory(Path("dir"));
    ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);

    const struct {
        std::vector<std::string> Args;
        std::string Err;
    } cases[] = {
        {{"info", "missing.upk"}, "missing.upk: No such file or directory\n"},
        {{"info", "dir"}, "dir: Is a directory\n"},
        // No one writes into it: an open that waited for a writer would wait for good.
        {{"info", "fifo"}, "fifo: not a regular file\n"},
        {{"info", "junk.upk"}, "Bad file format.\njunk.upk: no \"BOOT_FILE\" mark at the start of the file\n"},
        {{"info", "--json", "truncated.upk"},
         "Bad file format.\ntruncated.upk: file ends at byte 1000 inside page 3 of 8, its header declares 2142 bytes\n"},
        {{"pack", "missing.bin", "out.upk"}, "missing.bin: No such file or directory\n"},
        {{"pack", "image.bin", "nofolder/out.upk"}, "nofolder/out.upk: No such file or directory\n"},
        {{"pack", "image.bin", "dir"}, "dir: Is a directory\n"},
        {{"pack", "--page-size", "10", "/dev/zero", "out.upk"},
         "/dev/zero: larger than the 131070 bytes that 65535 pages of 10 bytes carry\n"},
        {{"pack", "empty.bin", "out.upk"},
         "empty.bin: the image is empty; an update file of it would hold no pages and have nothing to write\n"},
    };
    for (const auto& c : cases) {
        const TRun run = Upk(c.Args);
        EXPECT_EQ(run.ExitCode, 2) << c.Args.back();
        EXPECT_EQ(run.Err, c.Err);
        EXPECT_EQ(run.Out, "") << c.Args.back();
    }
    EXPECT_FALSE(std::filesystem::exists(Path("out.upk")));
    EXPECT_EQ(LeftoverTemporaries(), 0);
}

// A file of no pages has nothing to write: refused before any port is opened, by one port, by
// several and by a station, rather than ending in the instrument's verdict on no update.
TEST_F(CliTest, FlashRefusesAFileOfNoPagesBeforeAnyPort)
{
    WriteBytes(Path("empty.upk"), PackUpdateFile({}, TPackOptions{}));
    std::filesystem::create_directory(Path("dev"));
    TFakeSysfs sysfs;
    const std::vector<std::string> ports[] = {{"--port", "/dev/null"},
                                              {"--ports", "/dev/null,/dev/zero"},
                                              {"--watch", "--dev", Path("dev"), "--sysfs", sysfs.Root()}};
    for (const std::vector<std::string>& where : ports) {
        SCOPED_TRACE(where.front());
        std::vector<std::string> args{"flash", "--yes"};
        args.insert(args.end(), where.begin(), where.end());
        args.push_back("empty.upk");
        const TRun run = Upk(args);
        EXPECT_EQ(run.ExitCode, 2);
        EXPECT_EQ(run.Err, "empty.upk: the update file holds no pages; there is nothing to write.\n");
        EXPECT_EQ(run.Out, "");
    }
}

// Without a terminal the switch-off question cannot be asked: the update does not start, and the
// reason says how to answer it. A bad file still comes first.
TEST_F(CliTest, FlashWithoutATerminalToAskSaysToGiveYes)
{
    WriteBytes(Path("image.upk"), PackUpdateFile(Image(100), TPackOptions{}));
    const std::string notStarted = "upk flash: the update was not started: no terminal to ask whether the "
                                   "instrument is switched off; give --yes to answer it\n";
    const struct {
        std::vector<std::string> Args;
        int ExitCode;
        std::string Err;
    } cases[] = {
        {{"flash", "--port", "/dev/null", "image.upk"}, 1, notStarted},
        {{"flash", "--json", "--repeat", "--port", "/dev/null", "image.upk"}, 1, notStarted},
        {{"flash", "--ports", "/dev/null,/dev/zero", "image.upk"}, 1, notStarted},
        {{"flash", "--port", "/dev/null", "missing.upk"}, 2, "missing.upk: No such file or directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Args[1]);
        const TRun run = Upk(c.Args);
        EXPECT_EQ(run.ExitCode, c.ExitCode);
        EXPECT_THAT(run.Err, ::testing::EndsWith(c.Err));
    }
}

// A record file that cannot take a line is refused before any port is opened.
TEST_F(CliTest, FlashRefusesARecordFileItCannotWrite)
{
    WriteBytes(Path("image.upk"), PackUpdateFile(Image(100), TPackOptions{}));
    std::filesystem::create_directory(Path("dir"));
    for (const std::vector<std::string>& ports : {std::vector<std::string>{"--port", "/dev/null"},
                                                  std::vector<std::string>{"--ports", "/dev/null,/dev/zero"}}) {
        for (const char* record : {"nofolder/record.jsonl", "dir"}) {
            std::vector<std::string> args{"flash", "--yes", "--record", record};
            args.insert(args.end(), ports.begin(), ports.end());
            args.push_back("image.upk");
            const TRun run = Upk(args);
            EXPECT_EQ(run.ExitCode, 2) << record;
            EXPECT_EQ(run.Err, std::string(record) + (record[0] == 'd' ? ": Is a directory\n" : ": No such file or directory\n"));
            EXPECT_EQ(run.Out, "");
        }
    }
}

// procfs has no free blocks: a record there could never take a line after the run.
TEST_F(CliTest, FlashRefusesARecordOnADiskWithoutRoomBeforeThePort)
{
    WriteBytes(Path("image.upk"), PackUpdateFile(Image(100), TPackOptions{}));
    const TRun run = Upk({"flash", "--yes", "--port", "/dev/null", "--record", "/proc/upk-record.jsonl", "image.upk"});
    EXPECT_EQ(run.ExitCode, 2);
    EXPECT_EQ(run.Err, "/proc/upk-record.jsonl: No space left on device\n");
    EXPECT_EQ(run.Out, "");
}

// A disk that fills up during a run cuts its record line short; the next run's line must not
// be glued to what was left of it.
TEST_F(CliTest, FlashRecordHoldsOnlyWholeLinesAfterAWriteEndedShort)
{
    WriteBytes(Path("image.upk"), PackSampleFile({.Pages = 4}));
    const std::string earlier = "{\"earlier\":\"" + std::string(800, 'x') + "\"}\n";
    WriteBytes(Path("record.jsonl"), TBytes(earlier.begin(), earlier.end()));
    TChildProcess sim({UPK_BIN, "simulate", "--pty", "--expect", "image.upk", "--baud", "0", "--runs", "2"}, FDir,
                      Path("simulate.stderr"));
    const std::string port = sim.FirstLine();
    ASSERT_FALSE(port.empty());
    const std::vector<std::string> flash{"flash", "--yes", "--quiet", "--port", port, "--record", "record.jsonl",
                                         "image.upk"};

    const TRun full = Upk(flash, earlier.size() + 100);
    EXPECT_EQ(full.ExitCode, 4) << full.Err;
    EXPECT_THAT(full.Err, HasSubstr("record.jsonl: File too large"));
    EXPECT_EQ(ReadText(Path("record.jsonl")), earlier);

    const TRun next = Upk(flash);
    EXPECT_EQ(next.ExitCode, 0) << next.Err;
    std::istringstream lines(ReadText(Path("record.jsonl")));
    std::vector<nlohmann::json> records;
    for (std::string line; std::getline(lines, line);)
        records.push_back(nlohmann::json::parse(line, nullptr, false));
    ASSERT_EQ(records.size(), 2u);
    for (const nlohmann::json& record : records)
        EXPECT_FALSE(record.is_discarded());
    EXPECT_EQ(records[1].value("outcome", ""), "done");
    EXPECT_EQ(records[1].value("updater", ""), kProjectVersion) << "the project's version, as CMake gives it";
}

// A selector is resolved against the ports of the sysfs tree: none found is a port that is not
// there (3), several is a selector too wide (2); either way the message names what there is.
// The several-port parent hands the trees on to its children.
TEST_F(CliTest, FlashSelectorsThatFindNoneOrSeveralPortsSayWhatTheyFound)
{
    WriteBytes(Path("image.upk"), PackSampleFile({.Pages = 4}));
    TFakeSysfs sysfs;
    sysfs.AddUsbAdapter("ttyUSB0", "1-1.3", "A1");
    sysfs.AddUsbAdapter("ttyUSB1", "1-1.4", "B2");
    const std::string dev = Path("dev");
    std::filesystem::create_directory(dev);
    for (const char* name : {"ttyUSB0", "ttyUSB1"})
        WriteBytes(dev + "/" + name, {});
    const std::string usb0 = dev + "/ttyUSB0 (serial A1, location 1-1.3)";
    const std::string usb1 = dev + "/ttyUSB1 (serial B2, location 1-1.4)";
    const struct {
        const char* Selector;
        int ExitCode;
        std::string Error;
    } cases[] = {
        {"serial=ZZ", 3,
         "upk flash: serial=ZZ matches no port; USB ports: " + dev + "/ttyUSB0 (usb 0403:6001, serial A1, location "
         "1-1.3), " + dev + "/ttyUSB1 (usb 0403:6001, serial B2, location 1-1.4)\n"},
        {"usb=0403:6001", 2, "upk flash: usb=0403:6001 matches 2 ports: " + usb0 + ", " + usb1 + "\n"},
        {"location=1-1", 3, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Selector);
        const TRun run = Upk({"flash", "--yes", "--port", c.Selector, "--sysfs", sysfs.Root(), "--dev", dev,
                              "--open-timeout", "1", "image.upk"});
        EXPECT_EQ(run.ExitCode, c.ExitCode) << run.Err;
        if (!c.Error.empty()) {
            EXPECT_EQ(run.Err, c.Error);
        }
    }

    const TRun both = Upk({"flash", "--yes", "--json", "--ports", "serial=ZZ,usb=0403:6001", "--sysfs", sysfs.Root(),
                           "--dev", dev, "image.upk"});
    EXPECT_EQ(both.ExitCode, 3) << both.Err;
    std::map<std::string, int> ends;
    std::istringstream lines(both.Out);
    for (std::string line; std::getline(lines, line);) {
        const auto event = nlohmann::json::parse(line, nullptr, false);
        if (event.value("event", "") == "end")
            ends[event.value("port", "")] = event.value("exit_code", -1);
    }
    EXPECT_EQ(ends, (std::map<std::string, int>{{"serial=ZZ", 3}, {"usb=0403:6001", 2}})) << both.Out;

    const TRun malformed = Upk({"flash", "--yes", "--port", "usb=0403", "image.upk"});
    EXPECT_EQ(malformed.ExitCode, 2);
    EXPECT_THAT(malformed.Err, HasSubstr("usb=0403: not a port selector; expected usb=VID:PID"));
}

// With --repeat a selector is resolved at every run: the adapter pulled during the first run
// (its instrument never answered) and plugged in again as ttyUSB1 serves the second.
TEST_F(CliTest, FlashSelectorFollowsTheAdapterToItsNewName)
{
    namespace fs = std::filesystem;
    WriteBytes(Path("image.upk"), PackSampleFile({.Pages = 4}));
    TFakeSysfs sysfs;
    sysfs.AddUsbAdapter("ttyUSB0", "1-1.3", "A1");
    fs::create_directory(Path("dev"));
    TChildProcess silent({UPK_BIN, "simulate", "--pty", "--silent", "--expect", "image.upk", "--baud", "0"}, FDir,
                        Path("silent.stderr"));
    TChildProcess sim({UPK_BIN, "simulate", "--pty", "--start-on-open", "--expect", "image.upk", "--baud", "0"}, FDir,
                      Path("sim.stderr"));
    fs::create_symlink(silent.FirstLine(), Path("dev/ttyUSB0"));
    sysfs.SetDeviceNumbers("ttyUSB0", Path("dev/ttyUSB0"));
    const std::string second = sim.FirstLine();

    TChildProcess flash({UPK_BIN, "flash", "--yes", "--json", "--port", "serial=A1", "--sysfs", sysfs.Root(), "--dev",
                         Path("dev"), "--repeat", "--count", "1", "--timeout", "2", "--record", "runs.jsonl",
                         "image.upk"},
                        FDir, Path("flash.stderr"));
    ASSERT_TRUE(flash.WaitForOutput("\"event\":\"open\"")) << flash.Output();
    sysfs.RemoveTty("ttyUSB0");
    fs::remove(Path("dev/ttyUSB0"));
    sysfs.AddUsbAdapter("ttyUSB1", "1-1.3", "A1");
    fs::create_symlink(second, Path("dev/ttyUSB1"));
    sysfs.SetDeviceNumbers("ttyUSB1", second);

    EXPECT_EQ(flash.Wait(), 1) << "the first run timed out; " << ReadText(Path("flash.stderr"));
    EXPECT_EQ(sim.Wait(), 0) << ReadText(Path("sim.stderr"));
    std::istringstream lines(ReadText(Path("runs.jsonl")));
    std::vector<std::pair<std::string, std::string>> runs;
    for (std::string line; std::getline(lines, line);) {
        const auto record = nlohmann::json::parse(line);
        runs.emplace_back(record.value("port", ""), record.value("outcome", ""));
    }
    EXPECT_EQ(runs, (std::vector<std::pair<std::string, std::string>>{{Path("dev/ttyUSB0"), "timeout"},
                                                                      {Path("dev/ttyUSB1"), "done"}}));
}

// A series given as serial=A1 never flashes another adapter under A1's old name. While its first
// run waits on a silent instrument, ttyUSB0 comes to lead to another adapter's instrument, but the
// system still lists ttyUSB0 as A1 (its entry outlives the hang-up). The next run finds that the
// device behind the name is not the one listed, leaves it, and serves A1 when it is back as ttyUSB1.
TEST_F(CliTest, FlashSelectorNeverFlashesAnotherAdapterUnderItsOldName)
{
    namespace fs = std::filesystem;
    WriteBytes(Path("image.upk"), PackSampleFile({.Pages = 4}));
    fs::create_directory(Path("dev"));
    TFakeSysfs sysfs;
    sysfs.AddUsbAdapter("ttyUSB0", "1-1.3", "A1");
    TChildProcess silent({UPK_BIN, "simulate", "--pty", "--silent", "--expect", "image.upk", "--baud", "0"}, FDir,
                         Path("silent.stderr"));
    TChildProcess other({UPK_BIN, "simulate", "--pty", "--start-on-open", "--expect", "image.upk", "--baud", "0",
                         "--report", "other.json"},
                        FDir, Path("other.stderr"));
    TChildProcess back({UPK_BIN, "simulate", "--pty", "--start-on-open", "--expect", "image.upk", "--baud", "0"}, FDir,
                       Path("back.stderr"));
    fs::create_symlink(silent.FirstLine(), Path("dev/ttyUSB0"));
    sysfs.SetDeviceNumbers("ttyUSB0", Path("dev/ttyUSB0"));
    const std::string otherPty = other.FirstLine();
    const std::string otherNumbers = TFakeSysfs::DeviceNumbersOf(otherPty);  // it may end when left
    const std::string backPty = back.FirstLine();

    TChildProcess flash({UPK_BIN, "flash", "--yes", "--json", "--port", "serial=A1", "--sysfs", sysfs.Root(), "--dev",
                         Path("dev"), "--repeat", "--count", "1", "--timeout", "2", "--record", "runs.jsonl",
                         "image.upk"},
                        FDir, Path("flash.stderr"));
    ASSERT_TRUE(flash.WaitForOutput("\"event\":\"open\"")) << flash.Output();
    fs::remove(Path("dev/ttyUSB0"));
    fs::create_symlink(otherPty, Path("dev/ttyUSB0"));
    ASSERT_TRUE(flash.WaitForOutput("\"event\":\"port-failed\"")) << flash.Output();
    EXPECT_THAT(flash.Output(), HasSubstr("not the adapter serial=A1"));

    // The other adapter is listed under the name now, and A1 is back under another.
    sysfs.RemoveTty("ttyUSB0");
    sysfs.AddUsbAdapter("ttyUSB0", "1-1.4", "B2");
    sysfs.WriteDeviceNumbers("ttyUSB0", otherNumbers);
    sysfs.AddUsbAdapter("ttyUSB1", "1-1.3", "A1");
    fs::create_symlink(backPty, Path("dev/ttyUSB1"));
    sysfs.SetDeviceNumbers("ttyUSB1", backPty);

    EXPECT_EQ(flash.Wait(), 1) << "the first run timed out; " << ReadText(Path("flash.stderr"));
    EXPECT_EQ(back.Wait(), 0) << ReadText(Path("back.stderr"));
    std::vector<std::pair<std::string, std::string>> runs;
    std::istringstream lines(ReadText(Path("runs.jsonl")));
    for (std::string line; std::getline(lines, line);) {
        const auto record = nlohmann::json::parse(line);
        runs.emplace_back(record.value("port", ""), record.value("outcome", ""));
    }
    EXPECT_EQ(runs, (std::vector<std::pair<std::string, std::string>>{{Path("dev/ttyUSB0"), "timeout"},
                                                                      {Path("dev/ttyUSB1"), "done"}}));
    kill(other.Pid(), SIGTERM);
    other.Wait();
    EXPECT_EQ(nlohmann::json::parse(ReadText(Path("other.json"))).value("pages", -1), 0)
        << "the other adapter's instrument got no page";
}

// Between two runs of a series its adapter may be away: the series says so and waits, then
// serves the adapter when it is back (here as ttyUSB1), or ends on Ctrl-C without a record or an
// end for a run that never was. The first run meets a silent instrument and the adapter is pulled
// during it, so the second run finds it away.
TEST_F(CliTest, FlashSeriesWaitsForItsAdapterBetweenRuns)
{
    namespace fs = std::filesystem;
    WriteBytes(Path("image.upk"), PackSampleFile({.Pages = 4}));
    fs::create_directory(Path("dev"));
    for (const bool pluggedIn : {true, false}) {
        SCOPED_TRACE(pluggedIn ? "plugged in again" : "interrupted while away");
        const std::string tag = pluggedIn ? "back" : "away";
        TFakeSysfs sysfs;
        sysfs.AddUsbAdapter("ttyUSB0", "1-1.3", "A1");
        TChildProcess silent({UPK_BIN, "simulate", "--pty", "--silent", "--expect", "image.upk", "--baud", "0"}, FDir,
                             Path(tag + "-silent.stderr"));
        TChildProcess sim({UPK_BIN, "simulate", "--pty", "--start-on-open", "--expect", "image.upk", "--baud", "0"},
                          FDir, Path(tag + "-sim.stderr"));
        fs::create_symlink(silent.FirstLine(), Path("dev/ttyUSB0"));
        sysfs.SetDeviceNumbers("ttyUSB0", Path("dev/ttyUSB0"));
        const std::string second = sim.FirstLine();

        TChildProcess flash({UPK_BIN, "flash", "--yes", "--json", "--port", "serial=A1", "--sysfs", sysfs.Root(),
                             "--dev", Path("dev"), "--repeat", "--count", "1", "--timeout", "2", "--record",
                             tag + ".jsonl", "image.upk"},
                            FDir, Path(tag + "-flash.stderr"));
        ASSERT_TRUE(flash.WaitForOutput("\"event\":\"open\"")) << flash.Output();
        sysfs.RemoveTty("ttyUSB0");
        fs::remove(Path("dev/ttyUSB0"));
        ASSERT_TRUE(flash.WaitForOutput("\"topic\":\"port-absent\"")) << flash.Output();
        if (pluggedIn) {
            sysfs.AddUsbAdapter("ttyUSB1", "1-1.3", "A1");
            fs::create_symlink(second, Path("dev/ttyUSB1"));
            sysfs.SetDeviceNumbers("ttyUSB1", second);
        } else {
            kill(flash.Pid(), SIGINT);
        }

        EXPECT_EQ(flash.Wait(), 1) << "the first run timed out; " << ReadText(Path(tag + "-flash.stderr"));
        std::vector<std::pair<std::string, std::string>> runs;
        std::istringstream lines(ReadText(Path(tag + ".jsonl")));
        for (std::string line; std::getline(lines, line);) {
            const auto record = nlohmann::json::parse(line);
            runs.emplace_back(record.value("port", ""), record.value("outcome", ""));
        }
        std::vector<std::pair<std::string, std::string>> expected{{Path("dev/ttyUSB0"), "timeout"}};
        if (pluggedIn)
            expected.emplace_back(Path("dev/ttyUSB1"), "done");
        EXPECT_EQ(runs, expected);
        std::vector<std::string> ends;
        int totals = 0;
        std::istringstream events(flash.Output());
        for (std::string line; std::getline(events, line);) {
            const auto event = nlohmann::json::parse(line, nullptr, false);
            if (event.value("event", "") == "end")
                ends.push_back(event.value("outcome", ""));
            if (event.value("event", "") == "totals") {
                ++totals;
                EXPECT_EQ(event.value("done", -1), pluggedIn ? 1 : 0) << line;
            }
        }
        EXPECT_EQ(ends.size(), runs.size()) << flash.Output();
        EXPECT_EQ(totals, 1) << flash.Output();
        if (pluggedIn) {
            EXPECT_EQ(sim.Wait(), 0) << ReadText(Path(tag + "-sim.stderr"));
            fs::remove(Path("dev/ttyUSB1"));
        }
    }
}

// An argument error is answered with its reason and where help is, not with the whole help,
// which would scroll the reason away.
TEST_F(CliTest, BadArgumentsExitTwoWithTheReasonAndWhereHelpIs)
{
    WriteBytes(Path("image.bin"), Image(10));
    const std::string subcommands = "info, pack, ports, flash, simulate, report and records";
    const struct {
        std::vector<std::string> Args;
        std::string Reason;
    } cases[] = {
        {{}, "upk: a subcommand is required: " + subcommands + "\n"},
        {{"unpack"}, "upk: \"unpack\" is not a subcommand; the subcommands are " + subcommands + "\n"},
        {{"inf", "x"}, "upk: \"inf\" is not a subcommand; the subcommands are " + subcommands + "\n"},
        {{"--frobnicate"}, "upk: \"--frobnicate\" is not an option of upk; a subcommand comes first: " + subcommands + "\n"},
        {{"info", "--frobnicate", "a.upk"}, "upk info: The following argument was not expected: --frobnicate\n"},
        {{"info"}, "FILE is required"},
        {{"info", "a.upk", "b.upk"}, "b.upk"},
        {{"pack", "image.bin"}, "OUT is required"},
        {{"pack", "--page-size", "65536", "image.bin", "out.upk"}, "\"65536\" is above 65535"},
        {{"pack", "--page-size", "-1", "image.bin", "out.upk"}, "not a decimal number"},
        {{"pack", "--page-size", "0x100", "image.bin", "out.upk"}, "not a decimal number"},
        // A page is its 8-byte header and 2-byte words.
        {{"pack", "--page-size", "263", "image.bin", "out.upk"},
         "page size 263 is odd: a page is its 8-byte header and 2-byte words, so its size is 8 plus an even number "
         "(262 or 264)"},
        {{"pack", "--page-size", "9", "image.bin", "out.upk"}, "page size 9 is odd"},
        {{"pack", "--page-size", "8", "image.bin", "out.upk"},
         "page size 8 leaves no room for data after the 8-byte page header; the smallest is 10"},
        {{"pack", "--hw", "1.2", "image.bin", "out.upk"}, "not MAJOR.MINOR.REVISION"},
        {{"pack", "--hw", "256.0.0", "image.bin", "out.upk"}, "major \"256\" is above 255"},
        {{"pack", "--hw", "1.65536.0", "image.bin", "out.upk"}, "minor \"65536\" is above 65535"},
        {{"pack", "--hw", "1.2.256", "image.bin", "out.upk"}, "revision \"256\" is above 255"},
        {{"pack", "--hw-list", "1,,2", "image.bin", "out.upk"}, "\"\" is not a decimal number"},
        {{"pack", "--hw-list", "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21", "image.bin", "out.upk"},
         "21 revisions, at most 20"},
        {{"pack", "--sw", "1.2.3.16", "image.bin", "out.upk"}, "\"16\" is above 15"},
        {{"pack", "--sw", "1.2.3.4,1.2.3", "image.bin", "out.upk"}, "\"1.2.3\" is not A.B.C.D"},
        {{"pack", "--page-header", "01020304050607", "image.bin", "out.upk"}, "not exactly 16 hexadecimal digits"},
        {{"pack", "--page-header", "010203040506070g", "image.bin", "out.upk"}, "not exactly 16 hexadecimal digits"},
        {{"flash", "--port", "", "a.upk"}, "the port name is empty"},
        {{"flash", "--port", "p", "--open-timeout", "nan", "a.upk"}, "\"nan\" is not a number of seconds"},
        {{"flash", "--port", "p", "--open-timeout", "inf", "a.upk"}, "\"inf\" is not a number of seconds"},
        {{"flash", "--port", "p", "--open-timeout", "-1", "a.upk"}, "\"-1\" is not a number of seconds"},
        {{"flash", "--port", "p", "--timeout", "NaN", "a.upk"}, "\"NaN\" is not a number of seconds"},
        {{"flash", "--port", "p", "--timeout", "0", "a.upk"}, "\"0\" is not a number of seconds"},
        {{"flash", "--port", "p", "--timeout", "1e300", "a.upk"}, "\"1e300\" is not a number of seconds"},
        {{"flash", "--port", "p", "--timeout", "soon", "a.upk"}, "\"soon\" is not a number of seconds"},
        {{"flash", "a.upk"}, "a port is required"},
        {{"flash", "--port", "p", "--ports", "q,p", "a.upk"}, "p is named twice"},
        {{"flash", "--port", "p", "--count", "3", "a.upk"}, "--count requires --repeat"},
        {{"flash", "--port", "p", "--repeat", "--count", "0", "a.upk"}, "--count"},
        {{"flash", "--port", "p", "--port", "q", "--trace", "t.txt", "a.upk"}, "traces one port"},
        {{"flash", "--port", "p", "--record", "", "a.upk"}, "the record file's name is empty"},
        {{"flash", "--port", "p", "--trace", "", "a.upk"}, "the trace file's name is empty"},
        {{"flash", "--watch", "--port", "p", "a.upk"}, "leave out --port and --ports"},
        {{"flash", "--port", "p", "--match", "usb=0403:6001", "a.upk"}, "--match requires --watch"},
        {{"flash", "--watch", "--match", "ttyUSB0", "a.upk"}, "ttyUSB0: not a selector"},
        {{"flash", "--watch", "--repeat", "--count", "2", "a.upk"}, "cannot be combined with --count"},
        {{"flash", "--watch", "--trace", "t.txt", "a.upk"}, "cannot be combined with --trace"},
    };
    for (const auto& c : cases) {
        const TRun run = Upk(c.Args);
        const std::string name = c.Args.empty() ? "(none)" : c.Args.front() + " ... " + c.Args.back();
        EXPECT_EQ(run.ExitCode, 2) << name;
        EXPECT_THAT(run.Err, HasSubstr(c.Reason)) << name;
        const bool sub = !c.Args.empty() && std::set<std::string>{"info", "pack", "ports", "flash", "simulate"}.count(
                                                c.Args.front()) > 0;
        EXPECT_THAT(run.Err, ::testing::EndsWith(sub ? "\nRun 'upk " + c.Args.front() + " --help' for its options.\n"
                                                     : "\nRun 'upk --help' for what each does.\n"))
            << name;
        EXPECT_THAT(run.Err, Not(HasSubstr("Usage:"))) << name;
        EXPECT_THAT(run.Err, Not(HasSubstr("Options:"))) << name;
        EXPECT_LE(std::count(run.Err.begin(), run.Err.end(), '\n'), 2) << name << ":\n" << run.Err;
        EXPECT_EQ(run.Out, "") << name;
    }
    EXPECT_FALSE(std::filesystem::exists(Path("out.upk")));
}

TEST_F(CliTest, HelpOnEveryCommand)
{
    const struct {
        std::vector<std::string> Args;
        std::string Shows;     // something only this command's help holds
        std::string NotShown;  // something another command's help holds
    } cases[] = {
        {{"--help"}, "Subcommands:", "--page-header"},
        {{"info", "--help"}, "--json", "--page-header"},
        {{"pack", "--help"}, "--page-header", "--json"},
        {{"pack", "-h", "image.bin"}, "--page-size", "--json"},
        {{"--help"}, "4  flash --record: a run's record line could not be written", "--page-header"},
        {{"simulate", "--help"}, "SIGINT, SIGTERM and SIGHUP", "--page-header"},
        // As the README says it: the request is answered at its last byte.
        {{"flash", "--help"}, "--low-latency               Answer each request as soon as its last byte is",
         "--page-header"},
    };
    for (const auto& c : cases) {
        const TRun run = Upk(c.Args);
        EXPECT_EQ(run.ExitCode, 0) << c.Args.front();
        EXPECT_EQ(run.Out.rfind("Usage: upk ", 0), 0u) << "help opens with the usage line:\n" << run.Out;
        EXPECT_THAT(run.Out, HasSubstr(c.Shows));
        EXPECT_THAT(run.Out, Not(HasSubstr(c.NotShown)));
        EXPECT_THAT(run.Out, HasSubstr("Exit codes:"));
    }
}

// Help fits an 80-column terminal: the overview and every subcommand's, whatever it lists.
TEST_F(CliTest, HelpLinesFitEightyColumns)
{
    std::vector<std::vector<std::string>> helps{{"--help"}};
    std::istringstream overview(Upk({"--help"}).Out);
    bool listed = false;
    for (std::string line; std::getline(overview, line);) {
        if (listed && line.rfind("  ", 0) == 0 && line[2] != ' ')
            helps.push_back({line.substr(2, line.find(' ', 2) - 2), "--help"});
        listed = listed ? !line.empty() : line == "Subcommands:";
    }
    ASSERT_EQ(helps.size(), 8u) << "the overview lists the seven subcommands";
    for (const std::vector<std::string>& args : helps) {
        const TRun run = Upk(args);
        ASSERT_EQ(run.ExitCode, 0) << args.front();
        std::istringstream lines(run.Out);
        for (std::string line; std::getline(lines, line);) {
            const auto columns = std::count_if(line.begin(), line.end(), [](char c) { return (c & 0xC0) != 0x80; });
            EXPECT_LE(columns, 80) << args.front() << ":\n" << line;
        }
    }
}

// The version is the project's, for the command and for the simulator alike.
TEST_F(CliTest, VersionIsTheProjects)
{
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--version"}, std::vector<std::string>{"simulate", "--version"}}) {
        const TRun run = Upk(args);
        EXPECT_EQ(run.ExitCode, 0) << args.front();
        EXPECT_EQ(run.Out, std::string("upk ") + kProjectVersion + "\n") << args.front();
        EXPECT_EQ(run.Err, "");
    }
}

// `upk flash` as parsing `args` leaves it: the options and every option's declaration.
struct TParsedFlash {
    CLI::App App;
    std::shared_ptr<TFlashOptions> Options = std::make_shared<TFlashOptions>();
    std::vector<TFlashOption> Declared;
};

std::unique_ptr<TParsedFlash> ParseFlash(std::vector<std::string> args)
{
    auto parsed = std::make_unique<TParsedFlash>();
    parsed->Declared = AddFlashOptions(parsed->App, parsed->Options, {});
    std::reverse(args.begin(), args.end());
    parsed->App.parse(args);
    return parsed;
}

bool PassedOn(const TFlashOption& option)
{
    return option.Forward == TChildForward::AsGiven || option.Forward == TChildForward::AsPath;
}

const std::string kChildFile = "/work/image.upk";

// Every option declared to pass on, given to a two-port run, reaches each child as it was given (a
// path made absolute): what the child parses is what the parent parsed. Nothing is listed here, so
// an option declared later is given and checked too.
TEST(FlashChildrenTest, EveryOptionDeclaredToPassOnReachesEachChild)
{
    const std::unique_ptr<TParsedFlash> declaration = ParseFlash({"flash", "--port", "p", "x.upk"});
    std::vector<std::string> args{"flash", "--port", "ttyA", "--port", "ttyB", "--low-latency=false"};
    std::map<std::string, std::vector<std::string>> expected;  // what each child's option holds
    int value = 0;
    for (const TFlashOption& option : declaration->Declared) {
        if (!PassedOn(option) || option.Option->get_name() == "--low-latency")
            continue;
        const std::string name = option.Option->get_name();
        if (option.Option->get_expected_max() == 0) {
            args.push_back(name);
            expected[name] = {"true"};
            continue;
        }
        // A number, different for each option, is a value every option takes.
        const std::string text = std::to_string(++value);
        args.insert(args.end(), {name, text});
        expected[name] = {option.Forward == TChildForward::AsPath ? std::filesystem::absolute(text).string() : text};
    }
    ASSERT_TRUE(expected.count("--timeout") > 0 && expected.count("--record") > 0) << "declared to pass on";
    args.push_back("image.upk");
    const std::unique_ptr<TParsedFlash> parent = ParseFlash(args);

    for (const std::string port : {"ttyA", "ttyB"}) {
        SCOPED_TRACE(port);
        const std::vector<std::string> childArgs = ChildArguments(*parent->Options, kChildFile, port, {}, 4242);
        const std::unique_ptr<TParsedFlash> child = ParseFlash(childArgs);
        for (const TFlashOption& option : child->Declared) {
            const std::string name = option.Option->get_name();
            if (PassedOn(option) && name != "--low-latency") {
                EXPECT_EQ(option.Option->results(), expected.at(name))
                    << name << " in " << ::testing::PrintToString(childArgs);
            }
        }
        // Given but off: the child is not told to switch it on.
        EXPECT_FALSE(child->Options->LowLatency);
        EXPECT_EQ(child->Options->Ports, std::vector<std::string>{port});
        EXPECT_EQ(child->Options->File, kChildFile);
    }
}

// What a child gets of its own: its port, JSON, no question, the parent's id, the checked file, on
// a station its adapter's identity, the series and no limit on its first instrument; and nothing of
// what the parent keeps.
TEST(FlashChildrenTest, AChildGetsItsOwnValuesAndNothingTheParentKeeps)
{
    TPortIdentity identity;
    identity.VendorId = "0403";
    identity.ProductId = "6001";
    identity.Serial = "A1";
    identity.Location = "1-1.3";
    const struct {
        const char* Name;
        std::vector<std::string> Args;
        bool Station;
    } cases[] = {
        {"SeveralPorts", {"flash", "--port", "ttyA", "--ports", "ttyB,ttyC", "--quiet", "image.upk"}, false},
        {"Station", {"flash", "--watch", "--match", "usb=0403:6001", "--quiet", "--json", "image.upk"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::unique_ptr<TParsedFlash> parent = ParseFlash(c.Args);
        const std::vector<std::string> childArgs =
            ChildArguments(*parent->Options, kChildFile, "/dev/ttyUSB0", c.Station ? identity : TPortIdentity{}, 4242);
        const std::unique_ptr<TParsedFlash> child = ParseFlash(childArgs);
        const TFlashOptions& got = *child->Options;
        EXPECT_EQ(got.Ports, std::vector<std::string>{"/dev/ttyUSB0"});
        EXPECT_TRUE(got.Json);
        EXPECT_TRUE(got.Yes);
        EXPECT_EQ(got.ParentPid, 4242u);
        EXPECT_EQ(got.File, kChildFile);
        EXPECT_EQ(got.Repeat, c.Station);
        EXPECT_EQ(got.WaitForInstrument, c.Station);
        EXPECT_EQ(got.Identity.VendorId, c.Station ? "0403" : "");
        EXPECT_EQ(got.Identity.Serial, c.Station ? "A1" : "");
        EXPECT_EQ(got.Identity.Location, c.Station ? "1-1.3" : "");
        for (const TFlashOption& option : child->Declared) {
            if (option.Forward == TChildForward::Parent) {
                EXPECT_EQ(option.Option->count(), 0u) << option.Option->get_name();
            }
            // A station's child with every identity field known gets every value of its own.
            if (option.Forward == TChildForward::PerChild && c.Station) {
                EXPECT_GT(option.Option->count(), 0u) << option.Option->get_name();
            }
        }
    }
}

}  // namespace

namespace {

// A bound USB serial device in a sysfs tree of its own, plus virtual ports from a settings file,
// listed in the order of their names without regard to case.
TEST_F(CliTest, PortsListsTheSystemsAndTheSettingsPortsInNameOrder)
{
    namespace fs = std::filesystem;
    const fs::path sysfs = Path("sys");
    const fs::path device = sysfs / "devices" / "usb1" / "1-1:1.0";
    fs::create_directories(device / "tty" / "ttyUSB0");
    fs::create_directories(sysfs / "bus" / "usb-serial" / "drivers" / "ftdi_sio");
    fs::create_directory_symlink(device, device / "tty" / "ttyUSB0" / "device");
    fs::create_directory_symlink(sysfs / "bus" / "usb-serial" / "drivers" / "ftdi_sio", device / "driver");
    fs::create_directories(sysfs / "class" / "tty");
    fs::create_directory_symlink(device / "tty" / "ttyUSB0", sysfs / "class" / "tty" / "ttyUSB0");
    fs::create_directories(sysfs / "devices" / "virtual" / "tty" / "tty0");  // no driver: not a port
    fs::create_directory_symlink(sysfs / "devices" / "virtual" / "tty" / "tty0", sysfs / "class" / "tty" / "tty0");
    std::ofstream(Path("ports.ini")) << "[SerialComm]\r\nsim=/tmp/upk-sim\r\nAlpha=/dev/pts/7\r\n";

    const TRun text = Upk({"ports", "--sysfs", sysfs.string(), "--settings", "ports.ini"});
    EXPECT_EQ(text.ExitCode, 0) << text.Err;
    // What the system knows of a device follows its port; settings ports have nothing to add.
    EXPECT_EQ(text.Out, "Alpha\t/dev/pts/7\nsim\t/tmp/upk-sim\nttyUSB0\t/dev/ttyUSB0\tdriver=ftdi_sio\n");

    const TRun json = Upk({"ports", "--json", "--sysfs", sysfs.string(), "--settings", "ports.ini"});
    ASSERT_EQ(json.ExitCode, 0) << json.Err;
    const auto list = nlohmann::json::parse(json.Out);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["name"], "Alpha");
    EXPECT_EQ(list[2]["port"], "/dev/ttyUSB0");
    EXPECT_EQ(list[2]["driver"], "ftdi_sio");
    EXPECT_TRUE(list[2]["serial"].is_null());
    EXPECT_TRUE(list[0]["driver"].is_null());

    // No ports in either: an empty list, not an error.
    std::ofstream(Path("empty.ini")) << "";
    const TRun none = Upk({"ports", "--sysfs", Path("nothing"), "--settings", "empty.ini"});
    EXPECT_EQ(none.ExitCode, 0) << none.Err;
    EXPECT_EQ(none.Out, "");

    // A settings file named but not there is a mistake to point out, not a list without its ports.
    const TRun missing = Upk({"ports", "--sysfs", sysfs.string(), "--settings", "missing.ini"});
    EXPECT_EQ(missing.ExitCode, 2);
    EXPECT_EQ(missing.Err, "upk ports: missing.ini: No such file or directory\n");
    EXPECT_EQ(missing.Out, "");
}

}  // namespace

namespace {

// Control characters of a hand-edited settings file reach the terminal escaped, and the JSON
// list stays valid JSON holding the names as written; half-written lines are no ports.
TEST_F(CliTest, PortsEscapeControlCharactersAndSkipEmptyEntries)
{
    std::ofstream(Path("ports.ini")) << "[SerialComm]\r\nred\x1b[31mport=/tmp/a\x07z\r\n"
                                        "c1\xC2\x9B" "2J=/tmp/b\r\nno\xC3\xA9l=/tmp/c\r\n=/tmp/d\r\nnothing=\r\n";

    const TRun text = Upk({"ports", "--sysfs", Path("nothing"), "--settings", "ports.ini"});
    EXPECT_EQ(text.ExitCode, 0) << text.Err;
    EXPECT_EQ(text.Out, "c1\\xC2\\x9B2J\t/tmp/b\nno\xC3\xA9l\t/tmp/c\nred\\x1B[31mport\t/tmp/a\\x07z\n");

    const TRun json = Upk({"ports", "--json", "--sysfs", Path("nothing"), "--settings", "ports.ini"});
    ASSERT_EQ(json.ExitCode, 0) << json.Err;
    EXPECT_EQ(json.Out.find('\x1b'), std::string::npos);
    const auto list = nlohmann::json::parse(json.Out);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[2]["name"], "red\x1b[31mport");
    EXPECT_EQ(list[2]["port"], "/tmp/a\x07z");
}

}  // namespace
