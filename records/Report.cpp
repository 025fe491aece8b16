/*
 * Turns run records into grouped figures in memory. TReportBuilder::Add drops the records its
 * query excludes, sums the rest under their group keys and keeps each elapsed time. Finish sorts
 * those times, takes the percentiles and empties the builder, so it comes after the last Add of a
 * report.
 */
#include "records/Report.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace {

constexpr const char* kKeyNames[] = {"sha256", "hardware", "software", "station", "location",
                                     "serial", "port",     "outcome",  "day",     "hour"};
// Names are looked up by enumerator value, so both lists keep one order; this check only holds
// their counts together.
static_assert(std::size(kKeyNames) == static_cast<std::size_t>(TGroupKey::Hour) + 1);

}  // namespace

const char* GroupKeyName(TGroupKey key)
{
    return kKeyNames[static_cast<std::size_t>(key)];
}

std::optional<TGroupKey> ParseGroupKey(const std::string& name)
{
    for (std::size_t i = 0; i < std::size(kKeyNames); ++i)
        if (name == kKeyNames[i])
            return static_cast<TGroupKey>(i);
    return std::nullopt;
}

std::optional<std::string> GroupValue(const TRecord& record, TGroupKey key)
{
    switch (key) {
    case TGroupKey::Sha256: return record.Sha256;
    case TGroupKey::Hardware: return record.Hardware;
    case TGroupKey::Software: return record.Software;
    case TGroupKey::Station: return record.Station;
    case TGroupKey::Location: return record.Location;
    case TGroupKey::Serial: return record.Serial;
    case TGroupKey::Port: return record.Port;
    case TGroupKey::Outcome: return record.Outcome;
    case TGroupKey::Day: return record.Start.substr(0, 10);
    case TGroupKey::Hour: return record.Start.substr(0, 13);
    }
    return std::nullopt;
}

bool Selected(const TReportQuery& query, const TRecord& record)
{
    // An unset filter lets every record through. The times compare as text, with Since inclusive
    // and Until exclusive, so adjoining periods share no run.
    return (!query.Since || record.Start >= *query.Since) && (!query.Until || record.Start < *query.Until) &&
           (!query.Sha256 || record.Sha256 == *query.Sha256) && (!query.Outcome || record.Outcome == *query.Outcome);
}

double NearestRank(const std::vector<double>& sorted, int percent)
{
    if (sorted.empty())
        return 0;
    const std::size_t n = sorted.size();
    // For 10 values and percent 95, (950 + 99) / 100 gives rank 10, the last; percent 0 gives rank
    // 0, raised to 1 below to keep the index in range.
    const std::size_t rank = (n * static_cast<std::size_t>(percent) + 99) / 100;  // ceil(percent * n / 100)
    return sorted[std::max<std::size_t>(rank, 1) - 1];
}

void TReportBuilder::Add(const TRecord& record)
{
    if (!Selected(FQuery, record))
        return;
    std::vector<std::optional<std::string>> keys;
    keys.reserve(FQuery.By.size());
    for (TGroupKey key : FQuery.By)
        keys.push_back(GroupValue(record, key));
    TSums& sums = FGroups[keys];
    sums.Done += record.Outcome == "done";
    sums.PagesRequestedAgain += record.PagesRequestedAgain;
    ++sums.Outcomes[record.Outcome];
    sums.Elapsed.push_back(record.Elapsed);
}

TReport TReportBuilder::Finish()
{
    TReport report;
    for (auto& [keys, sums] : FGroups) {
        TReportGroup group;
        group.Keys = keys;
        group.Runs = static_cast<std::int64_t>(sums.Elapsed.size());
        group.Done = sums.Done;
        group.Outcomes = std::move(sums.Outcomes);
        std::sort(sums.Elapsed.begin(), sums.Elapsed.end());
        group.ElapsedP50 = NearestRank(sums.Elapsed, 50);
        group.ElapsedP95 = NearestRank(sums.Elapsed, 95);
        // Runs is at least 1 here: Add makes a group only when it also stores an elapsed time.
        group.PagesRequestedAgain = static_cast<double>(sums.PagesRequestedAgain) / static_cast<double>(group.Runs);
        report.push_back(std::move(group));
    }
    FGroups.clear();
    return report;
}

int ElapsedBin(double elapsed, double binSeconds, int bins)
{
    const double bin = std::floor(elapsed / binSeconds);
    // Written as a negation so that NaN lands in bin 0 along with the negative values.
    if (!(bin >= 0))
        return 0;
    // Compared as double before the cast, because a value beyond int's range has no defined
    // conversion.
    return bin >= bins - 1 ? bins - 1 : static_cast<int>(bin);
}
