#include "platform/PortWatcher.h"

#include "platform/Error.h"
#include "platform/Event.h"

#include <windows.h>

#include <algorithm>

namespace {

// The registry's list of serial ports lies below this key; the key itself stays when the list
// is first made (under wine the list may not exist yet), so it is watched with its subkeys.
constexpr wchar_t kDeviceMap[] = L"HARDWARE\\DEVICEMAP";
constexpr char kWatched[] = "HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\SERIALCOMM";

bool SamePort(const TPortEntry& a, const TPortEntry& b)
{
    return a.Name == b.Name && a.Port == b.Port;
}

}  // namespace

struct TPortWatcher::TImpl {
    HKEY Key = nullptr;
    HANDLE Changed = nullptr;  // auto-reset: set by the registry when the key changes
    std::vector<TPortEntry> Known;

    ~TImpl()
    {
        if (Key)
            RegCloseKey(Key);
        if (Changed)
            CloseHandle(Changed);
    }

    // One notification per call: asked again before each reading, so a change while
    // reading sets the event once more.
    void Arm()
    {
        const LONG result = RegNotifyChangeKeyValue(Key, TRUE, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET,
                                                    Changed, TRUE);
        if (result != ERROR_SUCCESS)
            throw SysError(kWatched, static_cast<int>(result));
    }

    static std::vector<TPortEntry> Read()
    {
        return SortPortEntries(SystemSerialPorts());
    }
};

TPortWatcher::TPortWatcher(const TPortWatchPlace&) : FImpl(std::make_unique<TImpl>())
{
    const LONG opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDeviceMap, 0, KEY_NOTIFY | KEY_READ, &FImpl->Key);
    if (opened != ERROR_SUCCESS) {
        FImpl->Key = nullptr;
        throw SysError("HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP", static_cast<int>(opened));
    }
    FImpl->Changed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!FImpl->Changed)
        throw SysError("CreateEvent", static_cast<int>(GetLastError()));
    FImpl->Arm();
    FImpl->Known = TImpl::Read();
}

TPortWatcher::~TPortWatcher() = default;

std::string TPortWatcher::Place() const
{
    return kWatched;
}

std::vector<TPortEntry> TPortWatcher::Ports() const
{
    return FImpl->Known;
}

std::vector<TPortChange> TPortWatcher::Wait(const TEvent& stop)
{
    std::vector<TPortChange> changes;
    while (changes.empty()) {
        const HANDLE handles[2] = {static_cast<HANDLE>(stop.Handle()), FImpl->Changed};
        const DWORD woken = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
        if (woken == WAIT_OBJECT_0)
            return {};
        if (woken != WAIT_OBJECT_0 + 1)
            throw SysError("WaitForMultipleObjects", static_cast<int>(GetLastError()));
        FImpl->Arm();
        const std::vector<TPortEntry> now = TImpl::Read();
        for (const TPortEntry& port : FImpl->Known)
            if (std::none_of(now.begin(), now.end(), [&](const TPortEntry& p) { return SamePort(p, port); }))
                changes.push_back({TPortChange::TKind::Disappeared, port});
        for (const TPortEntry& port : now)
            if (std::none_of(FImpl->Known.begin(), FImpl->Known.end(),
                             [&](const TPortEntry& p) { return SamePort(p, port); }))
                changes.push_back({TPortChange::TKind::Appeared, port});
        FImpl->Known = now;
    }
    return changes;
}
