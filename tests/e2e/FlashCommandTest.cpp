// End to end through the programs: `upk simulate` on its pty and `upk flash` against it.
#include "support/ChildProcess.h"
#include "updatefile/UpdateFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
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

// One upk run, its errors in <name>.stderr.
class TChild : public TChildProcess {
public:
    TChild(std::vector<std::string> args, const fs::path& dir, const std::string& name)
        : TChildProcess(WithProgram(std::move(args)), dir, dir / (name + ".stderr")), FErrPath(dir / (name + ".stderr"))
    {
    }

    int Wait(std::string* out = nullptr)
    {
        const int code = TChildProcess::Wait();
        if (out)
            *out = Output();
        return code;
    }

    std::string Err() const { return Slurp(FErrPath); }

private:
    static std::vector<std::string> WithProgram(std::vector<std::string> args)
    {
        args.insert(args.begin(), UPK_BIN);
        return args;
    }

    fs::path FErrPath;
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
