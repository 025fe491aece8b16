#pragma once

#include "platform/Error.h"
#include "platform/Types.h"

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The 26-byte header at the front of an update file, fields little-endian.
struct TBootFileHeader {
    std::array<char, 10> Magic{'B', 'O', 'O', 'T', '_', 'F', 'I', 'L', 'E', '\0'};
    std::uint16_t Reserved1 = 0;   // offset 10, not interpreted
    std::uint16_t PageCount = 0;   // offset 12
    std::uint16_t PageSize = 0;    // offset 14, bytes per page counting its 8-byte header
    std::uint16_t Reserved2 = 0;   // offset 16, not interpreted
    std::uint16_t HwMinor = 0;     // offset 18
    std::uint8_t HwRevision = 0;   // offset 20
    std::uint8_t HwMajor = 0;      // offset 21
    std::uint16_t HwListCount = 0; // offset 22, at most 20
    std::uint16_t SwListCount = 0; // offset 24
};

constexpr std::size_t kBootFileHeaderSize = 26;
constexpr std::size_t kPageHeaderSize = 8;

// One page of the image: its 8 opaque header bytes and its data words.
struct TVarLoadPage {
    std::array<std::uint8_t, kPageHeaderSize> Header{};
    TWords Words;

    bool operator==(const TVarLoadPage&) const = default;
};

// Page table: ordered by page index.
class TVarLoadPages {
public:
    using TMap = std::map<std::int32_t, TVarLoadPage>;

    // Indexing lookup: a missing index first gets an empty page (zero header, no words).
    TVarLoadPage& operator[](std::int32_t index) { return FPages[index]; }
    // Insertion that leaves an existing entry untouched; true when the page was added.
    bool Insert(std::int32_t index, TVarLoadPage page) { return FPages.emplace(index, std::move(page)).second; }

    const TVarLoadPage* Find(std::int32_t index) const
    {
        auto it = FPages.find(index);
        return it == FPages.end() ? nullptr : &it->second;
    }
    std::size_t Count() const { return FPages.size(); }
    bool Empty() const { return FPages.empty(); }
    void Clear() { FPages.clear(); }
    TMap::const_iterator begin() const { return FPages.begin(); }
    TMap::const_iterator end() const { return FPages.end(); }

    bool operator==(const TVarLoadPages&) const = default;

private:
    TMap FPages;
};

// Everything a successful read yields.
struct TUpdateFile {
    std::string Path;
    TBootFileHeader Header;
    std::uint16_t HwMinor = 0;
    std::uint8_t HwRevision = 0;
    std::uint8_t HwMajor = 0;
    std::uint32_t PageSize = 0;  // 0 = nothing loaded
    std::uint16_t PageCount = 0;
    TVarLoadPages Pages;
    TWords HwRevisions;
    TWords SwVersions;
};

// A file that is not an update file. Message() is always "Bad file format.";
// Detail() says precisely why, for the terminal.
class EBadFormat : public EError {
public:
    explicit EBadFormat(std::string detail) : EError("Bad file format."), FDetail(std::move(detail)) {}
    const std::string& Detail() const noexcept { return FDetail; }

private:
    std::string FDetail;
};

// Pure readers: a complete result or an exception, nothing half-read.
// ParseUpdateFile raises EBadFormat; ReadUpdateFile also raises
// EError("<path>: <system reason>") when the file cannot be opened or read, and
// EError("<path>: not a regular file") for a FIFO or a device, never waiting on it.
// Both raise EError("<path>: not enough memory to read <n> bytes") when the
// pages the header declares do not fit in memory. The file is read a page at
// a time: its bytes are held once, in the page table.
TUpdateFile ParseUpdateFile(const std::uint8_t* data, std::size_t size, std::string path = {});
TUpdateFile ReadUpdateFile(const std::string& path);

// "2.105.3": major.minor.entry, decimal.
std::string HardwareLine(std::uint8_t hwMajor, std::uint16_t hwMinor, std::uint16_t entry);
// "1.2.0.3": the four nibbles of w from the most significant.
std::string SoftwareLine(std::uint16_t w);
// The lines as the sorted list boxes show them: ascending text order, duplicates kept.
std::vector<std::string> HardwareLines(std::uint8_t hwMajor, std::uint16_t hwMinor, const TWords& hwRevisions);
std::vector<std::string> SoftwareLines(const TWords& swVersions);

// Making an update file from a raw image (upk pack, tests, the simulator's fixtures).
struct TPackOptions {
    std::uint16_t PageSize = 264;
    std::uint8_t HwMajor = 0;
    std::uint16_t HwMinor = 0;
    std::uint8_t HwRevision = 0;
    TWords HwList;  // empty: the header's revision alone
    TWords SwList;
    std::array<std::uint8_t, kPageHeaderSize> PageHeader{};
};
// The last page is padded with 0xFF; the file is made up to the reader's minimum length.
// Raises EError when the options cannot make a readable file.
TBytes PackUpdateFile(const TBytes& image, const TPackOptions& options);
