/*
 * Turns errno values passed in by the caller into operator text and into the categories that code
 * branches on.
 */
#include "platform/Error.h"

#include <cerrno>
#include <cstring>

std::string SysErrorMessage(int error)
{
    char buffer[256];
    // GNU strerror_r may return a static string instead of filling the buffer.
    const char* text = strerror_r(error, buffer, sizeof buffer);
    // Copies through the returned pointer, since buffer may be unfilled and ends with this call.
    return text ? std::string(text) : std::string("error ") + std::to_string(error);
}

std::string SysErrorText(const std::string& object, int error)
{
    return object + ": " + SysErrorMessage(error);
}

TErrorCategory SysErrorCategory(int error)
{
    switch (error) {
    case 0:
        return TErrorCategory::General;
    case EACCES:
    case EPERM:
        return TErrorCategory::Permission;
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return TErrorCategory::NotFound;
    case EBUSY:
        return TErrorCategory::Busy;
    // Codes not listed, such as EIO, land here; only 0 gives General.
    default:
        return TErrorCategory::System;
    }
}

std::string PermissionHint()
{
    return "is this user in the dialout group? try: sudo usermod -aG dialout $USER, then log in again";
}
