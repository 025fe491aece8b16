#include "cli/Commands.h"

#include "platform/WholeFile.h"
#include "updatefile/UpdateFile.h"

#include <iostream>
#include <memory>
#include <stdexcept>
#include <string_view>

namespace {

struct TPackArgs {
    std::string PageSize = "264";
    std::string Hw = "0.0.0";
    std::string HwList;
    std::string Sw;
    std::string PageHeader;
    std::string Image;
    std::string Out;
};

// Raised by the parsers below with the reason an argument is refused.
class EBadArgument : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

std::vector<std::string_view> Split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos)
            return parts;
        text.remove_prefix(at + 1);
    }
}

// Plain decimal only: no sign, no base prefix, so "010" is ten and "0x10" is refused.
std::uint32_t ParseNumber(std::string_view text, std::uint32_t max, std::string_view what)
{
    const std::string quoted = "\"" + std::string(text) + "\"";
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string_view::npos)
        throw EBadArgument(std::string(what) + " " + quoted + " is not a decimal number");
    const std::uint64_t value = std::stoull(std::string(text));
    if (value > max)
        throw EBadArgument(std::string(what) + " " + quoted + " is above " + std::to_string(max));
    return static_cast<std::uint32_t>(value);
}

std::uint16_t ParsePageSize(std::string_view text)
{
    return static_cast<std::uint16_t>(ParseNumber(text, 0xFFFF, "page size"));
}

void ParseHw(std::string_view text, TPackOptions& options)
{
    const auto parts = Split(text, '.');
    if (parts.size() != 3)
        throw EBadArgument("\"" + std::string(text) + "\" is not MAJOR.MINOR.REVISION");
    options.HwMajor = static_cast<std::uint8_t>(ParseNumber(parts[0], 0xFF, "major"));
    options.HwMinor = static_cast<std::uint16_t>(ParseNumber(parts[1], 0xFFFF, "minor"));
    options.HwRevision = static_cast<std::uint8_t>(ParseNumber(parts[2], 0xFF, "revision"));
}

TWords ParseHwList(std::string_view text)
{
    TWords list;
    for (std::string_view entry : Split(text, ','))
        list.push_back(static_cast<std::uint16_t>(ParseNumber(entry, 0xFFFF, "revision")));
    if (list.size() > 20)
        throw EBadArgument(std::to_string(list.size()) + " revisions, at most 20 fit in an update file");
    return list;
}

TWords ParseSwList(std::string_view text)
{
    TWords list;
    for (std::string_view entry : Split(text, ',')) {
        const auto parts = Split(entry, '.');
        if (parts.size() != 4)
            throw EBadArgument("\"" + std::string(entry) + "\" is not A.B.C.D");
        std::uint16_t version = 0;
        for (std::string_view part : parts)
            version = static_cast<std::uint16_t>((version << 4) | ParseNumber(part, 15, "version component"));
        list.push_back(version);
    }
    return list;
}

std::array<std::uint8_t, kPageHeaderSize> ParsePageHeader(std::string_view text)
{
    if (text.size() != 2 * kPageHeaderSize ||
        text.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
        throw EBadArgument("\"" + std::string(text) + "\" is not exactly 16 hexadecimal digits");
    std::array<std::uint8_t, kPageHeaderSize> header{};
    for (std::size_t i = 0; i < header.size(); ++i)
        header[i] = static_cast<std::uint8_t>(std::stoul(std::string(text.substr(2 * i, 2)), nullptr, 16));
    return header;
}

// Refuses a bad value while parsing, so it is reported with the usage like any other
// argument error.
template <class TParse>
CLI::Validator Checked(TParse parse)
{
    return CLI::Validator(
        [parse](std::string& text) -> std::string {
            try {
                parse(text);
                return {};
            } catch (const EBadArgument& e) {
                return e.what();
            }
        },
        "");
}

TPackOptions MakeOptions(const TPackArgs& args)
{
    TPackOptions options;
    options.PageSize = ParsePageSize(args.PageSize);
    ParseHw(args.Hw, options);
    if (!args.HwList.empty())
        options.HwList = ParseHwList(args.HwList);
    if (!args.Sw.empty())
        options.SwList = ParseSwList(args.Sw);
    if (!args.PageHeader.empty())
        options.PageHeader = ParsePageHeader(args.PageHeader);
    return options;
}

int RunPack(const TPackArgs& args)
{
    try {
        const TPackOptions options = MakeOptions(args);
        const TBytes image = ReadWholeFile(args.Image);
        const TBytes file = PackUpdateFile(image, options);
        WriteWholeFile(args.Out, file);
        const std::size_t pages = file[12] | (file[13] << 8);
        std::cout << args.Out << ": " << pages << " pages of " << options.PageSize << " bytes, "
                  << file.size() << " bytes written\n";
        return kExitOk;
    } catch (const EError& e) {
        std::cerr << e.Message() << "\n";
    } catch (const EBadArgument& e) {
        std::cerr << e.what() << "\n";
    }
    return kExitBadInput;
}

}  // namespace

void AddPackCommand(CLI::App& app, TCommandRun& run)
{
    auto args = std::make_shared<TPackArgs>();
    CLI::App* pack = app.add_subcommand("pack", "Make an update file from a raw binary image");
    pack->add_option("--page-size", args->PageSize, "Bytes per page, counting its 8-byte header")
        ->type_name("N")
        ->default_str("264")
        ->check(Checked(ParsePageSize));
    pack->add_option("--hw", args->Hw, "Hardware version in the header")
        ->type_name("MAJOR.MINOR.REVISION")
        ->default_str("0.0.0")
        ->check(Checked([](std::string_view text) {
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
    pack->callback([&run, args] { run = [args] { return RunPack(*args); }; });
}
