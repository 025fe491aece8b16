#pragma once

#include "support/Files.h"

#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

// A sysfs tree in a temporary folder, laid out as the kernel does: class/tty
// entries link into devices/, and a bound device links to its driver.
class TFakeSysfs {
public:
    TFakeSysfs() { std::filesystem::create_directories(FRoot / "class" / "tty"); }
    TFakeSysfs(const TFakeSysfs&) = delete;
    TFakeSysfs& operator=(const TFakeSysfs&) = delete;

    std::string Root() const { return FRoot.string(); }

    // A tty under devices/<devicePath>; `driver` empty leaves the device unbound.
    void AddTty(const std::string& name, const std::string& devicePath, const std::string& driver,
                const char* type = nullptr)
    {
        const std::filesystem::path device = FRoot / "devices" / devicePath;
        const std::filesystem::path tty = device / "tty" / name;
        std::filesystem::create_directories(tty);
        std::filesystem::create_directory_symlink(device, tty / "device");
        if (!driver.empty() && !std::filesystem::exists(device / "driver")) {
            std::filesystem::create_directories(FRoot / "bus" / driver);
            std::filesystem::create_directory_symlink(FRoot / "bus" / driver, device / "driver");
        }
        if (type)
            std::ofstream(tty / "type") << type << "\n";
        std::filesystem::create_directory_symlink(tty, FRoot / "class" / "tty" / name);
    }

    void AddVirtualTty(const std::string& name)
    {
        const std::filesystem::path tty = FRoot / "devices" / "virtual" / "tty" / name;
        std::filesystem::create_directories(tty);
        std::filesystem::create_directory_symlink(tty, FRoot / "class" / "tty" / name);
    }

    // Attribute files of devices/<devicePath>, one line each as the kernel writes them.
    void SetAttributes(const std::string& devicePath, const std::vector<std::pair<std::string, std::string>>& values)
    {
        const std::filesystem::path device = FRoot / "devices" / devicePath;
        std::filesystem::create_directories(device);
        for (const auto& [name, value] : values)
            std::ofstream(device / name) << value << "\n";
    }

    // Binds devices/<devicePath> to a driver of its own.
    void Bind(const std::string& devicePath, const std::string& driver)
    {
        std::filesystem::create_directories(FRoot / "bus" / driver);
        std::filesystem::create_directory_symlink(FRoot / "bus" / driver, FRoot / "devices" / devicePath / "driver");
    }

    // A USB serial adapter plugged in at `location` ("1-1.3") with its serial number, its
    // tty `name` on interface 0 as the usb-serial drivers place it.
    void AddUsbAdapter(const std::string& name, const std::string& location, const std::string& serial,
                       const std::string& vendorId = "0403", const std::string& productId = "6001")
    {
        const std::string usb = "pci0000:00/0000:00:14.0/usb1/" + location;
        SetAttributes(usb, {{"idVendor", vendorId}, {"idProduct", productId}, {"serial", serial}});
        AddTty(name, usb + "/" + location + ":1.0/" + name, "usb-serial/drivers/ftdi_sio");
    }

    // The tty's device numbers ("major:minor", its `dev` attribute) as those of the device
    // `node` leads to (a pseudo-terminal standing in for the adapter).
    void SetDeviceNumbers(const std::string& name, const std::string& node)
    {
        WriteDeviceNumbers(name, DeviceNumbersOf(node));
    }
    void WriteDeviceNumbers(const std::string& name, const std::string& numbers)
    {
        std::ofstream(FRoot / "class" / "tty" / name / "dev") << numbers << "\n";
    }
    static std::string DeviceNumbersOf(const std::string& node)
    {
        struct stat info {};
        if (::stat(node.c_str(), &info) != 0)
            throw std::runtime_error(node + ": cannot stat");
        return std::to_string(major(info.st_rdev)) + ":" + std::to_string(minor(info.st_rdev));
    }

    // The tty is gone, as when its adapter is pulled (the USB device may stay behind).
    void RemoveTty(const std::string& name)
    {
        const std::filesystem::path tty = std::filesystem::canonical(FRoot / "class" / "tty" / name);
        std::filesystem::remove(FRoot / "class" / "tty" / name);
        std::filesystem::remove_all(tty.parent_path().parent_path());
    }

private:
    TTempDir FTemp{"upk-sysfs"};
    const std::filesystem::path& FRoot = FTemp.Path();
};
