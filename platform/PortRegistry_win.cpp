/*
 * Lists the serial ports that Windows records in the registry and adds what is known of the
 * devices behind them. ReadRegistryPorts splits the root off the key name, opens the key, reads
 * its values raw, sorts them by name and only then checks their types. SystemSerialPorts calls it
 * for the serial port key, fills in identities by matching port names, and puts the caller's extra
 * ports last.
 */
#include "platform/PortRegistry.h"

#include "platform/Error.h"
#include "platform/WideText.h"

#include <windows.h>

#include <algorithm>
#include <vector>

namespace {

constexpr char kSerialComm[] = "HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\SERIALCOMM";

// Closes the key however the reading ends.
class TRegKey {
public:
    TRegKey() = default;
    ~TRegKey()
    {
        if (FKey)
            RegCloseKey(FKey);
    }
    // A copy would close the same key a second time.
    TRegKey(const TRegKey&) = delete;
    TRegKey& operator=(const TRegKey&) = delete;
    // For a holder that is still empty: a key already held would be overwritten without being
    // closed.
    HKEY* Out() { return &FKey; }
    HKEY Get() const { return FKey; }

private:
    HKEY FKey = nullptr;
};

bool SplitRoot(const std::string& key, HKEY& root, std::string& subKey)
{
    static const struct {
        const char* Name;
        HKEY Root;
    } kRoots[] = {
        {"HKEY_LOCAL_MACHINE\\", HKEY_LOCAL_MACHINE}, {"HKLM\\", HKEY_LOCAL_MACHINE},
        {"HKEY_CURRENT_USER\\", HKEY_CURRENT_USER},   {"HKCU\\", HKEY_CURRENT_USER},
    };
    for (const auto& candidate : kRoots) {
        const std::string prefix = candidate.Name;
        // The match is case-sensitive and includes the backslash: "HKLM\SOFTWARE\X" gives the
        // subkey "SOFTWARE\X", while "HKLMX" matches no root.
        if (key.compare(0, prefix.size(), prefix) == 0) {
            root = candidate.Root;
            subKey = key.substr(prefix.size());
            return true;
        }
    }
    return false;
}

// Full read access first, the query of values alone when that is refused.
bool OpenForReading(HKEY root, const std::wstring& subKey, TRegKey& key)
{
    return RegOpenKeyExW(root, subKey.c_str(), 0, KEY_READ, key.Out()) == ERROR_SUCCESS ||
           RegOpenKeyExW(root, subKey.c_str(), 0, KEY_QUERY_VALUE, key.Out()) == ERROR_SUCCESS;
}

// The type is kept beside the text so that its check can wait until the values are sorted.
struct TRawValue {
    std::string Name;
    DWORD Type = REG_NONE;
    std::wstring Text;  // the data of a string value, up to its first terminator
};

std::vector<TRawValue> ReadValues(HKEY key)
{
    DWORD count = 0;
    DWORD maxName = 0;
    DWORD maxData = 0;
    if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, &maxName, &maxData,
                         nullptr, nullptr) != ERROR_SUCCESS)
        return {};
    std::vector<TRawValue> values;
    // The longest name is reported without its terminator, hence one character more.
    std::vector<wchar_t> name(maxName + 1);
    std::vector<BYTE> data(maxData + sizeof(wchar_t));
    for (DWORD i = 0; i < count; ++i) {
        // The call overwrites both sizes with what it used, so they are set afresh for each value.
        DWORD nameLength = static_cast<DWORD>(name.size());
        DWORD dataSize = static_cast<DWORD>(data.size() - sizeof(wchar_t));
        DWORD type = REG_NONE;
        if (RegEnumValueW(key, i, name.data(), &nameLength, nullptr, &type, data.data(), &dataSize) != ERROR_SUCCESS)
            continue;  // gone or grown since the key was queried
        TRawValue value;
        value.Name = Narrow(name.data(), nameLength);
        value.Type = type;
        if (type == REG_SZ || type == REG_EXPAND_SZ) {
            const auto* text = reinterpret_cast<const wchar_t*>(data.data());
            // Registry strings need not be terminated, so the scan is bounded by the size
            // returned: "COM3" in 8 bytes stops at length 4, in 10 bytes at the terminator, also
            // 4.
            std::size_t length = dataSize / sizeof(wchar_t);
            std::size_t end = 0;
            while (end < length && text[end] != L'\0')
                ++end;
            value.Text.assign(text, end);
        }
        values.push_back(std::move(value));
    }
    return values;
}

}  // namespace

std::vector<TPortEntry> ReadRegistryPorts(const std::string& key)
{
    HKEY root = nullptr;
    std::string subKey;
    TRegKey opened;
    if (!SplitRoot(key, root, subKey) || !OpenForReading(root, Widen(subKey), opened))
        return {};

    std::vector<TRawValue> values = ReadValues(opened.Get());
    std::stable_sort(values.begin(), values.end(),
                     [](const TRawValue& a, const TRawValue& b) { return PortNameLess(a.Name, b.Name); });
    // Read in the order of the names, so the first value in that order that is no string is the one reported.
    std::vector<TPortEntry> ports;
    for (const TRawValue& value : values) {
        // One value of another type fails the whole listing, and the ports gathered before it are
        // dropped. REG_EXPAND_SZ text is taken as it stands, its variables not expanded.
        if (value.Type != REG_SZ && value.Type != REG_EXPAND_SZ)
            throw EError("Invalid data type for '" + value.Name + "'");
        ports.push_back({value.Name, Narrow(value.Text)});
    }
    return ports;
}

std::vector<TPortEntry> SystemSerialPorts(const std::vector<TPortEntry>& extra)
{
    std::vector<TPortEntry> ports = ReadRegistryPorts(kSerialComm);
    // The registry's list stays the list; SetupAPI only tells more of its ports.
    const auto identities = ComPortIdentities();
    // Names match without regard to case, so "com3" finds "COM3". A port without a match keeps its
    // empty identity; if several match, the last one stays.
    for (TPortEntry& port : ports)
        for (const auto& [name, identity] : identities)
            if (CompareStringOrdinal(Widen(name).c_str(), -1, Widen(port.Port).c_str(), -1, TRUE) == CSTR_EQUAL)
                port.Identity = identity;
    // Added after the matching, so identities given by the caller are left alone.
    ports.insert(ports.end(), extra.begin(), extra.end());
    return ports;
}
