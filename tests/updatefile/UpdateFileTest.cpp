/*
 * Checks the reading, packing and printing of update files. TFileBuilder writes a file field by
 * field, with the declared counts apart from the data, so a test can make one field disagree with
 * the rest; Truncated and WithByte then alter the finished bytes, and Parse hands them to the
 * reader. The refused and accepted files are tables of functions that make the bytes, each with
 * the expected reason or a check. The packing tests go the other way round: an image passes
 * through PackUpdateFile and Parse and must come back byte for byte.
 */
#include "AllocationBudget.h"
#include "support/Files.h"
#include "updatefile/UpdateFile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <unistd.h>

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Low byte first, the order of every 16-bit field in the file: 0x1203 is written as 03 12.
void PutU16(TBytes& out, std::uint16_t value)
{
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// Writes update files field by field, independently of the packer, so that a test
// can also make the ones the reader must refuse.
struct TFileBuilder {
    // The length is given because the zero at the end belongs to the ten magic bytes; without it
    // the string would stop after nine.
    std::string Magic{"BOOT_FILE\0", 10};
    std::uint16_t Reserved1 = 0;
    // Not derived from Records: a test that adds pages must set it too, or leave the two apart on
    // purpose.
    std::uint16_t PageCount = 0;
    std::uint16_t PageSize = 264;
    std::uint16_t HwMinor = 0;
    std::uint8_t HwRevision = 0;
    std::uint8_t HwMajor = 0;
    TWords HwList;
    TWords SwList;
    std::optional<std::uint16_t> HwListCount;  // default: HwList's size
    std::optional<std::uint16_t> SwListCount;  // default: SwList's size
    TBytes Records;                            // the page records as they stand in the file
    std::optional<std::size_t> PadTo;          // default: the reader's minimum, 282 + HwListCount

    // A record of 8 header bytes and the given words.
    TFileBuilder& AddPage(std::array<std::uint8_t, 8> header, const TWords& words)
    {
        // Nothing checks the number of words against PageSize; the caller has to pass (PageSize -
        // 8) / 2 of them for the record to fit the header.
        Records.insert(Records.end(), header.begin(), header.end());
        for (std::uint16_t w : words)
            PutU16(Records, w);
        return *this;
    }

    TBytes Build() const
    {
        TBytes out(Magic.begin(), Magic.end());
        // The declared count, which may differ from the entries really written. It also sets the
        // default length below, so a false count alone does not make the file too short.
        const std::uint16_t hwCount = HwListCount.value_or(static_cast<std::uint16_t>(HwList.size()));
        PutU16(out, Reserved1);
        PutU16(out, PageCount);
        PutU16(out, PageSize);
        PutU16(out, 0xBEEF);  // not interpreted
        PutU16(out, HwMinor);
        // The version is not stored in the order it is printed: minor at offset 18, revision at
        // 20, major at 21. The two list counts follow and end the 26-byte header.
        out.push_back(HwRevision);
        out.push_back(HwMajor);
        PutU16(out, hwCount);
        PutU16(out, SwListCount.value_or(static_cast<std::uint16_t>(SwList.size())));
        for (std::uint16_t w : HwList)
            PutU16(out, w);
        for (std::uint16_t w : SwList)
            PutU16(out, w);
        PutU16(out, 0xDEAD);  // the word after the lists, ignored
        out.insert(out.end(), Records.begin(), Records.end());
        const std::size_t padTo = PadTo.value_or(282 + hwCount);
        // Padding only lengthens. A PadTo below the content has no effect, so files that end early
        // are made with Truncated.
        if (out.size() < padTo)
            out.resize(padTo, 0);
        return out;
    }
};

// The name only labels the bytes: it comes back as the result's Path.
TUpdateFile Parse(const TBytes& bytes)
{
    return ParseUpdateFile(bytes.data(), bytes.size(), "test.upk");
}

TBytes Truncated(TBytes bytes, std::size_t size)
{
    // A size above the present one would add zeros instead of cutting, so callers must stay at or
    // below the built length.
    bytes.resize(size);
    return bytes;
}

TBytes WithByte(TBytes bytes, std::size_t offset, std::uint8_t value)
{
    // at() raises for an offset outside the file, so a wrong offset in a case cannot write past
    // the end.
    bytes.at(offset) = value;
    return bytes;
}

// Fills every word of page k with k, so a page that is read from the wrong place can be told by
// its content.
TFileBuilder WithPages(std::uint16_t pageSize, std::uint16_t pageCount)
{
    TFileBuilder b;
    b.PageSize = pageSize;
    b.PageCount = pageCount;
    // Sizes below 8 are wanted here for the refused files. Without the guard, page size 0 would
    // give -4 words, a huge number once converted to size_t.
    const std::size_t words = pageSize >= 8 ? (pageSize - 8) / 2 : 0;
    for (std::uint16_t k = 0; k < pageCount; ++k)
        b.AddPage({}, TWords(words, static_cast<std::uint16_t>(k)));
    return b;
}

// ---- Files the reader refuses -------------------------------------------------

struct TRejectCase {
    // Becomes part of the test's name, so it must be unique in its table and hold only letters,
    // digits and underscores.
    const char* Name;
    // A function rather than the bytes, so each file is built when its test runs and not while the
    // tests are being registered.
    std::function<TBytes()> Make;
    const char* Detail;  // a part of the precise reason
};

// GoogleTest finds this by its name and prints the case as its name instead of a dump of its
// bytes.
void PrintTo(const TRejectCase& c, std::ostream* os) { *os << c.Name; }

class RejectTest : public ::testing::TestWithParam<TRejectCase> {};

TEST_P(RejectTest, RaisesBadFormatWithItsReason)
{
    const TBytes bytes = GetParam().Make();
    try {
        Parse(bytes);
        // Ends the test without raising, so the handler below does not see it. An exception of
        // another type leaves the test and fails it as well.
        FAIL() << "accepted";
    } catch (const EBadFormat& e) {
        // The message is the same for every refusal; what tells the cases apart is in the detail.
        EXPECT_EQ(e.Message(), "Bad file format.");
        EXPECT_THAT(e.Detail(), HasSubstr(GetParam().Detail));
    }
}

// No lists and no pages: 26 header bytes and the word after the lists make 28, padded with zeros
// to the required 282.
const TBytes kMinimal = TFileBuilder{}.Build();

INSTANTIATE_TEST_SUITE_P(
    UpdateFile, RejectTest,
    ::testing::Values(
        TRejectCase{"Empty", [] { return TBytes{}; }, "0 bytes long, shorter than the 26-byte header"},
        TRejectCase{"Bytes25", [] { return Truncated(kMinimal, 25); }, "25 bytes long"},
        TRejectCase{"HeaderOnly", [] { return Truncated(kMinimal, 26); }, "26 bytes long, at least 282"},
        TRejectCase{"OneBelowMinimum", [] { return Truncated(kMinimal, 281); }, "281 bytes long, at least 282"},
        TRejectCase{"OneBelowMinimumWithFiveRevisions",
                    [] {
                        // Each hardware entry raises the minimum by one byte, though it takes two
                        // in the file: five entries need 282 + 5 = 287, and 286 is one short.
                        TFileBuilder b;
                        b.HwList = {1, 2, 3, 4, 5};
                        return Truncated(b.Build(), 286);
                    },
                    "286 bytes long, at least 287"},
        TRejectCase{"HwListCount21",
                    [] {
                        TFileBuilder b;
                        b.HwList = TWords(21, 7);
                        // Long enough for the 21 entries and the minimum, so only the count can be
                        // the reason for the refusal.
                        b.PadTo = 4000;
                        return b.Build();
                    },
                    "hardware list of 21 entries"},
        TRejectCase{"HwListCount21WithoutEntries",
                    [] {
                        TFileBuilder b;
                        // The default padding follows this count, 282 + 21 = 303 bytes, so the
                        // length check passes and the count itself is refused.
                        b.HwListCount = 21;
                        return b.Build();
                    },
                    "hardware list of 21 entries"},
        TRejectCase{"LowerCaseMagic",
                    [] {
                        TFileBuilder b;
                        // Keeps the zero at the end, so the letters' case is the only difference
                        // from a good magic.
                        b.Magic = std::string("boot_file\0", 10);
                        return b.Build();
                    },
                    "BOOT_FILE"},
        TRejectCase{"OtherLetter", [] { return WithByte(kMinimal, 8, 'F'); }, "BOOT_FILE"},
        TRejectCase{"NoZeroAtOffset9", [] { return WithByte(kMinimal, 9, ' '); }, "BOOT_FILE"},
        TRejectCase{"PageSize7WithOnePage", [] { return WithPages(7, 1).Build(); }, "page size 7 is smaller"},
        TRejectCase{"PageSize0WithOnePage", [] { return WithPages(0, 1).Build(); }, "page size 0 is smaller"},
        TRejectCase{"PageOf32763Words", [] { return WithPages(65535, 1).Build(); },
                    "gives 32763 words per page, at most 32762"},
        TRejectCase{"EndsInSoftwareList",
                    [] {
                        TFileBuilder b;
                        // The lists end at 26 + 2 * 300 = 626 and the word after them at 628. Byte
                        // 500 lies inside the software list, yet above the minimum of 282.
                        b.SwList = TWords(300, 0x1203);
                        return Truncated(b.Build(), 500);
                    },
                    "file ends at byte 500 inside the software list, its header declares 628 bytes"},
        TRejectCase{"EndsInWordAfterLists",
                    [] {
                        TFileBuilder b;
                        // 128 versions end at 26 + 256 = 282, exactly the minimum. Byte 283
                        // therefore passes the length check and cuts the following word in half.
                        b.SwList = TWords(128, 1);
                        return Truncated(b.Build(), 283);
                    },
                    "file ends at byte 283 inside the word after the lists, its header declares 284 bytes"},
        TRejectCase{"EndsInLastPage", [] { return Truncated(WithPages(264, 3).Build(), 28 + 2 * 264 + 100); },
                    "file ends at byte 656 inside page 2 of 3, its header declares 820 bytes"},
        TRejectCase{"EndsOneByteShort", [] { return Truncated(WithPages(264, 3).Build(), 819); },
                    "file ends at byte 819 inside page 2 of 3"},
        TRejectCase{"HugeDeclarationInSmallFile",
                    [] {
                        TFileBuilder b;
                        // The declared size is 28 + 65535 * 65532 = 4294639648 bytes, just below
                        // 2^32. The reader has to compare it with the 300 bytes present and name
                        // the first page that is cut.
                        b.PageCount = 65535;
                        b.PageSize = 65532;
                        b.PadTo = 300;
                        return b.Build();
                    },
                    "file ends at byte 300 inside page 0 of 65535, its header declares 4294639648 bytes"},
        TRejectCase{"LargestHeaderInSmallFile",
                    [] {
                        TFileBuilder b;
                        // The page size is too large and the file also ends inside its software
                        // list. The expected reason is the page size, so that check has to come
                        // before the one for the file's end.
                        b.PageCount = 65535;
                        b.PageSize = 65535;
                        b.SwListCount = 65535;
                        b.PadTo = 300;
                        return b.Build();
                    },
                    "page size 65535"}),
    [](const auto& info) { return std::string(info.param.Name); });

// ---- Files the reader accepts -------------------------------------------------

TEST(UpdateFile, HeaderFieldsAndListsAreReadLittleEndian)
{
    TFileBuilder b;
    // The two bytes of the value differ, so reading them in the wrong order would give 0x3412.
    b.HwMinor = 0x1234;
    b.HwRevision = 0x56;
    b.HwMajor = 0x78;
    // The repeated entry shows that the list is kept as it stands, neither sorted nor rid of
    // duplicates.
    b.HwList = {0x0102, 3, 0x0102};
    b.SwList = {0x1203, 0xFFFF};
    const TUpdateFile f = Parse(b.Build());
    EXPECT_EQ(f.Path, "test.upk");
    EXPECT_EQ(f.HwMinor, 0x1234);
    EXPECT_EQ(f.HwRevision, 0x56);
    EXPECT_EQ(f.HwMajor, 0x78);
    EXPECT_EQ(f.Header.HwMinor, 0x1234);
    EXPECT_EQ(f.Header.HwListCount, 3);
    // The value Build always writes at offset 16. The reader hands it on although it gives it no
    // meaning.
    EXPECT_EQ(f.Header.Reserved2, 0xBEEF);
    EXPECT_EQ(f.PageSize, 264u);
    EXPECT_EQ(f.PageCount, 0);
    EXPECT_TRUE(f.Pages.Empty());
    EXPECT_THAT(f.HwRevisions, ElementsAre(0x0102, 3, 0x0102));
    EXPECT_THAT(f.SwVersions, ElementsAre(0x1203, 0xFFFF));
}

struct TAcceptCase {
    const char* Name;
    std::function<TBytes()> Make;
    std::function<void(const TUpdateFile&)> Check;
};

void PrintTo(const TAcceptCase& c, std::ostream* os) { *os << c.Name; }

class AcceptTest : public ::testing::TestWithParam<TAcceptCase> {};

TEST_P(AcceptTest, Reads)
{
    // Declared outside the macro, whose statement has a scope of its own, so that the check can
    // still use it.
    TUpdateFile f;
    // A refusal ends the test here, before Check could look at an empty result.
    ASSERT_NO_THROW(f = Parse(GetParam().Make()));
    GetParam().Check(f);
}

INSTANTIATE_TEST_SUITE_P(
    UpdateFile, AcceptTest,
    ::testing::Values(
        TAcceptCase{"ExactMinimum", [] { return kMinimal; },
                    [](const TUpdateFile& f) { EXPECT_EQ(f.PageSize, 264u); }},
        TAcceptCase{"ExactMinimumWithFiveRevisions",
                    [] {
                        TFileBuilder b;
                        b.HwList = {1, 2, 3, 4, 5};
                        // The built file already has this length; naming it pins the lowest
                        // accepted size, one above the refused 286.
                        return Truncated(b.Build(), 287);
                    },
                    [](const TUpdateFile& f) { EXPECT_THAT(f.HwRevisions, ElementsAre(1, 2, 3, 4, 5)); }},
        TAcceptCase{"HwListCount20",
                    [] {
                        TFileBuilder b;
                        // Twenty entries are the most allowed, one fewer than the refused 21, and
                        // need 282 + 20 = 302 bytes.
                        for (std::uint16_t i = 0; i < 20; ++i)
                            b.HwList.push_back(static_cast<std::uint16_t>(i * 100));
                        return Truncated(b.Build(), 302);
                    },
                    [](const TUpdateFile& f) {
                        ASSERT_EQ(f.HwRevisions.size(), 20u);
                        EXPECT_EQ(f.HwRevisions[19], 1900);
                    }},
        TAcceptCase{"AnythingAtOffsets10And11",
                    [] { return WithByte(WithByte(kMinimal, 10, 0xFF), 11, 'X'); },
                    [](const TUpdateFile& f) { EXPECT_EQ(f.Header.Reserved1, 0x58FF); }},
        TAcceptCase{"NoPagesWithPageSize0", [] { return WithPages(0, 0).Build(); },
                    [](const TUpdateFile& f) {
                        // A page size below 8 is refused only when there are pages to read; with
                        // none it is passed on unchanged.
                        EXPECT_EQ(f.PageSize, 0u);
                        EXPECT_TRUE(f.Pages.Empty());
                    }},
        TAcceptCase{"NoPagesWithPageSize5", [] { return WithPages(5, 0).Build(); },
                    [](const TUpdateFile& f) {
                        EXPECT_EQ(f.PageSize, 5u);
                        EXPECT_EQ(f.PageCount, 0);
                        EXPECT_TRUE(f.Pages.Empty());
                    }},
        TAcceptCase{"NoPagesWithTheLargestPageSize", [] { return WithPages(65535, 0).Build(); },
                    [](const TUpdateFile& f) { EXPECT_EQ(f.PageSize, 65535u); }},
        TAcceptCase{"PageOf32762Words", [] { return WithPages(65533, 1).Build(); },
                    [](const TUpdateFile& f) {
                        // (65533 - 8) / 2 = 32762 words, the odd byte dropped. This is the largest
                        // page size accepted with pages, as 65534 would give 32763 words.
                        ASSERT_EQ(f.Pages.Count(), 1u);
                        EXPECT_EQ(f.Pages.Find(0)->Words.size(), 32762u);
                    }},
        TAcceptCase{"HundredsOfSoftwareVersions",
                    [] {
                        TFileBuilder b;
                        // Only the hardware list has a limit of 20. These 700 entries make the
                        // file 26 + 1400 + 2 = 1428 bytes long, well past the minimum, so nothing
                        // is padded.
                        for (std::uint16_t i = 0; i < 700; ++i)
                            b.SwList.push_back(static_cast<std::uint16_t>(i * 93));
                        return b.Build();
                    },
                    [](const TUpdateFile& f) {
                        ASSERT_EQ(f.SwVersions.size(), 700u);
                        EXPECT_EQ(f.SwVersions[699], static_cast<std::uint16_t>(699 * 93));
                    }}),
    [](const auto& info) { return std::string(info.param.Name); });

// Records are 8 + 2 * W bytes, W = (PageSize - 8) / 2: an odd page size loses its last
// byte and the next record starts right after the last whole word.
class PageRecordTest : public ::testing::TestWithParam<std::uint16_t> {};

TEST_P(PageRecordTest, RecordsFollowEachOther)
{
    // With page size 11 a record has one word and takes 10 bytes, so the pages start at 28, 38 and
    // 48. A reader that stepped by 11 would take the second one from 39.
    const std::uint16_t pageSize = GetParam();
    const std::size_t words = (pageSize - 8) / 2;
    TFileBuilder b;
    b.PageSize = pageSize;
    b.PageCount = 3;
    std::vector<TVarLoadPage> expected;
    for (std::uint8_t k = 0; k < 3; ++k) {
        TVarLoadPage page;
        // Headers run from 0x10, 0x20 and 0x30, and words from 0xA000, 0xA100 and 0xA200. No value
        // occurs in two pages, so a shift or a mix-up shows.
        for (std::uint8_t i = 0; i < 8; ++i)
            page.Header[i] = static_cast<std::uint8_t>(0x10 * (k + 1) + i);
        for (std::size_t i = 0; i < words; ++i)
            page.Words.push_back(static_cast<std::uint16_t>(0xA000 + 0x100 * k + i));
        b.AddPage(page.Header, page.Words);
        expected.push_back(page);
    }
    const TUpdateFile f = Parse(b.Build());
    ASSERT_EQ(f.Pages.Count(), 3u);
    for (std::int32_t k = 0; k < 3; ++k) {
        ASSERT_NE(f.Pages.Find(k), nullptr) << k;
        EXPECT_EQ(*f.Pages.Find(k), expected[k]) << "page " << k;
    }
}

// 8 and 9 give pages without words, 10 and 11 one word, 264 gives 128; each odd size must read
// like the even one below it.
INSTANTIATE_TEST_SUITE_P(UpdateFile, PageRecordTest, ::testing::Values(8, 9, 10, 11, 264),
                         [](const auto& info) { return "PageSize" + std::to_string(info.param); });

TEST(UpdateFile, BytesAfterTheLastRecordAreIgnored)
{
    const TBytes plain = WithPages(40, 10).Build();  // 28 + 400 bytes, above the minimum
    TBytes trailing = plain;
    trailing.insert(trailing.end(), 1000, 0xAA);
    const TUpdateFile a = Parse(plain);
    const TUpdateFile b = Parse(trailing);
    EXPECT_EQ(a.Pages.Count(), 10u);
    EXPECT_EQ(a.Pages, b.Pages);
    // (40 - 8) / 2 = 16 words, all 9 in the last page: it ends right where the extra bytes begin
    // and must hold none of them.
    EXPECT_EQ(b.Pages.Find(9)->Words, TWords(16, 9));
}

TEST(UpdateFile, FilePaddingBeyondShortContentIsIgnored)
{
    // One page of 8 bytes ends long before the minimum length; the padding is not a page.
    TBytes bytes = WithPages(8, 1).Build();
    // The only record ends at 28 + 8 = 36. Padding other than zero would show up in the page if it
    // were read as words.
    std::fill(bytes.begin() + 36, bytes.end(), 0x77);
    const TUpdateFile f = Parse(bytes);
    ASSERT_EQ(f.Pages.Count(), 1u);
    EXPECT_TRUE(f.Pages.Find(0)->Words.empty());
}

// ---- Reading from a path ------------------------------------------------------


TEST(ReadUpdateFile, ReadsAFileUpToItsDeclaredContent)
{
    TTempDir dir;
    const TBytes bytes = WithPages(264, 2).Build();
    TBytes trailing = bytes;
    trailing.insert(trailing.end(), 100000, 0xAA);
    WriteBytes(dir / "a.upk", trailing);
    const TUpdateFile f = ReadUpdateFile(dir / "a.upk");
    EXPECT_EQ(f.Path, dir / "a.upk");
    EXPECT_EQ(f.PageCount, 2);
    // Only the pages are compared, since the two results carry different paths.
    EXPECT_EQ(f.Pages, Parse(bytes).Pages);
}

TEST(ReadUpdateFile, RefusesADeviceUnread)
{
    // A stream without end: reading it whole would never return.
    try {
        ReadUpdateFile("/dev/zero");
        FAIL() << "accepted";
    } catch (const EBadFormat& e) {
        // A complaint about the format would mean that the device's bytes were read, so it fails
        // with a text of its own.
        FAIL() << "read: " << e.Detail();
    } catch (const EError& e) {
        EXPECT_EQ(e.Message(), "/dev/zero: not a regular file");
    }
}

TEST(ReadUpdateFile, BadFormatCarriesTheDetail)
{
    TTempDir dir;
    WriteBytes(dir / "short.upk", Truncated(kMinimal, 100));
    try {
        ReadUpdateFile(dir / "short.upk");
        FAIL() << "accepted";
    } catch (const EBadFormat& e) {
        EXPECT_EQ(e.Message(), "Bad file format.");
        // The whole text is compared here, not a part of it: a file read from a path must give the
        // reader's reason unchanged.
        EXPECT_EQ(e.Detail(), "file is 100 bytes long, at least 282 are required");
    }
}

// Declared pages that do not fit in memory: a clear error naming the file and the size,
// whether the memory runs out at the first page or half-way.
TEST(ReadUpdateFile, NotEnoughMemoryIsAnErrorNamingTheFile)
{
    TTempDir dir;
    const TBytes bytes = WithPages(2048, 64).Build();
    WriteBytes(dir / "big.upk", bytes);
    // 64 records of 2048 bytes after the first 28 make 131100. The text is built before any budget
    // is set, so it does not use up the limit.
    const std::string expected = dir / "big.upk" + ": not enough memory to read 131100 bytes";
    // One page's words take 2040 bytes, so 1000 bytes cannot hold even the first page; 64 KiB is
    // about half of what the file declares.
    for (const std::size_t budget : {std::size_t{1000}, std::size_t{64 * 1024}}) {
        SCOPED_TRACE(budget);
        std::string message;
        try {
            // Lives only inside the try block: it is destroyed before a handler runs, so the
            // handlers can allocate again. The path built for the call counts against the budget
            // too, so the smaller one must leave room for it.
            TAllocationBudget limit(budget);
            ReadUpdateFile(dir / "big.upk");
        } catch (const EBadFormat& e) {
            message = "bad format: " + e.Detail();
        } catch (const EError& e) {
            message = e.Message();
        }
        // If the read succeeds, the message is still empty and the comparison fails.
        EXPECT_EQ(message, expected);
    }
    // With the memory there, the same file reads.
    EXPECT_EQ(ReadUpdateFile(dir / "big.upk").Pages.Count(), 64u);
}

// ---- Lines --------------------------------------------------------------------

TEST(Lines, Formatting)
{
    EXPECT_EQ(HardwareLine(2, 105, 3), "2.105.3");
    EXPECT_EQ(HardwareLine(0, 0, 0), "0.0.0");
    EXPECT_EQ(HardwareLine(255, 65535, 300), "255.65535.300");

    // Each group of four bits is one number, highest first: 0xA05F splits into 10, 0, 5 and 15.
    // 4611 is 0x1203 in decimal.
    const struct {
        std::uint16_t Word;
        const char* Line;
    } software[] = {
        {0x1203, "1.2.0.3"}, {4611, "1.2.0.3"}, {0xFFFF, "15.15.15.15"},
        {0x0000, "0.0.0.0"}, {0xA05F, "10.0.5.15"}, {0x0F00, "0.15.0.0"},
    };
    for (const auto& c : software)
        EXPECT_EQ(SoftwareLine(c.Word), c.Line) << c.Word;
}

TEST(Lines, SortedAsTextWithDuplicatesKept)
{
    // Text order, not number order: "2.105.10" comes before "2.105.3" because '1' sorts before
    // '3'.
    EXPECT_THAT(HardwareLines(2, 105, {9, 10, 3, 10, 1}),
                ElementsAre("2.105.1", "2.105.10", "2.105.10", "2.105.3", "2.105.9"));
    EXPECT_THAT(SoftwareLines({0x1203, 0xA000, 0x0000, 0x1203, 0x2000}),
                ElementsAre("0.0.0.0", "1.2.0.3", "1.2.0.3", "10.0.0.0", "2.0.0.0"));
    EXPECT_TRUE(SoftwareLines({}).empty());
}

// ---- Packing ------------------------------------------------------------------

TBytes Image(std::size_t size)
{
    TBytes image(size);
    // i * 7 alone repeats every 256 bytes, which is just what a 264-byte page carries, so all
    // pages would be equal and swapped ones go unnoticed. The second term shifts the pattern: byte
    // 0 is 0, byte 256 is 1.
    for (std::size_t i = 0; i < size; ++i)
        image[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return image;
}

struct TPackCase {
    const char* Name;
    std::size_t ImageSize;
    std::uint16_t PageSize;
    // The expected count: the image size over the bytes a page carries, rounded up. Page size 13
    // holds two words, so 1001 bytes at 4 a page need 251 pages.
    std::size_t Pages;
};

void PrintTo(const TPackCase& c, std::ostream* os) { *os << c.Name; }

class PackRoundTripTest : public ::testing::TestWithParam<TPackCase> {};

TEST_P(PackRoundTripTest, ReaderGetsTheImageBack)
{
    const TPackCase& c = GetParam();
    TPackOptions options;
    options.PageSize = c.PageSize;
    options.HwMajor = 2;
    options.HwMinor = 105;
    options.HwRevision = 3;
    options.HwList = {3, 9, 10};
    options.SwList = {0x1203, 0xFFFF, 0};
    // Eight different bytes, so a changed order shows; every page must carry them.
    options.PageHeader = {1, 2, 3, 4, 5, 6, 7, 8};
    const TBytes image = Image(c.ImageSize);

    const TBytes packed = PackUpdateFile(image, options);
    const TUpdateFile f = Parse(packed);

    EXPECT_EQ(f.PageSize, c.PageSize);
    EXPECT_EQ(f.PageCount, c.Pages);
    EXPECT_EQ(f.HwMajor, 2);
    EXPECT_EQ(f.HwMinor, 105);
    EXPECT_EQ(f.HwRevision, 3);
    EXPECT_EQ(f.Header.Reserved1, 0);
    EXPECT_EQ(f.Header.Reserved2, 0);
    EXPECT_EQ(f.HwRevisions, options.HwList);
    EXPECT_EQ(f.SwVersions, options.SwList);
    ASSERT_EQ(f.Pages.Count(), c.Pages);

    const std::size_t words = c.PageSize >= 8 ? (c.PageSize - 8) / 2 : 0;
    TBytes data;
    // The bytes are joined in the order the pages come, low byte of each word first, so pages out
    // of order fail the comparison with the image.
    for (const auto& [index, page] : f.Pages) {
        EXPECT_EQ(page.Header, options.PageHeader) << index;
        EXPECT_EQ(page.Words.size(), words) << index;
        for (std::uint16_t w : page.Words) {
            data.push_back(static_cast<std::uint8_t>(w & 0xFF));
            data.push_back(static_cast<std::uint8_t>(w >> 8));
        }
    }
    // Stops the test if bytes are missing, as the comparison below would otherwise run past the
    // end of the data.
    ASSERT_GE(data.size(), image.size());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), data.begin()));
    // What is left of the last page is filled with 0xFF: 1000 bytes in four pages of 256 leave 24.
    // With whole pages the range is empty and the check holds.
    EXPECT_TRUE(std::all_of(data.begin() + static_cast<std::ptrdiff_t>(image.size()), data.end(),
                            [](std::uint8_t b) { return b == 0xFF; }));
    // Three revisions raise the minimum to 285. Six list entries add 12 bytes to the fixed 28, so
    // the 1000-byte image gives 40 + 4 * 264 = 1096, while the empty one is padded to 285.
    EXPECT_EQ(packed.size(), std::max<std::size_t>(285, 28 + 2 * 6 + c.Pages * (8 + 2 * words)));
}

INSTANTIATE_TEST_SUITE_P(
    UpdateFile, PackRoundTripTest,
    ::testing::Values(TPackCase{"EmptyImage", 0, 264, 0}, TPackCase{"WholePages", 512, 264, 2},
                      TPackCase{"PaddedLastPage", 1000, 264, 4}, TPackCase{"OddImageOddPageSize", 1001, 13, 251},
                      TPackCase{"SmallestPage", 5, 10, 3}, TPackCase{"LargestPage", 70000, 65533, 2},
                      TPackCase{"MostPages", 131070, 10, 65535}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(PackUpdateFile, DefaultHardwareListIsTheHeaderRevision)
{
    TPackOptions options;
    // HwList stays untouched, so the 42 expected in the list can only come from this field.
    options.HwRevision = 42;
    const TUpdateFile f = Parse(PackUpdateFile(Image(10), options));
    EXPECT_THAT(f.HwRevisions, ElementsAre(42));
    EXPECT_TRUE(f.SwVersions.empty());
    EXPECT_EQ(f.Pages.Find(0)->Header, (std::array<std::uint8_t, 8>{}));
}

TEST(PackUpdateFile, RefusesWhatCannotBeRead)
{
    // Each row breaks one limit. Page sizes 8 and 9 leave no whole word for data, and 131071 bytes
    // at two a page need 65536 pages, one more than the 16-bit count can hold.
    const struct {
        const char* Name;
        std::size_t ImageSize;
        std::uint16_t PageSize;
        std::size_t HwEntries;
        const char* Reason;
    } cases[] = {
        {"PageSize9", 1, 9, 1, "page size 9 leaves no room"},
        {"PageSize8", 1, 8, 1, "page size 8 leaves no room"},
        {"PageSize0", 1, 0, 1, "page size 0 leaves no room"},
        {"TooManyWords", 1, 65535, 1, "32763 words per page"},
        {"TooManyPages", 131071, 10, 1, "needs 65536 pages"},
        {"TooManyRevisions", 1, 264, 21, "21 entries, at most 20"},
    };
    for (const auto& c : cases) {
        TPackOptions options;
        options.PageSize = c.PageSize;
        options.HwList = TWords(c.HwEntries, 1);
        try {
            PackUpdateFile(Image(c.ImageSize), options);
            // Unlike FAIL, this does not leave the test, so the remaining rows still run.
            ADD_FAILURE() << c.Name << " accepted";
        } catch (const EError& e) {
            EXPECT_THAT(e.Message(), HasSubstr(c.Reason)) << c.Name;
        }
    }
}

}  // namespace
