#pragma once

#include "updatefile/UpdateFile.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

// An update file made from a generated image, for the suites that flash one.
// The defaults: 32 pages of 264 bytes for hardware 2.105.3, software 1.2.0.3.
struct TSampleFile {
    std::size_t Pages = 32;
    std::uint16_t PageSize = 264;  // a page in the file, its header included
    std::size_t ShortBy = 0;       // the image ends this many bytes before its last page does
    std::uint8_t HwMajor = 2;
    std::uint16_t HwMinor = 105;
    std::uint8_t HwRevision = 3;
    TWords HwList{};
    TWords SwList{0x1203};
    std::array<std::uint8_t, kPageHeaderSize> PageHeader{};
    // Byte i of the image.
    std::function<std::uint8_t(std::size_t)> Byte = [](std::size_t i) { return static_cast<std::uint8_t>(i * 7 + 1); };
};

// The image's bytes packed into an update file.
inline TBytes PackSampleFile(const TSampleFile& sample)
{
    TPackOptions pack;
    pack.PageSize = sample.PageSize;
    pack.HwMajor = sample.HwMajor;
    pack.HwMinor = sample.HwMinor;
    pack.HwRevision = sample.HwRevision;
    pack.HwList = sample.HwList;
    pack.SwList = sample.SwList;
    pack.PageHeader = sample.PageHeader;
    TBytes image(sample.Pages * (sample.PageSize - kPageHeaderSize) - sample.ShortBy);
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = sample.Byte(i);
    return PackUpdateFile(image, pack);
}
