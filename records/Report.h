#pragma once

#include "records/Record.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// What `upk report` asks of a store, and what it gets back: the runs grouped by
// some of their fields, with their figures.

enum class TGroupKey { Sha256, Hardware, Software, Station, Location, Serial, Port, Outcome, Day, Hour };

const char* GroupKeyName(TGroupKey key);  // "sha256", ..., "day", "hour"
std::optional<TGroupKey> ParseGroupKey(const std::string& name);
// The key's value for one record: the field's text, the start's date ("2027-01-03") for Day
// and its hour ("2027-01-03T14") for Hour; nothing for a field the record does not know.
std::optional<std::string> GroupValue(const TRecord& record, TGroupKey key);

struct TReportQuery {
    std::vector<TGroupKey> By;
    std::optional<std::string> Since;  // IsoTime; runs that started at or after it
    std::optional<std::string> Until;  // IsoTime; runs that started before it
    std::optional<std::string> Sha256;
    std::optional<std::string> Outcome;
};

bool Selected(const TReportQuery& query, const TRecord& record);

struct TReportGroup {
    std::vector<std::optional<std::string>> Keys;  // one per query key, in the query's order
    std::int64_t Runs = 0;
    std::int64_t Done = 0;
    std::map<std::string, std::int64_t> Outcomes;  // by outcome name
    double ElapsedP50 = 0;                         // nearest rank: the ceil(p * runs)-th shortest
    double ElapsedP95 = 0;
    double PagesRequestedAgain = 0;  // per run

    std::int64_t Failed() const { return Runs - Done; }
    double Yield() const { return Runs ? static_cast<double>(Done) / static_cast<double>(Runs) : 0; }
    bool operator==(const TReportGroup&) const = default;
};

// The groups in the order of their keys (a group of unknown values first).
using TReport = std::vector<TReportGroup>;

// Adds records up into a report, for the stores that have no query language of their own.
class TReportBuilder {
public:
    explicit TReportBuilder(TReportQuery query) : FQuery(std::move(query)) {}
    void Add(const TRecord& record);
    TReport Finish();

private:
    struct TSums {
        std::int64_t Done = 0;
        std::int64_t PagesRequestedAgain = 0;
        std::map<std::string, std::int64_t> Outcomes;
        std::vector<double> Elapsed;
    };
    TReportQuery FQuery;
    std::map<std::vector<std::optional<std::string>>, TSums> FGroups;
};

// The bin of a run's time in ElapsedCounts.
int ElapsedBin(double elapsed, double binSeconds, int bins);

// The nearest-rank percentile of sorted values: the value at rank ceil(percent * n / 100).
double NearestRank(const std::vector<double>& sorted, int percent);
