/*
 * Builds lists of serial ports from sysfs or from a settings file, and holds the name rules that
 * other listings share. ReadSerialPorts walks the tty class through ReadDevicePorts, which drops
 * entries without a driver or a UART, and then appends the caller's extra ports unsorted. Two
 * orders are in use: sysfs listings go by plain byte order, while SortPortEntries and FillPortList
 * go by PortNameLess. Nothing is kept between calls.
 */
#include "platform/PortRegistry.h"

#include "platform/IniFile.h"

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

// The legacy 8250 driver registers a tty for every configured line, with or
// without a UART behind it; its `type` attribute is 0 when none was found.
bool Is8250(const fs::path& device, const fs::path& driver)
{
    std::error_code ec;
    // A failed resolve gives an empty path, whose file name matches nothing, so the test goes on
    // to the device path.
    if (fs::canonical(driver, ec).filename() == "serial8250")
        return true;
    const fs::path real = fs::canonical(device, ec);
    if (ec)
        return false;
    // Whole path components are compared: a folder "serial8250" at any depth counts, "serial8250x"
    // does not.
    return std::find(real.begin(), real.end(), fs::path("serial8250")) != real.end();
}

bool UartPresent(const fs::path& tty)
{
    const std::string type = ReadSysfsAttribute((tty / "type").string());
    // An empty type counts as present, so only a type made of zeros rules a port out: "0" is
    // dropped, "4" stays.
    return type.empty() || type.find_first_not_of('0') != std::string::npos;
}

}  // namespace

bool UsbSerialName(const std::string& name)
{
    for (const std::string prefix : {"ttyUSB", "ttyACM"}) {
        // The name must be longer than the prefix: "ttyUSB12" passes, "ttyUSB" and "ttyUSB1a" do
        // not.
        if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
            name.find_first_not_of("0123456789", prefix.size()) == std::string::npos)
            return true;
    }
    return false;
}

bool PortNameLess(const std::string& a, const std::string& b)
{
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        // Folded by hand, so the order does not depend on the locale; as unsigned values, bytes
        // above 127 sort after ASCII.
        const auto lower = [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : static_cast<unsigned char>(c);
        };
        return lower(x) < lower(y);
    });
}

std::vector<TPortEntry> ReadSerialPorts(const std::string& sysfsRoot, const std::vector<TPortEntry>& extra)
{
    std::vector<TPortEntry> ports = ReadDevicePorts(sysfsRoot, "/dev");
    ports.insert(ports.end(), extra.begin(), extra.end());
    return ports;
}

std::vector<TPortEntry> ReadDevicePorts(const std::string& sysfsRoot, const std::string& devDir)
{
    std::vector<TPortEntry> ports;
    std::error_code ec;
    // A failed open or step sets ec and ends the loop; the ports read so far are still returned.
    for (fs::directory_iterator it(fs::path(sysfsRoot) / "class" / "tty", ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path tty = it->path();
        const fs::path device = tty / "device";
        const fs::path driver = device / "driver";
        std::error_code existsError;
        // The error code is separate from the loop's, so a failure here skips one entry instead of
        // ending the walk.
        if (!fs::exists(driver, existsError))
            continue;
        if (Is8250(device, driver) && !UartPresent(tty))
            continue;
        const std::string name = tty.filename().string();
        ports.push_back({name, (fs::path(devDir) / name).string(), ReadTtyIdentity(sysfsRoot, name)});
    }
    std::sort(ports.begin(), ports.end(), [](const TPortEntry& a, const TPortEntry& b) { return a.Name < b.Name; });
    return ports;
}

std::vector<TPortEntry> SortPortEntries(const std::vector<TPortEntry>& values)
{
    std::vector<TPortEntry> sorted = values;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const TPortEntry& a, const TPortEntry& b) { return PortNameLess(a.Name, b.Name); });
    return sorted;
}

std::vector<std::string> FillPortList(const std::vector<TPortEntry>& values)
{
    std::vector<std::string> list;
    list.reserve(values.size());
    for (const TPortEntry& value : SortPortEntries(values))
        list.push_back(value.Port);
    return list;
}

std::vector<TPortEntry> SettingsPorts(const std::string& settingsPath)
{
    return SettingsPorts(TMemIniFile(settingsPath));
}

std::vector<TPortEntry> SettingsPorts(const TMemIniFile& settings)
{
    std::vector<TPortEntry> ports;
    // "=/dev/x" or "name=" is a half-written line, not a port.
    for (const auto& [name, port] : settings.ReadSectionValues("SerialComm"))
        if (!name.empty() && !port.empty())
            ports.push_back(TPortEntry{name, port});
    return ports;
}
