#include "platform/PortRegistry.h"
#include "support/Files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

inline bool operator==(const TPortEntry& a, const TPortEntry& b)
{
    return a.Name == b.Name && a.Port == b.Port;
}

inline void PrintTo(const TPortEntry& e, std::ostream* os)
{
    *os << "{" << e.Name << ", " << e.Port << "}";
}

namespace {

// A sysfs tree in a temporary folder, laid out as the kernel does: class/tty
// entries link into devices/, and a bound device links to its driver.
class TFakeSysfs {
public:
    TFakeSysfs() { fs::create_directories(FRoot / "class" / "tty"); }
    TFakeSysfs(const TFakeSysfs&) = delete;
    TFakeSysfs& operator=(const TFakeSysfs&) = delete;

    std::string Root() const { return FRoot.string(); }

    // A tty under devices/<devicePath>; `driver` empty leaves the device unbound.
    void AddTty(const std::string& name, const std::string& devicePath, const std::string& driver,
                const char* type = nullptr)
    {
        const fs::path device = FRoot / "devices" / devicePath;
        const fs::path tty = device / "tty" / name;
        fs::create_directories(tty);
        fs::create_directory_symlink(device, tty / "device");
        if (!driver.empty() && !fs::exists(device / "driver")) {
            fs::create_directories(FRoot / "bus" / driver);
            fs::create_directory_symlink(FRoot / "bus" / driver, device / "driver");
        }
        if (type)
            std::ofstream(tty / "type") << type << "\n";
        fs::create_directory_symlink(tty, FRoot / "class" / "tty" / name);
    }

    void AddVirtualTty(const std::string& name)
    {
        const fs::path tty = FRoot / "devices" / "virtual" / "tty" / name;
        fs::create_directories(tty);
        fs::create_directory_symlink(tty, FRoot / "class" / "tty" / name);
    }

private:
    TTempDir FTemp{"upk-sysfs"};
    const fs::path& FRoot = FTemp.Path();
};

TEST(PortRegistry, ListsOnlySerialDevicesThatExist)
{
    TFakeSysfs sysfs;
    sysfs.AddTty("ttyS0", "platform/serial8250", "platform/drivers/serial8250", "4");
    sysfs.AddTty("ttyS1", "platform/serial8250", "platform/drivers/serial8250", "0");
    // The same check through the device's place when its own driver has another name.
    sysfs.AddTty("ttyS2", "platform/serial8250/serial8250:0/serial8250:0.2", "serial-base/drivers/port", "0");
    sysfs.AddTty("ttyS3", "platform/serial8250/serial8250:0/serial8250:0.3", "serial-base/drivers/port", "4");
    sysfs.AddTty("ttyS4", "platform/serial8250/serial8250:0/serial8250:0.4", "serial-base/drivers/port");
    sysfs.AddTty("ttyUSB0", "pci0000:00/usb1/1-1/1-1:1.0/ttyUSB0", "usb-serial/drivers/ftdi_sio");
    sysfs.AddTty("ttyACM0", "pci0000:00/usb1/1-2/1-2:1.0", "");
    sysfs.AddVirtualTty("tty0");

    EXPECT_THAT(ReadSerialPorts(sysfs.Root()),
                ElementsAre(TPortEntry{"ttyS0", "/dev/ttyS0"}, TPortEntry{"ttyS3", "/dev/ttyS3"},
                            TPortEntry{"ttyS4", "/dev/ttyS4"}, TPortEntry{"ttyUSB0", "/dev/ttyUSB0"}));
}

TEST(PortRegistry, ExtraEntriesFollowTheSystemsOwn)
{
    TFakeSysfs sysfs;
    sysfs.AddTty("ttyUSB0", "usb/ttyUSB0", "usb-serial/drivers/ftdi_sio");
    const std::vector<TPortEntry> extra = {{"Sim", "/tmp/sim-port"}, {"A", "/dev/pts/7"}};
    EXPECT_THAT(ReadSerialPorts(sysfs.Root(), extra),
                ElementsAre(TPortEntry{"ttyUSB0", "/dev/ttyUSB0"}, extra[0], extra[1]));
}

TEST(PortRegistry, MissingTreeGivesOnlyTheExtraEntries)
{
    EXPECT_THAT(ReadSerialPorts("/nonexistent/upk-sysfs"), IsEmpty());
    EXPECT_THAT(ReadSerialPorts("/nonexistent/upk-sysfs", {{"X", "/dev/x"}}), ElementsAre(TPortEntry{"X", "/dev/x"}));
}

TEST(PortRegistry, FillPortListOrdersByValueName)
{
    struct TCase {
        const char* Label;
        std::vector<TPortEntry> Values;
        std::vector<std::string> Expected;
    } cases[] = {
        {"data does not decide", {{"B", "COM1"}, {"A", "COM7"}}, {"COM7", "COM1"}},
        {"string order, not numeric", {{"Serial2", "P2"}, {"Serial10", "P10"}}, {"P10", "P2"}},
        {"letter case ignored", {{"b", "p-b"}, {"C", "p-C"}, {"a", "p-a"}, {"B0", "p-B0"}}, {"p-a", "p-b", "p-B0", "p-C"}},
        {"names equal but for case keep their order", {{"x", "first"}, {"X", "second"}, {"x", "third"}}, {"first", "second", "third"}},
        {"prefix first", {{"ttyS10", "s10"}, {"ttyS1", "s1"}, {"tty", "t"}}, {"t", "s1", "s10"}},
        {"empty data gives an empty entry", {{"Z", "COM3"}, {"Y", ""}}, {"", "COM3"}},
        {"nothing listed", {}, {}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Label);
        EXPECT_EQ(FillPortList(c.Values), c.Expected);
    }
}

TEST(PortRegistry, ExtraEntriesMergeIntoTheOrder)
{
    TFakeSysfs sysfs;
    sysfs.AddTty("ttyUSB0", "usb/ttyUSB0", "usb-serial/drivers/ftdi_sio");
    sysfs.AddTty("ttyS0", "platform/serial8250", "platform/drivers/serial8250", "4");
    const auto ports = ReadSerialPorts(sysfs.Root(), {{"Simulator", "/tmp/sim"}, {"TTYS5", "/dev/pts/3"}});
    EXPECT_EQ(FillPortList(ports), (std::vector<std::string>{"/tmp/sim", "/dev/ttyS0", "/dev/pts/3", "/dev/ttyUSB0"}));
}

// A hand-written line without "=", or with nothing on one side of it, names no port;
// the other sections give none either.
TEST(PortRegistry, SettingsPortsAreTheKeysOfTheSerialCommSection)
{
    const TTempDir dir("ports");
    const std::string path = dir / "settings.ini";
    std::ofstream(path) << "[Common]\r\nsim=/tmp/not-a-port\r\n"
                           "[SerialComm]\r\nsim=/tmp/upk-sim\r\n/dev/ttyX\r\n=/dev/pts/9\r\nempty=\r\n"
                           "Alpha=/dev/pts/7\r\n";
    EXPECT_THAT(SettingsPorts(path), ElementsAre(TPortEntry{"sim", "/tmp/upk-sim"}, TPortEntry{"Alpha", "/dev/pts/7"}));
    EXPECT_THAT(SettingsPorts(dir / "missing.ini"), IsEmpty());
}

}  // namespace
