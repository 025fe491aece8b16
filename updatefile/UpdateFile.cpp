#include "updatefile/UpdateFile.h"

#include "platform/WholeFile.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr char kMagic[] = "BOOT_FILE";
constexpr std::uint16_t kMaxHwListCount = 20;
// The file must be at least this long plus HwListCount bytes, however short its content.
constexpr std::uint64_t kMinFileSizeBase = 282;
// A page frame's checksum covers 11 + 2 * W bytes with a 16-bit count.
constexpr std::uint32_t kMaxPageWords = 32762;

std::uint16_t ReadU16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

TBootFileHeader DecodeHeader(const std::uint8_t* p)
{
    TBootFileHeader h;
    std::memcpy(h.Magic.data(), p, h.Magic.size());
    h.Reserved1 = ReadU16(p + 10);
    h.PageCount = ReadU16(p + 12);
    h.PageSize = ReadU16(p + 14);
    h.Reserved2 = ReadU16(p + 16);
    h.HwMinor = ReadU16(p + 18);
    h.HwRevision = p[20];
    h.HwMajor = p[21];
    h.HwListCount = ReadU16(p + 22);
    h.SwListCount = ReadU16(p + 24);
    return h;
}

std::string Str(std::uint64_t n)
{
    return std::to_string(n);
}

// Throws when the content the header declares runs past the end of the file, naming
// the part in which the file ends; nothing is allocated before this has passed.
void CheckDeclaredContent(const TBootFileHeader& h, std::uint32_t pageLength, std::uint64_t size)
{
    const std::uint64_t hwEnd = kBootFileHeaderSize + 2ull * h.HwListCount;
    const std::uint64_t swEnd = hwEnd + 2ull * h.SwListCount;
    const std::uint64_t wordEnd = swEnd + 2;
    const std::uint64_t pagesEnd = wordEnd + std::uint64_t{h.PageCount} * pageLength;
    if (size >= pagesEnd)
        return;

    std::string where;
    if (size < hwEnd)
        where = "inside the hardware list";
    else if (size < swEnd)
        where = "inside the software list";
    else if (size < wordEnd)
        where = "inside the word after the lists";
    else
        where = "inside page " + Str((size - wordEnd) / pageLength) + " of " + Str(h.PageCount);
    throw EBadFormat("file ends at byte " + Str(size) + " " + where + ", its header declares " +
                     Str(pagesEnd) + " bytes");
}

}  // namespace

TUpdateFile ParseUpdateFile(const std::uint8_t* data, std::size_t size, std::string path)
{
    const std::uint64_t fileSize = size;
    if (fileSize < kBootFileHeaderSize)
        throw EBadFormat("file is " + Str(fileSize) + " bytes long, shorter than the " +
                         Str(kBootFileHeaderSize) + "-byte header");

    const TBootFileHeader h = DecodeHeader(data);
    // Compared as zero-terminated text: the letters and the zero byte after them.
    if (std::memcmp(h.Magic.data(), kMagic, sizeof kMagic) != 0)
        throw EBadFormat("no \"BOOT_FILE\" mark at the start of the file");
    if (h.HwListCount > kMaxHwListCount)
        throw EBadFormat("hardware list of " + Str(h.HwListCount) + " entries, at most " +
                         Str(kMaxHwListCount) + " are allowed");
    const std::uint64_t minSize = kMinFileSizeBase + h.HwListCount;
    if (fileSize < minSize)
        throw EBadFormat("file is " + Str(fileSize) + " bytes long, at least " + Str(minSize) +
                         " are required");

    // A page size below the page header would make the unsigned word count wrap.
    if (h.PageCount > 0 && h.PageSize < kPageHeaderSize)
        throw EBadFormat("page size " + Str(h.PageSize) + " is smaller than the " +
                         Str(kPageHeaderSize) + "-byte page header");
    const std::uint32_t words = (std::uint32_t{h.PageSize} - kPageHeaderSize) / 2;
    if (h.PageCount > 0 && words > kMaxPageWords)
        throw EBadFormat("page size " + Str(h.PageSize) + " gives " + Str(words) +
                         " words per page, at most " + Str(kMaxPageWords) + " fit in a page frame");
    const std::uint32_t pageLength = kPageHeaderSize + 2 * words;
    CheckDeclaredContent(h, pageLength, fileSize);

    TUpdateFile file;
    file.Path = std::move(path);
    file.Header = h;
    file.HwMinor = h.HwMinor;
    file.HwRevision = h.HwRevision;
    file.HwMajor = h.HwMajor;
    file.PageSize = h.PageSize;
    file.PageCount = h.PageCount;

    const std::uint8_t* p = data + kBootFileHeaderSize;
    file.HwRevisions.reserve(h.HwListCount);
    for (std::uint16_t i = 0; i < h.HwListCount; ++i, p += 2)
        file.HwRevisions.push_back(ReadU16(p));
    file.SwVersions.reserve(h.SwListCount);
    for (std::uint16_t i = 0; i < h.SwListCount; ++i, p += 2)
        file.SwVersions.push_back(ReadU16(p));
    p += 2;  // a word that carries nothing

    for (std::int32_t k = 0; k < h.PageCount; ++k) {
        TVarLoadPage page;
        std::memcpy(page.Header.data(), p, kPageHeaderSize);
        p += kPageHeaderSize;
        page.Words.reserve(words);
        for (std::uint32_t i = 0; i < words; ++i, p += 2)
            page.Words.push_back(ReadU16(p));
        file.Pages.Insert(k, std::move(page));
    }
    return file;
}

TUpdateFile ReadUpdateFile(const std::string& path)
{
    const TBytes bytes = ReadWholeFile(path);
    return ParseUpdateFile(bytes.data(), bytes.size(), path);
}

std::string HardwareLine(std::uint8_t hwMajor, std::uint16_t hwMinor, std::uint16_t entry)
{
    return Str(hwMajor) + "." + Str(hwMinor) + "." + Str(entry);
}

std::string SoftwareLine(std::uint16_t w)
{
    return Str((w >> 12) & 15) + "." + Str((w >> 8) & 15) + "." + Str((w >> 4) & 15) + "." + Str(w & 15);
}

namespace {

// Plain text order, as a sorted list box shows its lines; equal lines stay.
std::vector<std::string> Sorted(std::vector<std::string> lines)
{
    std::sort(lines.begin(), lines.end());
    return lines;
}

}  // namespace

std::vector<std::string> HardwareLines(std::uint8_t hwMajor, std::uint16_t hwMinor, const TWords& hwRevisions)
{
    std::vector<std::string> lines;
    lines.reserve(hwRevisions.size());
    for (std::uint16_t entry : hwRevisions)
        lines.push_back(HardwareLine(hwMajor, hwMinor, entry));
    return Sorted(std::move(lines));
}

std::vector<std::string> SoftwareLines(const TWords& swVersions)
{
    std::vector<std::string> lines;
    lines.reserve(swVersions.size());
    for (std::uint16_t w : swVersions)
        lines.push_back(SoftwareLine(w));
    return Sorted(std::move(lines));
}
