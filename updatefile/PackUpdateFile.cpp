/*
 * Builds a complete update file in memory from a raw image and its options: header, hardware list,
 * software list, a zero word, the pages, then zeros up to the minimum length. The size limits are
 * checked before the first byte is written, so a refused request throws EError and yields no
 * partial output. The word and page counts worked out during those checks then fill the header and
 * drive the page loop.
 */
#include "updatefile/UpdateFile.h"

#include <algorithm>

namespace {

// The limits the reader puts on what it accepts.
constexpr std::size_t kMaxHwListCount = 20;
constexpr std::size_t kMaxListCount = 0xFFFF;
constexpr std::size_t kMaxPageCount = 0xFFFF;
// A page frame's 16-bit count covers 11 + 2 * 32762 = 65535 bytes, so one more word would overflow
// it.
constexpr std::uint32_t kMaxPageWords = 32762;
constexpr std::size_t kMinFileSizeBase = 282;

void AppendU16(TBytes& out, std::uint16_t value)
{
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

}  // namespace

TBytes PackUpdateFile(const TBytes& image, const TPackOptions& options)
{
    // An empty list becomes one entry, HwRevision, so the stored count is at least 1.
    const TWords hwList = options.HwList.empty() ? TWords{options.HwRevision} : options.HwList;
    if (hwList.size() > kMaxHwListCount)
        throw EError("the hardware list has " + std::to_string(hwList.size()) + " entries, at most " +
                     std::to_string(kMaxHwListCount) + " fit in an update file");
    if (options.SwList.size() > kMaxListCount)
        throw EError("the software list has " + std::to_string(options.SwList.size()) +
                     " entries, at most " + std::to_string(kMaxListCount) + " fit in an update file");

    // With an empty image both stay 0: the page size goes unchecked and the file holds no pages.
    std::size_t words = 0;
    std::size_t pageCount = 0;
    if (!image.empty()) {
        // At least one data word must fit, or pageBytes below would be 0 and the division would
        // fail.
        if (options.PageSize < kPageHeaderSize + 2)
            throw EError("page size " + std::to_string(options.PageSize) +
                         " leaves no room for data after the 8-byte page header");
        // An odd byte is dropped, as the reader does: page size 65 gives 28 words, so each page
        // takes 64 bytes.
        words = (options.PageSize - kPageHeaderSize) / 2;
        if (words > kMaxPageWords)
            throw EError("page size " + std::to_string(options.PageSize) + " gives " + std::to_string(words) +
                         " words per page, at most " + std::to_string(kMaxPageWords) + " fit in a page frame");
        const std::size_t pageBytes = 2 * words;
        pageCount = (image.size() + pageBytes - 1) / pageBytes;
        if (pageCount > kMaxPageCount)
            throw EError("the image needs " + std::to_string(pageCount) + " pages of " +
                         std::to_string(options.PageSize) + " bytes, at most " +
                         std::to_string(kMaxPageCount) + " fit in an update file");
    }

    TBytes out;
    const std::size_t pageLength = kPageHeaderSize + 2 * words;
    out.reserve(std::max(kMinFileSizeBase + hwList.size(),
                         kBootFileHeaderSize + 2 * (hwList.size() + options.SwList.size() + 1) +
                             pageCount * pageLength));

    const TBootFileHeader header;
    for (const char c : header.Magic)
        out.push_back(static_cast<std::uint8_t>(c));
    AppendU16(out, 0);
    AppendU16(out, static_cast<std::uint16_t>(pageCount));
    AppendU16(out, options.PageSize);
    AppendU16(out, 0);
    AppendU16(out, options.HwMinor);
    out.push_back(options.HwRevision);
    out.push_back(options.HwMajor);
    AppendU16(out, static_cast<std::uint16_t>(hwList.size()));
    AppendU16(out, static_cast<std::uint16_t>(options.SwList.size()));

    for (std::uint16_t entry : hwList)
        AppendU16(out, entry);
    for (std::uint16_t entry : options.SwList)
        AppendU16(out, entry);
    AppendU16(out, 0);

    // Image bytes go out in their own order; erased flash reads 0xFF, so that pads the tail.
    for (std::size_t k = 0; k < pageCount; ++k) {
        out.insert(out.end(), options.PageHeader.begin(), options.PageHeader.end());
        // With 28 words and a 100-byte image, page 1 starts at 56 and ends at 100: 44 image bytes,
        // then 12 of padding.
        const std::size_t start = k * 2 * words;
        const std::size_t end = std::min(start + 2 * words, image.size());
        out.insert(out.end(), image.begin() + static_cast<std::ptrdiff_t>(start),
                   image.begin() + static_cast<std::ptrdiff_t>(end));
        out.insert(out.end(), start + 2 * words - end, 0xFF);
    }

    // The reader wants a minimum length whatever the content.
    const std::size_t minSize = kMinFileSizeBase + hwList.size();
    // One hardware entry and no pages make 30 bytes, which grow to 283.
    if (out.size() < minSize)
        out.resize(minSize, 0);
    return out;
}
