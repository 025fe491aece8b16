#include "platform/Error.h"

#include "platform/WideText.h"

#include <windows.h>

std::string SysErrorMessage(int error)
{
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(error), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (length == 0)
        return "error " + std::to_string(static_cast<unsigned long>(error));
    std::wstring text(buffer, length);
    LocalFree(buffer);
    // The system's texts end with a line break, which a message shown in one line must not carry.
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
        text.pop_back();
    return Narrow(text);
}

std::string SysErrorText(const std::string& object, int error)
{
    return object + ": " + SysErrorMessage(error);
}

TErrorCategory SysErrorCategory(int error)
{
    switch (static_cast<DWORD>(error)) {
    case ERROR_SUCCESS:
        return TErrorCategory::General;
    case ERROR_ACCESS_DENIED:
        return TErrorCategory::Permission;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_UNIT:
    case ERROR_DEV_NOT_EXIST:
        return TErrorCategory::NotFound;
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
        return TErrorCategory::Busy;
    default:
        return TErrorCategory::System;
    }
}

// Access to a COM port is not a matter of group membership on Windows: a port
// refused is held by another program, which the text already says.
std::string PermissionHint()
{
    return {};
}
