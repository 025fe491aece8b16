/*
 * Turns the data of a run into text, JSON and a page image. ComparePages is the one function here
 * that changes the report: it fills MismatchedPages, so it has to run before the JSON is made for
 * the list to show in it. Outcome, Passed and Reason are written as they stand in the report, not
 * worked out here. A single summary and each element of a series come from the same ReportObject,
 * so they carry the same keys.
 */
#include "sim/SimReport.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>

namespace {

std::string Hex(unsigned value, int digits)
{
    // The digit count is a minimum width: Hex(10, 2) gives "0x0A", while a larger value prints in
    // full. Eight digits with the prefix and the terminator take 11 bytes.
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

// The first difference between two pages, or "".
std::string PageDifference(const TVarLoadPage& got, const TVarLoadPage& want)
{
    for (std::size_t i = 0; i < want.Header.size(); ++i) {
        if (got.Header[i] != want.Header[i])
            return std::string("header byte ") + std::to_string(i) + " is " + Hex(got.Header[i], 2) + ", expected " +
                   Hex(want.Header[i], 2);
    }
    // Checked before the loop below, which indexes both word lists by the expected length.
    if (got.Words.size() != want.Words.size())
        return std::to_string(got.Words.size()) + " words, expected " + std::to_string(want.Words.size());
    for (std::size_t i = 0; i < want.Words.size(); ++i) {
        if (got.Words[i] != want.Words[i])
            return "word " + std::to_string(i) + " is " + Hex(got.Words[i], 4) + ", expected " + Hex(want.Words[i], 4);
    }
    return {};
}

}  // namespace

const char* OutcomeName(TSimOutcome outcome)
{
    switch (outcome) {
    case TSimOutcome::Passed: return "passed";
    case TSimOutcome::Mismatch: return "mismatch";
    case TSimOutcome::GaveUp: return "gave-up";
    case TSimOutcome::Defective: return "defective";
    case TSimOutcome::UpdaterFault: return "updater-fault";
    case TSimOutcome::Stopped: return "stopped";
    case TSimOutcome::PortClosed: return "port-closed";
    }
    // Reached only by a value outside the enumeration.
    return "unknown";
}

std::optional<TTurnaround> SummariseTurnaround(const std::vector<double>& ms)
{
    if (ms.empty())
        return std::nullopt;
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    // An even count has no middle element: 1, 2, 4, 9 gives (2 + 4) / 2 = 3, and 1, 2, 9 gives 2.
    const double median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    return TTurnaround{sorted.front(), median, sorted.back()};
}

namespace {

nlohmann::ordered_json ReportObject(const TSimReport& r)
{
    nlohmann::ordered_json j;
    j["passed"] = r.Passed;
    j["outcome"] = OutcomeName(r.Outcome);
    j["reason"] = r.Reason;
    // A count of the pages kept, which stays below page_count when the run ends early.
    j["pages"] = r.Received.size();
    j["page_count"] = r.PageCount;
    j["order"] = r.Order;
    j["requests"] = r.Requests;
    j["retries"] = r.Retries;
    j["progress_reports"] = r.ProgressReports;
    j["bytes_out"] = r.BytesOut;
    j["bytes_in"] = r.BytesIn;
    j["checksum_errors"] = r.ChecksumErrors;
    j["bad_frames"] = r.BadFrames;
    j["incomplete_frames"] = r.IncompleteFrames;
    j["skipped_bytes"] = r.SkippedBytes;
    j["dropped_frames"] = r.DroppedFrames;
    j["corrupted_requests"] = r.CorruptedRequests;
    j["garbage_bursts"] = r.GarbageBursts;
    j["split_frames"] = r.SplitFrames;
    j["mismatched_pages"] = r.MismatchedPages;
    j["elapsed_ms"] = r.ElapsedMs;
    if (const auto t = SummariseTurnaround(r.TurnaroundMs))
        j["turnaround_ms"] = {{"min", t->Min}, {"median", t->Median}, {"max", t->Max}};
    else
        j["turnaround_ms"] = nullptr;
    j["seed"] = r.Seed;
    return j;
}

std::string Dump(const nlohmann::ordered_json& j)
{
    // A path in the reason need not be valid UTF-8; replace what JSON cannot carry rather than fail.
    return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace

std::string SimReportJson(const TSimReport& r)
{
    return Dump(ReportObject(r));
}

std::string SimReportsJson(const std::vector<TSimReport>& reports)
{
    // Made an array explicitly, so an empty series is written as [] and not as null.
    nlohmann::ordered_json runs = nlohmann::ordered_json::array();
    for (const TSimReport& r : reports)
        runs.push_back(ReportObject(r));
    return Dump(runs);
}

TBytes ReceivedImage(const TSimReport& report)
{
    TBytes image;
    // The map yields ascending page numbers whatever order they were asked in; a page not received
    // leaves no gap in the image.
    for (const auto& [index, page] : report.Received) {
        image.insert(image.end(), page.Header.begin(), page.Header.end());
        for (std::uint16_t w : page.Words) {
            // Low byte first: 0x1234 goes out as 34 12.
            image.push_back(static_cast<std::uint8_t>(w & 0xFF));
            image.push_back(static_cast<std::uint8_t>(w >> 8));
        }
    }
    return image;
}

std::string ComparePages(TSimReport& report, const TUpdateFile& expected)
{
    std::string first;
    // Cleared so that a repeated comparison does not list pages twice.
    report.MismatchedPages.clear();
    for (const auto& [index, page] : report.Received) {
        const TVarLoadPage* want = expected.Pages.Find(index);
        const std::string diff = want ? PageDifference(page, *want) : std::string("not in the file");
        if (diff.empty())
            continue;
        report.MismatchedPages.push_back(index);
        // Later differences only add their page number to the list.
        if (first.empty())
            first = "page " + std::to_string(index) + " differs from the expected file: " + diff;
    }
    return first;
}
