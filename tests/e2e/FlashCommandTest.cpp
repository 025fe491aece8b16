// End to end through the programs: `upk simulate` on its pty and `upk flash` against it.
#include "updatefile/UpdateFile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// One child program, its standard output through a pipe and its errors in a file.
class TChild {
public:
    TChild(std::vector<std::string> args, const fs::path& dir, const std::string& name)
        : FErrPath(dir / (name + ".stderr"))
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return;
        }
        args.insert(args.begin(), UPK_BIN);
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        FPid = fork();
        if (FPid == 0) {
            const int err = open(FErrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int in = open("/dev/null", O_RDONLY);
            if (err < 0 || in < 0 || dup2(fds[1], 1) < 0 || dup2(err, 2) < 0 || dup2(in, 0) < 0 ||
                chdir(dir.c_str()) != 0)
                _exit(126);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(fds[1]);
        FOut = fds[0];
        if (FPid < 0)
            ADD_FAILURE() << "fork: " << std::strerror(errno);
    }

    ~TChild()
    {
        if (FPid > 0) {
            kill(FPid, SIGKILL);
            waitpid(FPid, nullptr, 0);
        }
        if (FOut >= 0)
            close(FOut);
    }

    // The first line of standard output, waiting at most 20 s.
    std::string FirstLine()
    {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{FOut, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0)
                continue;
            char c;
            if (read(FOut, &c, 1) != 1)
                break;
            if (c == '\n')
                return line;
            line += c;
        }
        ADD_FAILURE() << "no first line; so far \"" << line << "\"";
        return line;
    }

    // The rest of standard output and the exit code; the child gets at most 60 s.
    int Wait(std::string* out = nullptr)
    {
        std::string text;
        char buffer[4096];
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        for (;;) {
            pollfd p{FOut, POLLIN, 0};
            if (poll(&p, 1, 200) > 0) {
                const ssize_t n = read(FOut, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                text.append(buffer, static_cast<std::size_t>(n));
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the program did not end";
                kill(FPid, SIGKILL);
                break;
            }
        }
        int status = 0;
        waitpid(FPid, &status, 0);
        FPid = -1;
        if (out)
            *out = text;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string Err() const { return Slurp(FErrPath); }

private:
    fs::path FErrPath;
    pid_t FPid = -1;
    int FOut = -1;
};

class FlashCommandTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "upk-flash-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        FDir = pattern;
        TPackOptions pack;
        pack.PageSize = 40;
        pack.HwMajor = 2;
        pack.HwMinor = 105;
        pack.HwRevision = 3;
        pack.SwList = {0x1203};
        TBytes image(16 * 32);
        for (std::size_t i = 0; i < image.size(); ++i)
            image[i] = static_cast<std::uint8_t>(i ^ 0x5A);
        const TBytes bytes = PackUpdateFile(image, pack);
        std::ofstream(Path("image.upk"), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(FDir, ignored);
    }

    std::string Path(const std::string& name) const { return (FDir / name).string(); }

    std::unique_ptr<TChild> Simulator(std::vector<std::string> extra)
    {
        std::vector<std::string> args{"simulate",  "--pty",   "--start-on-open", "--expect", "image.upk",
                                      "--baud",    "0",       "--answer-timeout", "500",     "--report",
                                      "report.json"};
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<TChild>(args, FDir, "simulate");
    }

    std::unique_ptr<TChild> Flash(const std::string& port, std::vector<std::string> extra = {})
    {
        std::vector<std::string> args{"flash", "--port", port, "--yes"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("image.upk");
        return std::make_unique<TChild>(args, FDir, "flash");
    }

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
    const std::string trace = Slurp(FDir / "trace.txt");
    EXPECT_NE(trace.find("request page 0 flags 0"), std::string::npos) << trace;
    EXPECT_NE(trace.find("page frame 15"), std::string::npos);
    EXPECT_NE(trace.find("progress 15"), std::string::npos);
}

TEST_F(FlashCommandTest, DefectiveInstrumentExitsOne)
{
    auto sim = Simulator({"--defective-at", "3"});
    auto flash = Flash(sim->FirstLine());
    std::string out;
    EXPECT_EQ(flash->Wait(&out), 1) << out;
    EXPECT_NE(flash->Err().find("The device is defective."), std::string::npos) << flash->Err();
    EXPECT_NE(out.find("Program loading into device is made not completely!"), std::string::npos) << out;
    sim->Wait();
}

TEST_F(FlashCommandTest, IncompatibleHardwareWithoutATerminalIsAnsweredNo)
{
    auto sim = Simulator({"--hw", "2.105.9"});
    auto flash = Flash(sim->FirstLine());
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
    auto flash = Flash(sim->FirstLine(), {"--timeout", "1"});
    EXPECT_EQ(flash->Wait(), 1);
    EXPECT_NE(flash->Err().find("no valid frame"), std::string::npos) << flash->Err();
}

TEST_F(FlashCommandTest, BadFileExitsTwo)
{
    std::ofstream(Path("bad.upk")) << "BOOT_FILE but too short";
    TChild flash({"flash", "--port", "/dev/null", "--yes", "bad.upk"}, FDir, "flash");
    EXPECT_EQ(flash.Wait(), 2);
    EXPECT_NE(flash.Err().find("Bad file format."), std::string::npos) << flash.Err();
}

TEST_F(FlashCommandTest, MissingPortExitsThreeWithItsReason)
{
    auto flash = Flash(Path("no-such-port"), {"--open-timeout", "1"});
    EXPECT_EQ(flash->Wait(), 3);
    EXPECT_NE(flash->Err().find("no-such-port: No such file or directory"), std::string::npos) << flash->Err();
}

}  // namespace
