#include "platform/SettingsPath.h"

#include "platform/Utf8Path.h"

std::string SettingsPath(const std::string& executablePath)
{
    const std::size_t slash = executablePath.find_last_of(kPathSeparators);
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = executablePath.rfind('.');
    if (dot == std::string::npos || dot < nameStart)
        return executablePath + ".ini";
    return executablePath.substr(0, dot + 1) + "ini";
}
