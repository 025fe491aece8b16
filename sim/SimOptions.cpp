#include "sim/SimOptions.h"

#include "protocol/Frames.h"
#include "updatefile/VersionText.h"

#include <charconv>
#include <vector>

namespace {

constexpr int kMaxPages = 4096;        // page numbers have 12 bits
constexpr std::size_t kMaxWords = 32762;  // the checksum's byte count is 16 bits wide

std::size_t WordsOfPageSize(std::uint32_t pageSize)
{
    return pageSize < kPageHeaderSize ? 0 : (pageSize - kPageHeaderSize) / 2;
}

void RequireRange(long long value, long long low, long long high, const std::string& what)
{
    if (value < low || value > high)
        throw EError(what + " must be between " + std::to_string(low) + " and " + std::to_string(high));
}

void RequireChance(double p, const std::string& what)
{
    if (!(p >= 0.0 && p <= 1.0))
        throw EError(what + " must be a probability between 0 and 1");
}

}  // namespace

std::uint16_t ParseSwVersion(const std::string& text)
{
    return ParseSoftwareVersion(text);
}

THwVersion ParseHwVersion(const std::string& text)
{
    const THardwareVersion v = ParseHardwareVersion(text);
    return THwVersion{v.Minor, v.Revision, v.Major};
}

std::uint8_t ParseFlagNibble(const std::string& text)
{
    unsigned value = 0;
    const auto [next, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (text.empty() || ec != std::errc() || next != text.data() + text.size() || value > 15)
        throw EError("Bad flag nibble \"" + text + "\" (one hex digit 0..F, or random)");
    return static_cast<std::uint8_t>(value);
}

int SimPageCount(const TSimOptions& options)
{
    if (options.Pages > 0 || !options.Expect)
        return options.Pages;
    return options.Expect->PageCount;
}

std::size_t SimPageWords(const TSimOptions& options, int page)
{
    if (!options.Expect)
        return WordsOfPageSize(static_cast<std::uint32_t>(options.PageSize));
    if (const TVarLoadPage* p = options.Expect->Pages.Find(page))
        return p->Words.size();
    return WordsOfPageSize(options.Expect->PageSize);
}

std::uint16_t SimSwVersion(const TSimOptions& options)
{
    if (options.SwVersion)
        return *options.SwVersion;
    if (options.Expect && !options.Expect->SwVersions.empty())
        return options.Expect->SwVersions.front();
    return 0;
}

THwVersion SimHwVersion(const TSimOptions& options)
{
    THwVersion hw;
    if (options.HwVersion) {
        hw = *options.HwVersion;
    } else if (options.Expect) {
        const TUpdateFile& file = *options.Expect;
        hw.Major = file.HwMajor;
        hw.Minor = file.HwMinor;
        // Only the list decides which revisions the updater accepts.
        hw.Revision = file.HwRevisions.empty() ? file.HwRevision : static_cast<std::uint8_t>(file.HwRevisions.front());
    }
    if (options.Loading)
        hw.Major = 0xFF;
    return hw;
}

void ValidateSimOptions(const TSimOptions& options)
{
    RequireRange(options.StartDelayMs, 0, 24LL * 3600 * 1000, "--start-delay");
    RequireRange(options.WriteMs, 0, 24LL * 3600 * 1000, "--write-ms");
    RequireRange(options.AnswerTimeoutMs, 1, 24LL * 3600 * 1000, "--answer-timeout");
    RequireRange(options.Retries, 0, 1000000, "--retries");
    RequireRange(options.Flood, 0, 1000000, "--flood");
    RequireRange(options.Flags, 0, 15, "--flags");
    RequireChance(options.Garbage, "--garbage");
    RequireChance(options.Split, "--split");
    RequireChance(options.Corrupt, "--corrupt");
    RequireChance(options.Drop, "--drop");

    if (options.Expect) {
        const TUpdateFile& file = *options.Expect;
        if (file.PageCount == 0)
            throw EError("The expected update file has no pages, so no run can complete");
        if (file.PageCount > kMaxPages)
            throw EError("The expected update file has " + std::to_string(file.PageCount) +
                         " pages; page numbers reach only " + std::to_string(kMaxPages - 1));
        if (options.Pages != 0 && options.Pages != file.PageCount)
            throw EError("--pages " + std::to_string(options.Pages) + " disagrees with the " +
                         std::to_string(file.PageCount) + " pages of the expected update file");
        for (const auto& [index, page] : file.Pages) {
            if (page.Words.size() > kMaxWords)
                throw EError("Page " + std::to_string(index) + " of the expected update file is too large for a page frame");
        }
    } else {
        if (options.Pages == 0)
            throw EError("Give the number of pages (--pages) or the expected update file (--expect)");
        RequireRange(options.Pages, 1, kMaxPages, "--pages");
        RequireRange(options.PageSize, static_cast<long long>(kPageHeaderSize),
                     static_cast<long long>(kPageHeaderSize + 2 * kMaxWords + 1), "--page-size");
    }

    const int pages = SimPageCount(options);
    if (options.DefectiveAt != -1)
        RequireRange(options.DefectiveAt, 0, pages - 1, "--defective-at");
    if (options.BadPage != -1) {
        if (pages >= kMaxPages)
            throw EError("--bad-page: every page number up to " + std::to_string(kMaxPages - 1) + " is a good page here");
        RequireRange(options.BadPage, pages, kMaxPages - 1, "--bad-page");
    }
    if (options.UnknownType != -1) {
        RequireRange(options.UnknownType, 0, 255, "--unknown-type");
        if (options.UnknownType == kFrameProgress || options.UnknownType == kFramePageRequest ||
            options.UnknownType == kFrameDefective)
            throw EError("--unknown-type must not be 1, 2 or 4, the types the updater acts on");
    }
}
