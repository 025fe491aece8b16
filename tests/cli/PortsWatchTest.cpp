// `upk ports --watch` as a program: a scratch device folder whose ports the test plugs in
// and pulls (links to pseudo-terminals), identities from a sysfs tree of its own.
#include "serial/PtyHarness.h"
#include "support/ChildProcess.h"
#include "support/FakeSysfs.h"
#include "support/Files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using serialtest::TPty;

class PortsWatchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FTemp.emplace("upk-watch");
        fs::create_directory(Dev());
    }
    void TearDown() override { FTemp.reset(); }

    fs::path Dir() const { return FTemp->Path(); }
    fs::path Dev() const { return Dir() / "dev"; }

    std::unique_ptr<TNamedChildProcess> Watch(std::vector<std::string> extra = {})
    {
        std::vector<std::string> args{"ports", "--watch", "--json", "--dev", Dev().string(), "--sysfs", FSysfs.Root()};
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<TNamedChildProcess>(UPK_BIN, args, Dir(), "watch");
    }

    // The events printed so far: event name, port name, serial number.
    static std::vector<std::string> Events(const std::string& output)
    {
        std::vector<std::string> events;
        std::istringstream lines(output);
        for (std::string line; std::getline(lines, line);) {
            const auto event = nlohmann::json::parse(line, nullptr, false);
            if (event.is_discarded()) {
                events.push_back("not JSON: " + line);
                continue;
            }
            std::string text = event.value("event", "?");
            if (event.contains("name"))
                text += " " + event["name"].get<std::string>() + " " +
                        (event["serial"].is_null() ? "-" : event["serial"].get<std::string>()) + " " +
                        (event["location"].is_null() ? "-" : event["location"].get<std::string>());
            events.push_back(text);
        }
        return events;
    }

    std::optional<TTempDir> FTemp;
    TFakeSysfs FSysfs;
};

// Ports come and go in the order the test plugs them; one pulled after its tty left sysfs
// is still named with what it was. Files that are no serial device names pass unseen.
TEST_F(PortsWatchTest, ReportsPortsComingAndGoingWithTheirIdentityUntilInterrupted)
{
    TPty first;
    TPty second;
    FSysfs.AddUsbAdapter("ttyUSB0", "1-1.3", "A1");
    FSysfs.AddUsbAdapter("ttyACM0", "1-2", "C3", "2341", "0043");
    fs::create_symlink(first.SlavePath(), Dev() / "ttyACM0");
    fs::create_symlink(first.SlavePath(), Dev() / "tty5");  // no USB serial name, not in sysfs

    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
        auto watch = Watch();
        ASSERT_TRUE(watch->WaitForOutput("\"event\":\"present\"")) << watch->Output() << watch->Err();

        fs::create_symlink(second.SlavePath(), Dev() / "ttyUSB0");
        ASSERT_TRUE(watch->WaitForOutput("\"event\":\"appeared\"")) << watch->Output() << watch->Err();
        std::ofstream(Dev() / "ttyUSB0.lock") << "not a port\n";
        FSysfs.RemoveTty("ttyUSB0");
        fs::remove(Dev() / "ttyUSB0");
        fs::rename(Dev() / "ttyACM0", Dev() / "ttyACM1");  // a rename is one going and one coming
        ASSERT_TRUE(watch->WaitForOutput("\"name\":\"ttyACM1\"")) << watch->Output() << watch->Err();

        ASSERT_EQ(kill(watch->Pid(), signal), 0);
        EXPECT_EQ(watch->Wait(10s), 0) << watch->Err();
        EXPECT_EQ(Events(watch->Output()), (std::vector<std::string>{"watching", "present ttyACM0 C3 1-2",
                                                                     "appeared ttyUSB0 A1 1-1.3",
                                                                     "disappeared ttyUSB0 A1 1-1.3",
                                                                     "disappeared ttyACM0 C3 1-2",
                                                                     "appeared ttyACM1 - -"}));
        EXPECT_EQ(watch->Err(), "");

        // Back as they were for the next signal.
        fs::rename(Dev() / "ttyACM1", Dev() / "ttyACM0");
        fs::remove(Dev() / "ttyUSB0.lock");
        FSysfs.AddUsbAdapter("ttyUSB0", "1-1.3", "A1");
    }
}

// Without --json one line per event: the event, then the port as the list shows it.
TEST_F(PortsWatchTest, PlainLinesAndAMissingFolder)
{
    TPty pty;
    FSysfs.AddUsbAdapter("ttyUSB0", "1-1.3", "A1");
    auto watch = std::make_unique<TNamedChildProcess>(
        UPK_BIN, std::vector<std::string>{"ports", "--watch", "--dev", Dev().string(), "--sysfs", FSysfs.Root()},
        Dir(), "plain");
    ASSERT_TRUE(watch->WaitForOutput("watching\t" + Dev().string() + "\n")) << watch->Output() << watch->Err();
    fs::create_symlink(pty.SlavePath(), Dev() / "ttyUSB0");
    const std::string line = "appeared\tttyUSB0\t" + (Dev() / "ttyUSB0").string() +
                             "\tusb=0403:6001 serial=A1 location=1-1.3 driver=ftdi_sio\n";
    ASSERT_TRUE(watch->WaitForOutput(line)) << watch->Output() << watch->Err();
    ASSERT_EQ(kill(watch->Pid(), SIGINT), 0);
    EXPECT_EQ(watch->Wait(10s), 0);

    auto missing = std::make_unique<TNamedChildProcess>(
        UPK_BIN, std::vector<std::string>{"ports", "--watch", "--dev", (Dir() / "none").string()}, Dir(), "missing");
    EXPECT_EQ(missing->Wait(10s), 2);
    EXPECT_EQ(missing->Err(), "upk ports: " + (Dir() / "none").string() + ": No such file or directory\n");
}

}  // namespace
