#pragma once

#include "platform/Types.h"
#include "sim/PageScanner.h"
#include "updatefile/UpdateFile.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// How a simulator run ended.
enum class TSimOutcome {
    Passed,        // every page arrived (and matched the expected file, if any)
    Mismatch,      // every page arrived, but not as the expected file has it
    GaveUp,        // a page got no valid answer after all retries
    Defective,     // the run ended with the device-defective report, as asked
    UpdaterFault,  // the updater answered what it must not answer
    Stopped,       // Stop() before the run was over (always so for a silent instrument)
    PortClosed,    // the port went away
};

const char* OutcomeName(TSimOutcome outcome);  // "passed", "gave-up", ...

// What a run saw, for the verdict and the JSON summary.
struct TSimReport {
    TSimOutcome Outcome = TSimOutcome::Stopped;
    bool Passed = false;
    std::string Reason;  // why it did not pass; empty when it passed

    int PageCount = 0;                    // pages the run asks for
    std::vector<std::uint16_t> Order;     // the page numbers in the order they are asked
    std::map<int, TVarLoadPage> Received; // pages kept, by page number
    std::vector<int> MismatchedPages;     // received pages that differ from the expected file

    int Requests = 0;           // page requests sent, retries and broken ones included
    int Retries = 0;            // requests repeated for a page that got no valid answer
    int ProgressReports = 0;
    int CorruptedRequests = 0;  // sent with a broken checksum
    int GarbageBursts = 0;
    int SplitFrames = 0;        // frames sent in two parts
    std::uint64_t BytesOut = 0;
    std::uint64_t BytesIn = 0;
    std::uint64_t SkippedBytes = 0;  // received bytes before a sync byte
    int ChecksumErrors = 0;     // candidate page frames whose checksum failed
    int BadFrames = 0;          // page frames with a good checksum but the wrong type or page word
    int IncompleteFrames = 0;   // bytes still short of a whole frame when the answer time ran out
    int DroppedFrames = 0;      // valid page frames ignored on purpose

    double ElapsedMs = 0;
    std::vector<double> TurnaroundMs;  // request sent -> page frame complete, per kept page
    std::optional<TSimTime> PoweredOnAt;  // when the instrument started talking
    std::uint32_t Seed = 0;

    bool AllPagesReceived() const { return static_cast<int>(Received.size()) == PageCount && PageCount > 0; }
};

struct TTurnaround {
    double Min = 0, Median = 0, Max = 0;
};
std::optional<TTurnaround> SummariseTurnaround(const std::vector<double>& ms);

// The JSON summary: pages, retries, bytes each way, errors seen, elapsed time,
// turnaround min/median/max, passed and reason.
std::string SimReportJson(const TSimReport& report);
// The summaries of a series of runs, as a JSON array in run order.
std::string SimReportsJson(const std::vector<TSimReport>& reports);

// The received page records in page order, each 8 header bytes and its words
// little-endian, as an update file holds them.
TBytes ReceivedImage(const TSimReport& report);

// Compares the received pages with the file's; fills MismatchedPages and returns
// the first difference in words ("" when all match). Missing pages are not compared.
std::string ComparePages(TSimReport& report, const TUpdateFile& expected);
