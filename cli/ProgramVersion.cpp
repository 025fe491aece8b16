/*
 * Joins the program's name and kProjectVersion into one line.
 */
#include "cli/Commands.h"

#include "Version.h"

std::string VersionLine()
{
    return std::string("upk ") + kProjectVersion;
}
