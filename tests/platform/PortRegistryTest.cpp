#include "platform/PortRegistry.h"
#include "support/FakeSysfs.h"
#include "support/Files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <sys/stat.h>
#include <unistd.h>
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

// What the list tells of each device: a USB adapter behind a hub (the hub is a USB device too,
// and the port's own is the nearest), a CDC ACM device without a manufacturer, a UART on the
// main board, and a port of the settings file, which has nothing to tell.
TEST(PortRegistry, ListsWhatTheSystemKnowsOfEachDevice)
{
    TFakeSysfs sysfs;
    const std::string hub = "pci0000:00/0000:00:14.0/usb1/1-1";
    sysfs.SetAttributes(hub, {{"idVendor", "05e3"}, {"idProduct", "0610"}, {"product", "USB2.0 Hub"}});
    sysfs.SetAttributes(hub + "/1-1.3", {{"idVendor", "0403"},
                                         {"idProduct", "6001"},
                                         {"manufacturer", "FTDI"},
                                         {"product", "FT232R USB UART"},
                                         {"serial", "A1B2C3"}});
    sysfs.AddTty("ttyUSB0", hub + "/1-1.3/1-1.3:1.0/ttyUSB0", "usb-serial/drivers/ftdi_sio");
    sysfs.Bind(hub + "/1-1.3/1-1.3:1.0", "usb/drivers/ftdi_sio");
    sysfs.SetAttributes("pci0000:00/0000:00:14.0/usb1/1-2", {{"idVendor", "2341"}, {"idProduct", "0043"},
                                                             {"serial", "85736323838351F0B1A1"}});
    sysfs.AddTty("ttyACM0", "pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0", "usb/drivers/cdc_acm");
    // The serial core's drivers sit between the tty and the UART's own driver.
    sysfs.AddTty("ttyS0", "platform/serial8250/serial8250:0/serial8250:0.0", "serial-base/drivers/port", "4");
    sysfs.Bind("platform/serial8250/serial8250:0", "serial-base/drivers/ctrl");
    sysfs.Bind("platform/serial8250", "platform/drivers/serial8250");

    const auto ports = ReadSerialPorts(sysfs.Root(), {{"sim", "/tmp/upk-sim"}});
    ASSERT_THAT(ports, ElementsAre(TPortEntry{"ttyACM0", "/dev/ttyACM0"}, TPortEntry{"ttyS0", "/dev/ttyS0"},
                                   TPortEntry{"ttyUSB0", "/dev/ttyUSB0"}, TPortEntry{"sim", "/tmp/upk-sim"}));
    const TPortIdentity acm{"2341", "0043", "", "", "85736323838351F0B1A1", "1-2", "cdc_acm"};
    const TPortIdentity uart{"", "", "", "", "", "", "serial8250"};
    const TPortIdentity adapter{"0403", "6001", "FTDI", "FT232R USB UART", "A1B2C3", "1-1.3", "ftdi_sio"};
    EXPECT_EQ(ports[0].Identity, acm);
    EXPECT_EQ(ports[1].Identity, uart);
    EXPECT_EQ(ports[2].Identity, adapter);
    EXPECT_TRUE(ports[3].Identity.Empty());
    EXPECT_EQ(IdentityText(adapter),
              "usb=0403:6001 serial=A1B2C3 location=1-1.3 driver=ftdi_sio manufacturer=FTDI product=FT232R USB UART");
    EXPECT_EQ(IdentityText(uart), "driver=serial8250");

    // The same devices under another device folder; a tty that is gone has no identity.
    EXPECT_EQ(ReadDevicePorts(sysfs.Root(), "/tmp/dev").back().Port, "/tmp/dev/ttyUSB0");
    EXPECT_TRUE(ReadTtyIdentity(sysfs.Root(), "ttyUSB9").Empty());
}

// A FIFO or an outsized file among a device's attributes is no attribute the kernel makes: the
// list comes back at once without it (a FIFO's open would wait for a writer for ever), and no
// attribute is taken beyond a page.
TEST(PortRegistry, AttributesThatAreNoFilesOrTooLongDoNotHoldTheListUp)
{
    TFakeSysfs sysfs;
    sysfs.AddUsbAdapter("ttyUSB0", "1-1.3", std::string(200000, 'S'));
    const fs::path usb = fs::path(sysfs.Root()) / "devices/pci0000:00/0000:00:14.0/usb1/1-1.3";
    ASSERT_EQ(mkfifo((usb / "manufacturer").c_str(), 0600), 0);

    auto listing = std::async(std::launch::async, [&] { return ReadDevicePorts(sysfs.Root(), "/dev"); });
    if (listing.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "the list waits on a FIFO";
        // Lets the blocked reader go, so the test can end.
        close(open((usb / "manufacturer").c_str(), O_WRONLY | O_NONBLOCK));
    }
    const std::vector<TPortEntry> ports = listing.get();
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].Identity.Manufacturer, "");
    EXPECT_EQ(ports[0].Identity.Serial.size(), 4096u);
    EXPECT_EQ(ports[0].Identity.Serial.find_first_not_of('S'), std::string::npos);
    EXPECT_EQ(ports[0].Identity.VendorId, "0403");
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
