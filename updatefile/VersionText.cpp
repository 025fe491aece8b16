/*
 * Turns dotted version texts into numbers: the text is cut at its dots, the number of parts is
 * checked, and each part goes through one strict decimal parser with its own upper limit. A wrong
 * count or a bad part throws, so a caller gets a complete version or none.
 */
#include "updatefile/VersionText.h"

#include "platform/Error.h"

#include <string>

// The parts are views into the caller's text and must not outlive it. Empty parts are kept, so
// "1..2" gives three parts and fails on the middle one when parsed.
std::vector<std::string_view> Split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos)
            return parts;
        text.remove_prefix(at + 1);
    }
}

namespace {

std::string Quoted(std::string_view text)
{
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted += '"';
    quoted += text;
    quoted += '"';
    return quoted;
}

}  // namespace

std::uint32_t ParseNumber(std::string_view text, std::uint32_t max, std::string_view what)
{
    const std::string quoted = Quoted(text);
    // Ten digits reach at most 9999999999, so stoull cannot overflow and the comparison with max
    // is made in 64 bits.
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string_view::npos)
        throw EError(std::string(what) + " " + quoted + " is not a decimal number");
    const std::uint64_t value = std::stoull(std::string(text));
    if (value > max)
        throw EError(std::string(what) + " " + quoted + " is above " + std::to_string(max));
    return static_cast<std::uint32_t>(value);
}

std::uint16_t ParseSoftwareVersion(std::string_view text)
{
    const auto parts = Split(text, '.');
    if (parts.size() != 4)
        throw EError("software version " + Quoted(text) + " is not A.B.C.D");
    std::uint16_t version = 0;
    for (std::string_view part : parts)
        version = static_cast<std::uint16_t>((version << 4) | ParseNumber(part, 15, "software version component"));
    return version;
}

THardwareVersion ParseHardwareVersion(std::string_view text)
{
    const auto parts = Split(text, '.');
    if (parts.size() != 3)
        throw EError("hardware version " + Quoted(text) + " is not MAJOR.MINOR.REVISION");
    THardwareVersion version;
    version.Major = static_cast<std::uint8_t>(ParseNumber(parts[0], 0xFF, "major"));
    version.Minor = static_cast<std::uint16_t>(ParseNumber(parts[1], 0xFFFF, "minor"));
    version.Revision = static_cast<std::uint8_t>(ParseNumber(parts[2], 0xFF, "revision"));
    return version;
}
