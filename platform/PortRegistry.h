#pragma once

#include "platform/PortIdentity.h"

#include <string>
#include <vector>

class TMemIniFile;

// One serial port as the system lists it: Name identifies the device (the
// value name), Port is what the connector opens, Identity what the system
// knows of the device behind it (nothing for a settings file's ports).
struct TPortEntry {
    std::string Name;
    std::string Port;
    TPortIdentity Identity{};
};

// The serial ports that really exist under <sysfsRoot>/class/tty (a driver
// bound; for 8250-type ports also a UART present), named by their tty name
// with the device path as port, in name order; then `extra` as given.
// A missing or unreadable tree gives no entries; never raises.
std::vector<TPortEntry> ReadSerialPorts(const std::string& sysfsRoot = "/sys",
                                        const std::vector<TPortEntry>& extra = {});
// The same ports of the sysfs tree with their identity, each port the tty's
// name in `devDir` ("/dev/ttyUSB0"), in name order.
std::vector<TPortEntry> ReadDevicePorts(const std::string& sysfsRoot, const std::string& devDir);

// The system's serial ports, then `extra` as given. Windows: the values of the
// registry key HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\SERIALCOMM (ReadRegistryPorts);
// elsewhere ReadSerialPorts of /sys. Raises only where ReadRegistryPorts does.
std::vector<TPortEntry> SystemSerialPorts(const std::vector<TPortEntry>& extra = {});

// Windows only: the values of a registry key named with its root
// ("HKEY_LOCAL_MACHINE\\...", "HKLM\\...", "HKEY_CURRENT_USER\\...", "HKCU\\..."), value
// name and string data, in the order of their names (PortNameLess). A key that
// cannot be opened gives no entries; empty or missing data gives an empty port.
// Raises EError("Invalid data type for '<name>'") at the first value in that
// order whose data is not a string.
std::vector<TPortEntry> ReadRegistryPorts(const std::string& key);

// ttyUSB<n> and ttyACM<n>: the names the USB serial drivers give (a device folder's
// entry of that name counts as a USB serial port, wherever it leads).
bool UsbSerialName(const std::string& name);

// The order of value names: compared without regard to letter case (A-Z only),
// character by character, so "Serial10" comes before "Serial2".
bool PortNameLess(const std::string& a, const std::string& b);

// The ports in the order of their names, compared without regard to letter
// case and character by character ("Serial10" before "Serial2"); entries whose
// names differ only in case keep their given order.
std::vector<std::string> FillPortList(const std::vector<TPortEntry>& values);

// The entries themselves in that order.
std::vector<TPortEntry> SortPortEntries(const std::vector<TPortEntry>& values);

// The extra ports of a settings file: the keys of its [SerialComm] section
// (name = port); a key or a value left empty names no port. A missing file or
// section gives none; raises EError when the
// file exists but cannot be read.
std::vector<TPortEntry> SettingsPorts(const std::string& settingsPath);
// The same from a settings file already read.
std::vector<TPortEntry> SettingsPorts(const TMemIniFile& settings);
