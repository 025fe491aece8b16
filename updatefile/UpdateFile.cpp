#include "updatefile/UpdateFile.h"

#include "platform/WholeFile.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>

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

bool HasMagic(const TBootFileHeader& h)
{
    // Compared as zero-terminated text: the letters and the zero byte after them.
    return std::memcmp(h.Magic.data(), kMagic, sizeof kMagic) == 0;
}

// Where each part of the content a header declares ends, in bytes from the file's start.
struct TLayout {
    std::uint32_t Words = 0;  // data words per page; none when the page size is below its header
    std::uint64_t PageLength = 0;
    std::uint64_t HwEnd = 0;
    std::uint64_t SwEnd = 0;
    std::uint64_t WordEnd = 0;
    std::uint64_t PagesEnd = 0;
};

TLayout LayoutOf(const TBootFileHeader& h)
{
    TLayout l;
    if (h.PageSize >= kPageHeaderSize)
        l.Words = (h.PageSize - kPageHeaderSize) / 2u;
    l.PageLength = kPageHeaderSize + 2ull * l.Words;
    l.HwEnd = kBootFileHeaderSize + 2ull * h.HwListCount;
    l.SwEnd = l.HwEnd + 2ull * h.SwListCount;
    l.WordEnd = l.SwEnd + 2;
    l.PagesEnd = l.WordEnd + h.PageCount * l.PageLength;
    return l;
}

// Throws when the declared content runs past the end of the file, naming the part in
// which the file ends; this runs before anything is allocated.
void CheckDeclaredContent(const TBootFileHeader& h, const TLayout& l, std::uint64_t size)
{
    if (size >= l.PagesEnd)
        return;
    std::string where;
    if (size < l.HwEnd)
        where = "inside the hardware list";
    else if (size < l.SwEnd)
        where = "inside the software list";
    else if (size < l.WordEnd)
        where = "inside the word after the lists";
    else
        where = "inside page " + Str((size - l.WordEnd) / l.PageLength) + " of " + Str(h.PageCount);
    throw EBadFormat("file ends at byte " + Str(size) + " " + where + ", its header declares " +
                     Str(l.PagesEnd) + " bytes");
}

// Appends up to `count` further bytes of the input to `out`, fewer only at its end.
using TFill = std::function<std::size_t(TBytes& out, std::size_t count)>;

std::string NotEnoughMemory(const std::string& path, std::uint64_t bytes)
{
    return (path.empty() ? std::string("update file") : path) + ": not enough memory to read " + Str(bytes) + " bytes";
}

// Reads the input front to back, taking the pages one at a time, so the file's bytes are
// held once, in the page table, and never as a whole as well. `declared` follows how many
// bytes the file is known to need.
TUpdateFile Parse(const TFill& fill, const std::string& path, std::uint64_t& declared)
{
    TBytes front;
    fill(front, kBootFileHeaderSize);
    if (front.size() < kBootFileHeaderSize)
        throw EBadFormat("file is " + Str(front.size()) + " bytes long, shorter than the " +
                         Str(kBootFileHeaderSize) + "-byte header");

    const TBootFileHeader h = DecodeHeader(front.data());
    if (!HasMagic(h))
        throw EBadFormat("no \"BOOT_FILE\" mark at the start of the file");
    if (h.HwListCount > kMaxHwListCount)
        throw EBadFormat("hardware list of " + Str(h.HwListCount) + " entries, at most " +
                         Str(kMaxHwListCount) + " are allowed");

    // The front: the header, the lists and the word after them, and at least the minimum length.
    // A front that ends early is the whole file.
    const std::uint64_t minSize = kMinFileSizeBase + h.HwListCount;
    const TLayout layout = LayoutOf(h);
    const std::uint64_t frontEnd = std::max(minSize, layout.WordEnd);
    declared = std::max(frontEnd, layout.PagesEnd);
    fill(front, static_cast<std::size_t>(frontEnd - front.size()));
    if (front.size() < minSize)
        throw EBadFormat("file is " + Str(front.size()) + " bytes long, at least " + Str(minSize) +
                         " are required");

    // Without pages the page size is only stored; with pages it must leave room for the
    // page header and fit a page frame.
    if (h.PageCount > 0 && h.PageSize < kPageHeaderSize)
        throw EBadFormat("page size " + Str(h.PageSize) + " is smaller than the " +
                         Str(kPageHeaderSize) + "-byte page header");
    if (h.PageCount > 0 && layout.Words > kMaxPageWords)
        throw EBadFormat("page size " + Str(h.PageSize) + " gives " + Str(layout.Words) +
                         " words per page, at most " + Str(kMaxPageWords) + " fit in a page frame");
    if (front.size() < frontEnd)
        CheckDeclaredContent(h, layout, front.size());

    TUpdateFile file;
    file.Path = path;
    file.Header = h;
    file.HwMinor = h.HwMinor;
    file.HwRevision = h.HwRevision;
    file.HwMajor = h.HwMajor;
    file.PageSize = h.PageSize;
    file.PageCount = h.PageCount;

    const std::uint8_t* p = front.data() + kBootFileHeaderSize;
    file.HwRevisions.reserve(h.HwListCount);
    for (std::uint16_t i = 0; i < h.HwListCount; ++i, p += 2)
        file.HwRevisions.push_back(ReadU16(p));
    file.SwVersions.reserve(h.SwListCount);
    for (std::uint16_t i = 0; i < h.SwListCount; ++i, p += 2)
        file.SwVersions.push_back(ReadU16(p));

    // Page bytes that came with the front are used first; then the input is read a page at a time.
    std::size_t frontUsed = static_cast<std::size_t>(layout.WordEnd);
    TBytes record;
    for (std::int32_t k = 0; k < h.PageCount; ++k) {
        record.clear();
        const std::size_t fromFront = std::min<std::size_t>(front.size() - frontUsed, layout.PageLength);
        record.insert(record.end(), front.begin() + frontUsed, front.begin() + frontUsed + fromFront);
        frontUsed += fromFront;
        if (record.size() < layout.PageLength)
            fill(record, static_cast<std::size_t>(layout.PageLength - record.size()));
        if (record.size() < layout.PageLength)
            CheckDeclaredContent(h, layout, layout.WordEnd + k * layout.PageLength + record.size());

        TVarLoadPage page;
        std::memcpy(page.Header.data(), record.data(), kPageHeaderSize);
        page.Words.resize(layout.Words);
        const std::uint8_t* w = record.data() + kPageHeaderSize;
        for (std::uint32_t i = 0; i < layout.Words; ++i, w += 2)
            page.Words[i] = ReadU16(w);
        file.Pages.Insert(k, std::move(page));
    }
    return file;
}

// Parse, with running out of memory turned into an error the operator can read; by the
// time it is raised, what was read so far is gone.
template <class TOpen>
TUpdateFile ParseGuarded(const std::string& path, TOpen open)
{
    std::uint64_t declared = kBootFileHeaderSize;
    try {
        return open(declared);
    } catch (const std::bad_alloc&) {
        throw EError(NotEnoughMemory(path, declared));
    }
}

}  // namespace

TUpdateFile ParseUpdateFile(const std::uint8_t* data, std::size_t size, std::string path)
{
    std::size_t offset = 0;
    const TFill fill = [&](TBytes& out, std::size_t count) {
        const std::size_t n = std::min(count, size - offset);
        out.insert(out.end(), data + offset, data + offset + n);
        offset += n;
        return n;
    };
    return ParseGuarded(path, [&](std::uint64_t& declared) { return Parse(fill, path, declared); });
}

TUpdateFile ReadUpdateFile(const std::string& path)
{
    // Read only as far as the parser asks, so a large file that is no update
    // file costs no more than its header. A FIFO or a device is refused unread:
    // it could block or never end.
    return ParseGuarded(path, [&path](std::uint64_t& declared) {
        TFileReader file(path, TFileKind::Regular);
        return Parse([&file](TBytes& out, std::size_t count) { return file.ReadInto(out, count); }, path, declared);
    });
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
