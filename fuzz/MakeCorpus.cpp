// Writes the seed corpus of every fuzz target: a few real update files, runs of
// instrument frames, settings files and page frame streams, laid out as each
// target reads its input.
//
//   fuzz_make_corpus DIR    writes DIR/<target>/<seed>

#include "FuzzFixtures.h"

#include "protocol/Frames.h"
#include "updatefile/UpdateFile.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>

namespace fs = std::filesystem;

namespace {

// The folder has to exist first, since opening a stream creates the file but not its parents.
// Binary mode keeps the CR and LF bytes of the seeds as given.
void Put(const fs::path& root, const std::string& target, const std::string& name, const TBytes& bytes)
{
    const fs::path dir = root / target;
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void PutText(const fs::path& root, const std::string& target, const std::string& name, const std::string& text)
{
    Put(root, target, name, TBytes(text.begin(), text.end()));
}

// Low byte first, the order in which the scanner target decodes its fields: 0x3005 becomes 05 30.
void AppendU16(TBytes& out, std::uint16_t value)
{
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void Append(TBytes& out, const TBytes& more)
{
    out.insert(out.end(), more.begin(), more.end());
}

// ---- update files ----

void UpdateFiles(const fs::path& root)
{
    Put(root, "update_file", "three-small-pages.upk", fixture::PackedFile());

    // PageSize keeps the default of TPackOptions; the 256 image bytes and the 8 header bytes add
    // up to 264.
    TPackOptions page264;
    page264.HwMajor = 2;
    page264.HwMinor = 105;
    page264.HwRevision = 3;
    page264.HwList = {1, 3, 9};
    page264.SwList = {0x1203, 0x1300};
    page264.PageHeader = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};
    TBytes image(256);
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>(i);
    Put(root, "update_file", "one-page-of-264.upk", PackUpdateFile(image, page264));

    Put(root, "update_file", "no-pages.upk", PackUpdateFile({}, TPackOptions{}));

    // A header that declares far more than the file holds: rejected before anything is allocated.
    TBytes huge = PackUpdateFile({}, TPackOptions{});
    // Patched after packing, low byte first, so the other fields stay well formed. The size is the
    // largest even one whose page still fits a 16-bit checksum count: 65532 - 8 + 11 = 65535. The
    // page size alone therefore gives no ground for rejection; the absent page bytes do.
    huge[12] = 0xFF;  // 65535 pages
    huge[13] = 0xFF;
    huge[14] = 0xFC;  // of 65532 bytes
    huge[15] = 0xFF;
    Put(root, "update_file", "declares-more-than-present.upk", huge);
}

// ---- instrument frames for the updater ----

TBytes Status(std::uint8_t type, std::uint16_t pageWord, std::uint8_t hwMajor = fixture::kHwMajor,
              std::uint8_t hwRevision = fixture::kHwRevision, std::uint16_t sw = fixture::kSwVersion)
{
    // The defaults describe the instrument that matches the fixture's file, so a seed names only
    // the field in which it deviates.
    TStatusFrame f;
    f.Type = type;
    f.PageWord = pageWord;
    f.HwMajor = hwMajor;
    f.HwMinor = fixture::kHwMinor;
    f.HwRevision = hwRevision;
    f.SwVersion = sw;
    return BuildStatusFrame(f);
}

// Byte 0 answers the questions, then each part is one delivery.
TBytes Deliveries(std::uint8_t answers, std::initializer_list<TBytes> parts)
{
    TBytes out{answers};
    for (const TBytes& part : parts) {
        // The length takes one byte, so a part may hold at most 255 bytes; the longest one here,
        // the noisy run, has 28.
        out.push_back(static_cast<std::uint8_t>(part.size()));
        Append(out, part);
    }
    return out;
}

// Half-open range: from is included, to is not, and to must not exceed the size.
TBytes Slice(const TBytes& bytes, std::size_t from, std::size_t to)
{
    return TBytes(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(to));
}

void UpdaterFrames(const fs::path& root)
{
    // Split after byte 5 below, so this one request arrives in two deliveries and has to be
    // reassembled.
    const TBytes request1 = Status(kFramePageRequest, 1);
    Put(root, "updater_frames", "full-run",
        Deliveries(0, {Status(kFramePageRequest, 0), Status(kFrameProgress, 0), Slice(request1, 0, 5),
                       Slice(request1, 5, 12), Status(kFrameProgress, 1), Status(kFramePageRequest, 0x7002),
                       Status(kFrameProgress, 2)}));

    TBytes broken = Status(kFramePageRequest, 1);
    // Changed after the frame was built, so its checksum no longer matches. The intact copy that
    // follows in the same delivery can be reached only by searching past the noise and this frame.
    broken[10] ^= 0xFF;
    TBytes noisy{0x00, 0x13, 0x55, 0xFE};
    Append(noisy, broken);
    Append(noisy, Status(kFramePageRequest, 1));
    Put(root, "updater_frames", "noise-and-a-broken-frame", Deliveries(0, {noisy}));

    // Revision 9 is not in the fixture's list of 3 and 7, so the first request mismatches, and the
    // answer byte is 1 instead of 0.
    Put(root, "updater_frames", "hardware-waived",
        Deliveries(1, {Status(kFramePageRequest, 0, fixture::kHwMajor, 9), Status(kFramePageRequest, 1)}));
    // 0x9999 is absent from the fixture's software list, which holds only 0x1203.
    Put(root, "updater_frames", "software-refused",
        Deliveries(0, {Status(kFramePageRequest, 0, fixture::kHwMajor, fixture::kHwRevision, 0x9999)}));
    // The fixture has three pages, numbered 0 to 2.
    Put(root, "updater_frames", "page-out-of-range", Deliveries(0, {Status(kFramePageRequest, 7)}));
    Put(root, "updater_frames", "defective", Deliveries(0, {Status(kFrameDefective, 0)}));
    Put(root, "updater_frames", "loading-and-unknown-type",
        Deliveries(0, {Status(kFramePageRequest, 0, 0xFF), Status(9, 0), Status(kFramePageRequest, 2, 0xFF)}));
}

// ---- settings files ----

void IniFiles(const fs::path& root)
{
    PutText(root, "ini_file", "settings.ini",
            "[Common]\r\nPortIndex=2\r\nFileName=/tmp/sample.upk\r\nTitle=Software Update\r\n\r\n"
            "[SerialComm]\r\nsimulator=/tmp/upk-sim\r\n\r\n");
    // Mixes CR and LF endings and repeats a section and a key in another letter case, with blanks
    // around them. Entries before any section, an empty key, an empty section name and values
    // containing "=" or brackets cover the odd line shapes.
    PutText(root, "ini_file", "hand-written.ini",
            "before=any section\n; a comment\n[ Common ]\n  portindex = $1F \nPortIndex=3\nno equals here\n"
            "=empty key\r[common]\rTitle= A = B \t\n[]\n[x]y]\nkey=[value]\n[Empty]\n");
}

// ---- page frame streams for the simulator's scanner ----

// Baud and frame size, then records: length, pause in ms, page word, bytes.
TBytes ScannerInput(std::uint16_t baud, std::uint16_t frameSize,
                    std::initializer_list<std::pair<std::uint16_t, TBytes>> reads)
{
    TBytes out;
    AppendU16(out, baud);
    AppendU16(out, frameSize);
    for (const auto& [pageWord, bytes] : reads) {
        // One length byte limits a read to 255 bytes; the longest here is 3 + 18 + 18 = 39.
        out.push_back(static_cast<std::uint8_t>(bytes.size()));
        out.push_back(5);
        AppendU16(out, pageWord);
        Append(out, bytes);
    }
    return out;
}

void ScannerStreams(const fs::path& root)
{
    // Sync, type, page word (2), header (8), two words (4) and checksum (2) give the 18 bytes.
    TVarLoadPage page;
    page.Header = {1, 2, 3, 4, 5, 6, 7, 8};
    page.Words = {0x1234, 0xABCD};
    const TBytes good = BuildPageFrame(0x3005, page);  // 18 bytes
    const auto size = static_cast<std::uint16_t>(good.size());

    // The first read leaves the scanner 8 bytes short, so it must keep the 10 it has until the
    // second completes the frame.
    Put(root, "page_scanner", "frame-in-two-reads",
        ScannerInput(38400, size, {{0x3005, Slice(good, 0, 10)}, {0x3005, Slice(good, 10, good.size())}}));

    TBytes broken = good;
    // Spoils a header byte under an unchanged checksum. The scanner may then drop only the sync
    // byte, not 18 bytes, before it looks for the good copy.
    broken[6] ^= 0xFF;
    TBytes noisy{0x00, 0x13, 0xFE};
    Append(noisy, broken);
    Append(noisy, good);
    Put(root, "page_scanner", "noise-broken-then-good", ScannerInput(0, size, {{0x3005, noisy}}));

    // A sound frame of another type, then a page frame answering another request.
    TBytes otherType = good;
    otherType[1] = kFrameProgress;
    // The checksum is judged before the type, so it must be recomputed or the verdict would be a
    // bad checksum. It covers 18 - 3 = 15 bytes, leaving out the sync byte and the checksum
    // itself.
    const std::uint16_t crc = CalcCrc(0, otherType.data() + 1, static_cast<std::uint16_t>(otherType.size() - 3));
    otherType[otherType.size() - 2] = static_cast<std::uint8_t>(crc & 0xFF);
    otherType[otherType.size() - 1] = static_cast<std::uint8_t>(crc >> 8);
    // The second read asks for 0x3006 while the frame answers 0x3005.
    Put(root, "page_scanner", "wrong-type-and-page-word",
        ScannerInput(9600, size, {{0x3005, otherType}, {0x3006, good}}));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const fs::path root = argv[1];
    // Each call fills its own target folder, so their order is free.
    UpdateFiles(root);
    UpdaterFrames(root);
    IniFiles(root);
    ScannerStreams(root);
    return 0;
}
