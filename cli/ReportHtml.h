#pragma once

#include "records/Report.h"
#include "records/Store.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// The page of `upk report --html`: one HTML document that needs nothing else, no network, no
// font and no script. Its header tells what was read and the totals; then the yield over time,
// the outcomes by socket and the spread of the run times, drawn as inline SVG and CSS.
// Plain functions of their arguments; safe from any thread on different objects.

// A socket of the line: its runs by the USB location they were on, or by their port when a run
// has no location.
struct TSocketFigures {
    std::string Name;
    bool ByPort = false;   // Name is a port: the runs had no location
    std::int64_t Runs = 0;
    std::int64_t Done = 0;
    std::map<std::string, std::int64_t> Outcomes;  // by outcome name
    double PagesRequestedAgain = 0;                // per run

    std::int64_t Failed() const { return Runs - Done; }
    double Yield() const { return Runs ? static_cast<double>(Done) / static_cast<double>(Runs) : 0; }
};

// The histogram's bins: Count bins of Seconds each, the last also holding every longer run.
struct TElapsedBins {
    double Seconds = 1;
    int Count = 2;
};

// Bins of a round width (1, 1.5, 2, 2.5, 3, 4, 5, 6 or 8 times a power of ten, at least a
// millisecond) that take about 20 to reach 1.5 times the selection's p95, and one more for the
// runs beyond.
TElapsedBins ElapsedBinsFor(double p95);

// Everything the page shows, as the stores' queries give it.
struct TReportPage {
    std::vector<std::string> Stores;  // the names read, as the operator gave them
    TReportQuery Query;               // the filters; its grouping is not used
    std::string Made;                 // IsoTime the page was made
    std::string Program;              // "upk 1.0.0"
    TReportGroup Total;               // the whole selection; Runs 0 when nothing was selected
    TGroupKey Bucket = TGroupKey::Day;  // Day, or Hour for a selection of less than two days
    TReport Timeline;                   // grouped by Bucket alone, in time order
    std::vector<TSocketFigures> Sockets;  // locations, then ports; each in name order (numbers by value)
    TElapsedBins Bins;
    std::vector<std::int64_t> ElapsedCounts;  // Bins.Count of them
};

// The page's figures from the stores, taken as one selection: a single store answers each view
// with its own query; several (files of JSON lines) are added up view by view, never held as
// records. A bad line is told once however many views read it. Raises the stores' EError.
TReportPage CollectReportPage(const std::vector<std::string>& names, const std::vector<TRecordStore*>& stores,
                              const TReportQuery& query, const TBadLine& bad);

// The page as one HTML document. Every text from the records or the command line is escaped.
std::string ReportHtml(const TReportPage& page);

// Text made safe for HTML's text and its quoted attributes: & < > " ' as references, control
// characters (but tab and line end) as U+FFFD.
std::string HtmlEscape(std::string_view text);
