#pragma once

#include <string>
#include <utility>
#include <vector>

// What the system knows of the device behind a serial port; a field is empty
// where it knows nothing (a UART on the main board has a driver and no USB
// data, a pseudo-terminal has nothing). Plain values: any thread.
struct TPortIdentity {
    std::string VendorId;      // USB vendor id, four lower-case hex digits ("0403")
    std::string ProductId;     // USB product id, likewise ("6001")
    std::string Manufacturer;  // as the device reports it
    std::string Product;
    std::string Serial;        // the USB serial number
    // Where the USB device is plugged, the same for the same hub socket: Linux
    // "1-1.3" (bus 1, root port 1, hub port 3); Windows the device's location path.
    std::string Location;
    std::string Driver;  // "ftdi_sio", "cdc_acm", "serial8250"; Windows the service ("FTDIBUS")

    bool Usb() const { return !VendorId.empty() && !ProductId.empty(); }
    bool Empty() const;
    bool operator==(const TPortIdentity&) const = default;
};

// The identity in the words of the port selectors, the fields known in a fixed
// order: "usb=0403:6001 serial=A1 location=1-1.3 driver=ftdi_sio manufacturer=FTDI
// product=FT232R USB UART". Empty when nothing is known. With selectorsOnly just
// the fields a selector can name: usb=, serial= and location=.
std::string IdentityText(const TPortIdentity& identity, bool selectorsOnly = false);

// The identity of the tty `name` from a sysfs tree (<sysfsRoot>/class/tty/<name>):
// the USB device above it (idVendor, idProduct, manufacturer, product, serial; its
// folder's name is the location) and the driver of the tty's device or of the USB
// interface it hangs on. A tty that is not there gives an empty identity; never raises.
TPortIdentity ReadTtyIdentity(const std::string& sysfsRoot, const std::string& name);

// The first line of a sysfs attribute file, without its line end and trailing blanks, of at
// most a page; empty when absent or no regular file (a FIFO in the tree is never waited on).
std::string ReadSysfsAttribute(const std::string& file);

// The device numbers of the tty `name` as its sysfs entry gives them ("188:0", from
// <sysfsRoot>/class/tty/<name>/dev); empty when there is no such entry. Never raises.
std::string ReadTtyDeviceNumbers(const std::string& sysfsRoot, const std::string& name);

// Windows only: what SetupAPI knows of the COM ports present (the Ports class and the COM
// port interface), by port name ("COM3"): ids from the hardware id, the serial number from
// the USB device's instance id, its location path, manufacturer, friendly name and service.
// Empty when it knows nothing (as under wine); never raises.
std::vector<std::pair<std::string, TPortIdentity>> ComPortIdentities();
