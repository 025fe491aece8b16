#pragma once

#include "updatefile/UpdateFile.h"

#include <cstdint>

// The update file the frame target loads, and the instrument that matches it;
// the seed maker builds its frames from the same values.
namespace fixture {

constexpr std::uint8_t kHwMajor = 2;
constexpr std::uint16_t kHwMinor = 105;
constexpr std::uint8_t kHwRevision = 3;
constexpr std::uint16_t kSwVersion = 0x1203;
constexpr std::size_t kPages = 3;

// Three pages of 12 bytes (two words each); hardware revisions 3 and 7.
inline TBytes PackedFile()
{
    TPackOptions options;
    options.PageSize = 12;
    options.HwMajor = kHwMajor;
    options.HwMinor = kHwMinor;
    options.HwRevision = kHwRevision;
    options.HwList = {kHwRevision, 7};
    options.SwList = {kSwVersion};
    options.PageHeader = {1, 2, 3, 4, 5, 6, 7, 8};
    TBytes image;
    for (std::size_t i = 0; i < kPages * 4; ++i)
        image.push_back(static_cast<std::uint8_t>(i * 7 + 1));
    return PackUpdateFile(image, options);
}

}  // namespace fixture
