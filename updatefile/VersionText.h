#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

// Version texts as the tools take them on their command lines, the inverse of
// the hardware and software lines. Each parser raises EError with the reason a
// text is refused, naming it ("major \"256\" is above 255").

std::vector<std::string_view> Split(std::string_view text, char separator);

// Plain decimal only: no sign, no base prefix, so "010" is ten and "0x10" is refused.
std::uint32_t ParseNumber(std::string_view text, std::uint32_t max, std::string_view what);

// "A.B.C.D", each 0..15: the four nibbles of a software version word.
std::uint16_t ParseSoftwareVersion(std::string_view text);

struct THardwareVersion {
    std::uint8_t Major = 0;
    std::uint16_t Minor = 0;
    std::uint8_t Revision = 0;
};
// "MAJOR.MINOR.REVISION": 0..255, 0..65535, 0..255.
THardwareVersion ParseHardwareVersion(std::string_view text);
