/*
 * Lists the COM ports present with what the system knows of the devices behind them. Two passes
 * over SetupAPI device lists, one by device class and one by interface, gather ports by name; for
 * each new name the device node's properties are read and its parents searched for the USB device,
 * which supplies the serial number and location. Helpers answer a failed query with an empty
 * string or a zero node, so one missing detail leaves one field empty and the listing goes on.
 */
#include "platform/PortIdentity.h"

#include "platform/WideText.h"

#include <windows.h>

#include <cfgmgr32.h>
#include <setupapi.h>

#include <cwctype>
#include <vector>

namespace {

// The Ports device class and the COM port device interface.
const GUID kPortsClass = {0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
const GUID kComPortInterface = {0x86e0d1e0, 0x8089, 0x11d0, {0x9c, 0xe4, 0x08, 0x00, 0x3e, 0x30, 0x1f, 0x73}};

// Destroys the device list however the reading ends.
class TDeviceList {
public:
    explicit TDeviceList(HDEVINFO list) : FList(list) {}
    ~TDeviceList()
    {
        if (FList != INVALID_HANDLE_VALUE)
            SetupDiDestroyDeviceInfoList(FList);
    }
    // A copy would destroy the same list a second time.
    TDeviceList(const TDeviceList&) = delete;
    TDeviceList& operator=(const TDeviceList&) = delete;
    HDEVINFO Get() const { return FList; }

private:
    HDEVINFO FList;
};

// A string property of a device node; a multi-string gives its first string. Empty when absent.
std::wstring NodeProperty(DEVINST node, ULONG property)
{
    ULONG size = 0;
    ULONG type = 0;
    // The call without a buffer only asks for the size, so CR_BUFFER_SMALL is the expected answer
    // here and anything else means there is no value to read.
    if (CM_Get_DevNode_Registry_PropertyW(node, property, &type, nullptr, &size, 0) != CR_BUFFER_SMALL || size == 0)
        return {};
    // The spare zeroed characters end the text even when the stored value lacks its terminator: a
    // size of 10 bytes gives 7 characters.
    std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 2, L'\0');
    size = static_cast<ULONG>(buffer.size() * sizeof(wchar_t));
    if (CM_Get_DevNode_Registry_PropertyW(node, property, &type, buffer.data(), &size, 0) != CR_SUCCESS ||
        (type != REG_SZ && type != REG_MULTI_SZ && type != REG_EXPAND_SZ))
        return {};
    return buffer.data();
}

std::wstring InstanceId(DEVINST node)
{
    wchar_t id[MAX_DEVICE_ID_LEN + 1] = {};
    return CM_Get_Device_IDW(node, id, MAX_DEVICE_ID_LEN, 0) == CR_SUCCESS ? std::wstring(id) : std::wstring();
}

std::wstring Upper(std::wstring text)
{
    for (wchar_t& c : text)
        c = static_cast<wchar_t>(std::towupper(c));
    return text;
}

// The four hex digits after "VID_" or "PID_" in a hardware id ("USB\VID_0403&PID_6001&REV_0600",
// "FTDIBUS\COMPORT&VID_0403&PID_6001"), in lower case; empty when there are none.
std::string IdAfter(const std::wstring& hardwareId, const wchar_t* key)
{
    const std::wstring upper = Upper(hardwareId);
    const std::size_t at = upper.find(key);
    // Both keys are four characters long, so the digits fill at + 4 to at + 7. In
    // "USB\VID_0403&PID_6001" the key "VID_" is at 4 and the digits at 8 to 11; a text that ends
    // sooner is refused.
    if (at == std::wstring::npos || at + 8 > upper.size())
        return {};
    std::string id;
    for (std::size_t i = at + 4; i < at + 8; ++i) {
        if (!std::iswxdigit(upper[i]))
            return {};
        id += static_cast<char>(std::towlower(upper[i]));
    }
    return id;
}

// The USB device a port belongs to: the node itself or the nearest above it whose instance id
// starts with "USB\" and names no interface of a composite device ("&MI_").
DEVINST UsbDevice(DEVINST node)
{
    // Looks at the node and at most seven levels above it; 0 stands for no USB device found.
    for (int depth = 0; depth < 8; ++depth) {
        const std::wstring id = Upper(InstanceId(node));
        if (id.rfind(L"USB\\", 0) == 0 && id.find(L"&MI_") == std::wstring::npos)
            return node;
        DEVINST parent = 0;
        if (CM_Get_Parent(&parent, node, 0) != CR_SUCCESS)
            return 0;
        node = parent;
    }
    return 0;
}

std::wstring PortNameOf(HDEVINFO list, SP_DEVINFO_DATA& device)
{
    HKEY key = SetupDiOpenDevRegKey(list, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE)
        return {};
    wchar_t name[256] = {};
    // One character less than the array is offered, 510 of its 512 bytes, so the last one stays
    // zero and ends the name even if the registry value has no terminator.
    DWORD size = sizeof name - sizeof(wchar_t);
    DWORD type = 0;
    const LONG result = RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(name), &size);
    RegCloseKey(key);
    return result == ERROR_SUCCESS && type == REG_SZ ? std::wstring(name) : std::wstring();
}

TPortIdentity IdentityOf(DEVINST node)
{
    TPortIdentity identity;
    const std::wstring hardwareId = NodeProperty(node, CM_DRP_HARDWAREID);
    identity.VendorId = IdAfter(hardwareId, L"VID_");
    identity.ProductId = IdAfter(hardwareId, L"PID_");
    identity.Manufacturer = Narrow(NodeProperty(node, CM_DRP_MFG));
    identity.Product = Narrow(NodeProperty(node, CM_DRP_FRIENDLYNAME));
    if (identity.Product.empty())
        identity.Product = Narrow(NodeProperty(node, CM_DRP_DEVICEDESC));
    identity.Driver = Narrow(NodeProperty(node, CM_DRP_SERVICE));
    if (const DEVINST usb = UsbDevice(node)) {
        // The port's own hardware id comes first. If it lacks either id, both are taken from the
        // USB device, so the pair never mixes two sources.
        if (!identity.Usb()) {
            const std::wstring usbId = NodeProperty(usb, CM_DRP_HARDWAREID);
            identity.VendorId = IdAfter(usbId, L"VID_");
            identity.ProductId = IdAfter(usbId, L"PID_");
        }
        // The system makes up an instance id with "&" in it for a device without a serial number.
        const std::wstring instance = InstanceId(usb);
        // The serial number is the part after the last backslash: "USB\VID_0403&PID_6001\A1" gives
        // "A1". Without a backslash npos + 1 wraps to 0 and the whole text is taken.
        const std::wstring last = instance.substr(instance.find_last_of(L'\\') + 1);
        if (!last.empty() && last.find(L'&') == std::wstring::npos)
            identity.Serial = Narrow(last);
        identity.Location = Narrow(NodeProperty(usb, CM_DRP_LOCATION_PATHS));
        if (identity.Location.empty())
            identity.Location = Narrow(NodeProperty(usb, CM_DRP_LOCATION_INFORMATION));
    }
    return identity;
}

void AddDevices(const GUID& guid, DWORD flags, std::vector<std::pair<std::string, TPortIdentity>>& found)
{
    const TDeviceList list(SetupDiGetClassDevsW(&guid, nullptr, nullptr, DIGCF_PRESENT | flags));
    if (list.Get() == INVALID_HANDLE_VALUE)
        return;
    SP_DEVINFO_DATA device{};
    // SetupAPI checks this size and fails the enumeration if it is not set beforehand.
    device.cbSize = sizeof device;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(list.Get(), i, &device); ++i) {
        const std::string port = Narrow(PortNameOf(list.Get(), device));
        if (port.empty())
            continue;
        // A port already found, in the earlier pass or this one, keeps its first identity, and the
        // device queries are not repeated for it.
        bool known = false;
        for (const auto& entry : found)
            known = known || entry.first == port;
        if (!known)
            found.emplace_back(port, IdentityOf(device.DevInst));
    }
}

}  // namespace

std::vector<std::pair<std::string, TPortIdentity>> ComPortIdentities()
{
    std::vector<std::pair<std::string, TPortIdentity>> found;
    // The order matters: a port in both lists is reported from the class pass, and the interface
    // pass adds only ports whose names are not there yet.
    AddDevices(kPortsClass, 0, found);
    AddDevices(kComPortInterface, DIGCF_DEVICEINTERFACE, found);
    return found;
}
