/*
 * Supplies the system's port list from sysfs at /sys, with the caller's extra ports last.
 */
#include "platform/PortRegistry.h"

std::vector<TPortEntry> SystemSerialPorts(const std::vector<TPortEntry>& extra)
{
    return ReadSerialPorts("/sys", extra);
}
