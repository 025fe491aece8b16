#include "platform/PortIdentity.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <utility>

namespace fs = std::filesystem;

namespace {

// The first line of a sysfs attribute, without its line end and trailing blanks; empty when absent.
std::string Attribute(const fs::path& file)
{
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line))
        return {};
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
        line.pop_back();
    return line;
}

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
        identity.VendorId = Lower(Attribute(usb / "idVendor"));
        identity.ProductId = Lower(Attribute(usb / "idProduct"));
        identity.Manufacturer = Attribute(usb / "manufacturer");
        identity.Product = Attribute(usb / "product");
        identity.Serial = Attribute(usb / "serial");
        identity.Location = usb.filename().string();
    }
    identity.Driver = DriverOf(device, root);
    return identity;
}
