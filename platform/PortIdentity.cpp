#include "platform/PortIdentity.h"

#include "platform/Error.h"
#include "platform/WholeFile.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <utility>

namespace fs = std::filesystem;

namespace {

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool Within(const fs::path& dir, const fs::path& root)
{
    const auto [r, d] = std::mismatch(root.begin(), root.end(), dir.begin(), dir.end());
    return r == root.end() && d != dir.end();
}

// The driver of a device or of the nearest device above it that has one. The serial core's
// own drivers ("port", "ctrl" on the serial-base bus) stand between a UART and the driver
// that found it, so they count only when nothing else is bound.
std::string DriverOf(const fs::path& device, const fs::path& root)
{
    std::string serialCore;
    for (fs::path dir = device; Within(dir, root); dir = dir.parent_path()) {
        std::error_code ec;
        const fs::path driver = fs::canonical(dir / "driver", ec);
        if (ec)
            continue;
        if (driver.parent_path().parent_path().filename() != "serial-base")
            return driver.filename().string();
        if (serialCore.empty())
            serialCore = driver.filename().string();
    }
    return serialCore;
}

}  // namespace

// The kernel never gives an attribute more than a page; a tree that does is not read further.
constexpr std::size_t kAttributeBytes = 4096;

std::string ReadSysfsAttribute(const std::string& file)
{
    TBytes bytes;
    try {
        TFileReader reader(file, TFileKind::Regular);
        reader.ReadInto(bytes, kAttributeBytes);
    } catch (const EError&) {
        return {};
    }
    std::string line(bytes.begin(), std::find(bytes.begin(), bytes.end(), '\n'));
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
        line.pop_back();
    return line;
}

bool TPortIdentity::Empty() const
{
    return *this == TPortIdentity{};
}

std::string IdentityText(const TPortIdentity& identity, bool selectorsOnly)
{
    std::string text;
    const auto add = [&text](const char* key, const std::string& value) {
        if (value.empty())
            return;
        if (!text.empty())
            text += ' ';
        text += key;
        text += '=';
        text += value;
    };
    if (identity.Usb())
        add("usb", identity.VendorId + ":" + identity.ProductId);
    add("serial", identity.Serial);
    add("location", identity.Location);
    if (selectorsOnly)
        return text;
    add("driver", identity.Driver);
    add("manufacturer", identity.Manufacturer);
    add("product", identity.Product);
    return text;
}

TPortIdentity ReadTtyIdentity(const std::string& sysfsRoot, const std::string& name)
{
    TPortIdentity identity;
    std::error_code ec;
    const fs::path root = fs::canonical(sysfsRoot, ec);
    if (ec || name.empty() || name.find('/') != std::string::npos)
        return identity;
    // A tty without a device (a virtual console, a pseudo-terminal) has nothing more to tell.
    const fs::path device = fs::canonical(root / "class" / "tty" / name / "device", ec);
    if (ec)
        return identity;

    // Up from the tty's device to the USB device: the first folder with a vendor and product id
    // (a hub above it has them too).
    fs::path usb;
    for (fs::path dir = device; Within(dir, root); dir = dir.parent_path()) {
        if (fs::exists(dir / "idVendor", ec) && fs::exists(dir / "idProduct", ec)) {
            usb = dir;
            break;
        }
    }
    if (!usb.empty()) {
        identity.VendorId = Lower(ReadSysfsAttribute((usb / "idVendor").string()));
        identity.ProductId = Lower(ReadSysfsAttribute((usb / "idProduct").string()));
        identity.Manufacturer = ReadSysfsAttribute((usb / "manufacturer").string());
        identity.Product = ReadSysfsAttribute((usb / "product").string());
        identity.Serial = ReadSysfsAttribute((usb / "serial").string());
        identity.Location = usb.filename().string();
    }
    identity.Driver = DriverOf(device, root);
    return identity;
}

std::string ReadTtyDeviceNumbers(const std::string& sysfsRoot, const std::string& name)
{
    if (name.empty() || name.find('/') != std::string::npos)
        return {};
    return ReadSysfsAttribute((fs::path(sysfsRoot) / "class" / "tty" / name / "dev").string());
}
