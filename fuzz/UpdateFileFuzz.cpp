// The update file reader on any bytes: a complete result that agrees with the
// bytes, or EBadFormat; never a crash, and never more memory than the bytes
// present justify (the script runs it under a malloc limit).

#include "FuzzSupport.h"

#include "updatefile/UpdateFile.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace {

std::uint16_t U16At(const std::uint8_t* data, std::size_t offset)
{
    return static_cast<std::uint16_t>(data[offset] | data[offset + 1] << 8);
}

// Checks a successful read against the bytes it came from, decoded here again
// field by field from the documented layout.
void CheckAgainstBytes(const TUpdateFile& file, const std::uint8_t* data, std::size_t size)
{
    const std::uint16_t pageCount = U16At(data, 12);
    const std::uint16_t pageSize = U16At(data, 14);
    const std::uint16_t hwCount = U16At(data, 22);
    const std::uint16_t swCount = U16At(data, 24);

    FUZZ_REQUIRE(file.PageCount == pageCount && file.Header.PageCount == pageCount);
    FUZZ_REQUIRE(file.PageSize == pageSize && file.Header.PageSize == pageSize);
    FUZZ_REQUIRE(file.HwMinor == U16At(data, 18) && file.HwRevision == data[20] && file.HwMajor == data[21]);
    FUZZ_REQUIRE(file.Header.HwListCount == hwCount && file.Header.SwListCount == swCount);
    FUZZ_REQUIRE(hwCount <= 20);
    FUZZ_REQUIRE(size >= 282u + hwCount);

    const std::size_t words = pageSize >= kPageHeaderSize ? (pageSize - kPageHeaderSize) / 2 : 0;
    const std::size_t pageLength = kPageHeaderSize + 2 * words;
    // Everything the result holds was present in the input.
    const std::size_t listsEnd = kBootFileHeaderSize + 2 * (std::size_t{hwCount} + swCount);
    FUZZ_REQUIRE(listsEnd + 2 + pageCount * pageLength <= size);

    FUZZ_REQUIRE(file.HwRevisions.size() == hwCount && file.SwVersions.size() == swCount);
    for (std::size_t i = 0; i < hwCount; ++i)
        FUZZ_REQUIRE(file.HwRevisions[i] == U16At(data, kBootFileHeaderSize + 2 * i));
    for (std::size_t i = 0; i < swCount; ++i)
        FUZZ_REQUIRE(file.SwVersions[i] == U16At(data, kBootFileHeaderSize + 2 * (hwCount + i)));

    FUZZ_REQUIRE(file.Pages.Count() == pageCount);
    if (pageCount > 0) {
        // A page has to fit a page frame, whose checksum count is 16 bits wide.
        FUZZ_REQUIRE(pageSize >= kPageHeaderSize);
        FUZZ_REQUIRE(11 + 2 * words <= 0xFFFF);
    }
    std::size_t offset = listsEnd + 2;
    for (std::int32_t k = 0; k < pageCount; ++k, offset += pageLength) {
        const TVarLoadPage* page = file.Pages.Find(k);
        FUZZ_REQUIRE(page != nullptr);
        FUZZ_REQUIRE(std::equal(page->Header.begin(), page->Header.end(), data + offset));
        FUZZ_REQUIRE(page->Words.size() == words);
        for (std::size_t i = 0; i < words; ++i)
            FUZZ_REQUIRE(page->Words[i] == U16At(data, offset + kPageHeaderSize + 2 * i));
    }

    FUZZ_REQUIRE(HardwareLines(file.HwMajor, file.HwMinor, file.HwRevisions).size() == hwCount);
    FUZZ_REQUIRE(SoftwareLines(file.SwVersions).size() == swCount);
}

bool SameResult(const TUpdateFile& a, const TUpdateFile& b)
{
    return a.Path == b.Path && a.Header.Magic == b.Header.Magic && a.Header.Reserved1 == b.Header.Reserved1 &&
           a.Header.Reserved2 == b.Header.Reserved2 && a.PageCount == b.PageCount && a.PageSize == b.PageSize &&
           a.HwMinor == b.HwMinor && a.HwRevision == b.HwRevision && a.HwMajor == b.HwMajor &&
           a.HwRevisions == b.HwRevisions && a.SwVersions == b.SwVersions && a.Pages == b.Pages;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static TScratchDir scratch;
    static const std::string path = scratch / "input.upk";

    std::optional<TUpdateFile> parsed;
    std::optional<std::string> parseError;
    try {
        parsed = ParseUpdateFile(data, size, path);
        CheckAgainstBytes(*parsed, data, size);
    } catch (const EBadFormat& e) {
        FUZZ_REQUIRE(e.Message() == "Bad file format." && !e.Detail().empty());
        parseError = e.Detail();
    }

    // The file reader stops at what the header declares; that must never change the verdict.
    WriteFileBytes(path, data, size);
    try {
        const TUpdateFile read = ReadUpdateFile(path);
        FUZZ_REQUIRE(parsed && SameResult(read, *parsed));
    } catch (const EBadFormat& e) {
        FUZZ_REQUIRE(parseError && e.Detail() == *parseError);
    }
    return 0;
}
