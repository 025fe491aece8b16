/*
 * Asks gethostname for the name; failure gives an empty string.
 */
#include "platform/HostName.h"

#include <climits>
#include <unistd.h>

std::string HostName()
{
    char name[256] = {};
    // The zeroed last byte, held back here, keeps a truncated name terminated.
    if (gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}
