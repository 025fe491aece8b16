#include "platform/SettingsPath.h"

#include "platform/Error.h"
#include "platform/WideText.h"

#include <windows.h>

#include <vector>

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
