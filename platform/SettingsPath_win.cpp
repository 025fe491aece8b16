#include "platform/SettingsPath.h"

#include "platform/Error.h"
#include "platform/WideText.h"

#include <windows.h>

#include <shlobj.h>

#include <string>
#include <vector>

std::string UserSettingsPath()
{
    std::wstring base;
    std::vector<wchar_t> buffer(MAX_PATH);
    DWORD n = GetEnvironmentVariableW(L"APPDATA", buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n >= buffer.size()) {
        buffer.resize(n);
        n = GetEnvironmentVariableW(L"APPDATA", buffer.data(), static_cast<DWORD>(buffer.size()));
    }
    if (n > 0 && n < buffer.size()) {
        base.assign(buffer.data(), n);
    } else if (SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, buffer.data()) == S_OK) {
        base = buffer.data();  // the profile's own setting when the variable is gone
    } else {
        return {};
    }
    return Narrow(base + L"\\Software Update\\software-update.ini");
}

const char* UserSettingsPlace()
{
    return "%APPDATA%\\Software Update\\software-update.ini";
}

bool FolderWritable(const std::string& folder)
{
    // Access rights on Windows are lists that no permission bit sums up: try to make a file.
    const std::wstring probe = Widen(folder) + L"\\~software-update-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                               std::to_wstring(GetTickCount64()) + L".tmp";
    const HANDLE file = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(file);
    return true;
}

std::string ExecutablePath()
{
    // The call truncates a path that does not fit and says so only by filling the buffer.
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0)
            throw SysError("GetModuleFileName", static_cast<int>(GetLastError()));
        if (n < buffer.size())
            return Narrow(buffer.data(), n);
        buffer.resize(buffer.size() * 2);
    }
}
