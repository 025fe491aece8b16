/*
 * Builds an update file from a raw binary image. The option texts are checked during command-line
 * parsing by the same parsers that MakeOptions later runs to get their values, so the rules stand
 * in one place. The stored job then goes in a fixed order: options first, since the page size
 * bounds how much of the image is read, then the image, the packing and the write. An EError at
 * any of these steps ends it with a message and the bad-input code.
 */
#include "cli/Commands.h"

#include "cli/Arguments.h"

#include "platform/WholeFile.h"
#include "updatefile/UpdateFile.h"

#include <iostream>
#include <memory>
#include <string_view>

namespace {

struct TPackArgs {
    // default_str in AddPackCommand only sets the default shown in the help; the values here are
    // the ones used, so change both together.
    std::string PageSize = "264";
    std::string Hw = "0.0.0";
    std::string HwList;
    std::string Sw;
    std::string PageHeader;
    std::string Image;
    std::string Out;
};

// A page is its 8-byte header and whole 2-byte words: an odd size would store a byte less than
// it says, so it is refused rather than quietly rounded down.
std::uint16_t ParsePageSize(std::string_view text)
{
    constexpr std::uint32_t kSmallest = kPageHeaderSize + 2;
    const std::uint32_t size = ParseNumber(text, 0xFFFF, "page size");
    if (size % 2 != 0) {
        std::string nearest;
        // Offers only sizes that would pass: 11 gives " (10 or 12)", 9 gives " (10)", 65535 gives
        // " (65534)", and 5 gives no hint, since 4 and 6 are both too small.
        for (const std::uint32_t even : {size - 1, size + 1})
            if (even >= kSmallest && even <= 0xFFFF)
                nearest += (nearest.empty() ? " (" : " or ") + std::to_string(even);
        throw EError("page size " + std::to_string(size) + " is odd: a page is its 8-byte header and 2-byte words, "
                     "so its size is 8 plus an even number" + (nearest.empty() ? "" : nearest + ")"));
    }
    if (size < kSmallest)
        throw EError("page size " + std::to_string(size) + " leaves no room for data after the 8-byte page header; "
                     "the smallest is " + std::to_string(kSmallest));
    return static_cast<std::uint16_t>(size);
}

void ParseHw(std::string_view text, TPackOptions& options)
{
    const THardwareVersion version = ParseHardwareVersion(text);
    options.HwMajor = version.Major;
    options.HwMinor = version.Minor;
    options.HwRevision = version.Revision;
}

TWords ParseHwList(std::string_view text)
{
    TWords list;
    for (std::string_view entry : Split(text, ','))
        list.push_back(static_cast<std::uint16_t>(ParseNumber(entry, 0xFFFF, "revision")));
    // Duplicates count towards the limit, since entries are kept as given.
    if (list.size() > 20)
        throw EError(std::to_string(list.size()) + " revisions, at most 20 fit in an update file");
    return list;
}

TWords ParseSwList(std::string_view text)
{
    TWords list;
    for (std::string_view entry : Split(text, ','))
        list.push_back(ParseSoftwareVersion(entry));
    return list;
}

std::array<std::uint8_t, kPageHeaderSize> ParsePageHeader(std::string_view text)
{
    // Checking length and digits first keeps std::stoul below from throwing or accepting a sign, a
    // space or a partial number; each pair of digits then gives one byte, "1F" giving 31.
    if (text.size() != 2 * kPageHeaderSize ||
        text.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
        throw EError("\"" + std::string(text) + "\" is not exactly 16 hexadecimal digits");
    std::array<std::uint8_t, kPageHeaderSize> header{};
    for (std::size_t i = 0; i < header.size(); ++i)
        header[i] = static_cast<std::uint8_t>(std::stoul(std::string(text.substr(2 * i, 2)), nullptr, 16));
    return header;
}

TPackOptions MakeOptions(const TPackArgs& args)
{
    TPackOptions options;
    options.PageSize = ParsePageSize(args.PageSize);
    ParseHw(args.Hw, options);
    // An empty text means the option was not given, and the field keeps what TPackOptions starts
    // with.
    if (!args.HwList.empty())
        options.HwList = ParseHwList(args.HwList);
    if (!args.Sw.empty())
        options.SwList = ParseSwList(args.Sw);
    if (!args.PageHeader.empty())
        options.PageHeader = ParsePageHeader(args.PageHeader);
    return options;
}

// Reads no more than the largest update file can carry, so an endless stream given as
// the image is refused instead of filling memory.
TBytes ReadImage(const std::string& path, std::uint16_t pageSize)
{
    // Data bytes per page, in whole words: 264 gives 256, so the capacity is 65535 * 256 =
    // 16776960. The 64-bit type keeps that product from overflowing an int at large page sizes.
    const std::uint64_t pageData = pageSize >= kPageHeaderSize ? 2 * ((pageSize - kPageHeaderSize) / 2) : 0;
    const std::uint64_t capacity = 0xFFFF * pageData;
    TFileReader file(path);
    TBytes image;
    // One byte past the capacity is enough to tell an image that fits exactly from one that is too
    // large.
    file.ReadInto(image, capacity + 1);
    if (image.size() > capacity && pageData > 0)
        throw EError(path + ": larger than the " + std::to_string(capacity) + " bytes that 65535 pages of " +
                     std::to_string(pageSize) + " bytes carry");
    return image;
}

int RunPack(const TPackArgs& args)
{
    try {
        const TPackOptions options = MakeOptions(args);
        const TBytes image = ReadImage(args.Image, options.PageSize);
        // Refused before packing, so the output file is not touched.
        if (image.empty())
            throw EError(args.Image + ": the image is empty; an update file of it would hold no pages and have "
                                      "nothing to write");
        const TBytes file = PackUpdateFile(image, options);
        WriteWholeFile(args.Out, file);
        // The count is read back from the packed bytes, low byte first: 00 01 gives 256 pages.
        const std::size_t pages = file[12] | (file[13] << 8);
        std::cout << args.Out << ": " << pages << " pages of " << options.PageSize << " bytes, "
                  << file.size() << " bytes written\n";
        return kExitOk;
    } catch (const EError& e) {
        std::cerr << e.Message() << "\n";
    }
    return kExitBadInput;
}

}  // namespace

void AddPackCommand(CLI::App& app, TCommandRun& run)
{
    auto args = std::make_shared<TPackArgs>();
    CLI::App* pack = app.add_subcommand("pack", "Make an update file from a raw binary image");
    pack->add_option("--page-size", args->PageSize, "Bytes per page: its 8-byte header and the data, 8 plus an even number")
        ->type_name("N")
        ->default_str("264")
        ->check(Checked(ParsePageSize));
    pack->add_option("--hw", args->Hw, "Hardware version in the header")
        ->type_name("MAJOR.MINOR.REVISION")
        ->default_str("0.0.0")
        ->check(Checked([](std::string_view text) {
            // Discarded: only whether ParseHw throws matters here.
            TPackOptions options;
            ParseHw(text, options);
        }));
    pack->add_option("--hw-list", args->HwList, "Accepted hardware revisions (default: the header's revision)")
        ->type_name("R[,R...]")
        ->check(Checked(ParseHwList));
    pack->add_option("--sw", args->Sw, "Accepted software versions, each component 0..15")
        ->type_name("A.B.C.D[,...]")
        ->check(Checked(ParseSwList));
    pack->add_option("--page-header", args->PageHeader, "The 8 header bytes of every page (default: all zero)")
        ->type_name("HEX16")
        ->check(Checked(ParsePageHeader));
    pack->add_option("IMAGE", args->Image, "The raw binary image")->required();
    pack->add_option("OUT", args->Out, "The update file to write")->required();
    // run is captured by reference and must outlive the parsing, while args is copied so that the
    // job keeps the fields alive.
    pack->callback([&run, args] { run = [args] { return RunPack(*args); }; });
}
