/*
 * Reads the DNS host name as wide text and narrows it.
 */
#include "platform/HostName.h"

#include "platform/WideText.h"

#include <windows.h>

std::string HostName()
{
    wchar_t name[256] = {};
    // Counts wide characters including the terminator, not bytes.
    DWORD size = 256;
    if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size))
        return {};
    return Narrow(name);
}
