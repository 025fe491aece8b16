#pragma once

#include "records/Record.h"
#include "records/Store.h"
#include "platform/Error.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

// Records with every field set, and set differently from one record to the next, for the
// tests of every store.
inline TRecord FullRecord(int n)
{
    TRecord record;
    record.RunId = MakeRunId();
    record.Station = "station-" + std::to_string(n % 3);
    const std::string day = n % 2 ? "2027-01-02" : "2027-01-03";
    char time[32];
    std::snprintf(time, sizeof time, "T%02d:%02d:%02d.%03dZ", n % 24, n % 60, (n * 7) % 60, n % 1000);
    record.Start = day + time;
    record.End = day + "T23:59:59.999Z";
    record.Port = "/dev/ttyUSB" + std::to_string(n % 4);
    record.File = "/srv/firmware/Übung \"" + std::to_string(n) + "\".upk";
    record.Sha256 = n % 5 ? std::string(64, 'a') : std::string(64, 'b');
    record.Pages = 100 + n;
    record.PageSize = 264;
    if (n % 7) {
        record.Hardware = "2.105." + std::to_string(n % 4);
        record.Software = "1.2.0." + std::to_string(n % 3);
    }
    record.WaiverHardware = n % 2 == 0;
    record.WaiverSoftware = n % 3 == 0;
    record.PageFramesSent = 100 + 2 * n;
    record.PagesRequestedAgain = n % 4;
    record.NoiseBytes = n * 3;
    record.BytesIn = 12 * (100 + n);
    record.BytesOut = 270 * (100 + n);
    record.Elapsed = 10 + (n * 37 % 100) / 8.0;  // whole milliseconds
    static const char* const outcomes[] = {"done", "done", "done", "timeout", "defective", "port_error"};
    record.Outcome = outcomes[n % 6];
    record.ExitCode = record.Outcome == "done" ? 0 : 1;
    record.Message = "line one\nline two, «quoted»";
    record.Updater = "1.0.0";
    if (n % 3) {
        record.Serial = "A1B2C" + std::to_string(n);
        record.VendorId = "0403";
        record.ProductId = "6001";
        record.Location = "1-1." + std::to_string(n % 8);
    }
    return record;
}

// The queries every store's report is checked with: no keys, one, two, each filter.
inline std::vector<TReportQuery> ReportCases()
{
    return {
        {{}, {}, {}, {}, {}},
        {{TGroupKey::Sha256, TGroupKey::Location}, {}, {}, {}, {}},
        {{TGroupKey::Day, TGroupKey::Outcome}, {}, {}, {}, {}},
        {{TGroupKey::Hour}, "2027-01-03T05:00:00.000Z", "2027-01-03T12:00:00.000Z", {}, {}},
        {{TGroupKey::Station, TGroupKey::Hardware}, {}, {}, std::string(64, 'a'), {}},
        {{TGroupKey::Port}, {}, {}, {}, "timeout"},
        {{TGroupKey::Serial, TGroupKey::Software}, "2027-01-03T00:00:00.000Z", {}, {}, {}},
        {{TGroupKey::Station}, {}, {}, {}, {}},
        {{TGroupKey::Outcome}, {}, "2027-01-01T00:00:00.000Z", {}, {}},
    };
}

// The store's report of the query against figures worked out here from the records themselves:
// the groups by their keys, in the byte order of the keys (nothing first), the nearest-rank times.
inline void ExpectReportAgrees(TRecordStore& store, const std::vector<TRecord>& written, const TReportQuery& query)
{
    SCOPED_TRACE(std::to_string(query.By.size()) + " keys, first " +
                 (query.By.empty() ? "none" : GroupKeyName(query.By[0])));
    std::map<std::vector<std::optional<std::string>>, std::vector<const TRecord*>> groups;
    for (const TRecord& record : written) {
        if ((query.Since && record.Start < *query.Since) || (query.Until && record.Start >= *query.Until) ||
            (query.Sha256 && record.Sha256 != *query.Sha256) || (query.Outcome && record.Outcome != *query.Outcome))
            continue;
        std::vector<std::optional<std::string>> keys;
        for (TGroupKey key : query.By)
            keys.push_back(GroupValue(record, key));
        groups[keys].push_back(&record);
    }
    const TReport report = store.Report(query, [](const std::string& text) { ADD_FAILURE() << text; });
    ASSERT_EQ(report.size(), groups.size());
    auto expected = groups.begin();
    for (const TReportGroup& group : report) {
        SCOPED_TRACE(::testing::PrintToString(group.Keys));
        const std::vector<const TRecord*>& runs = expected->second;
        EXPECT_EQ(group.Keys, expected->first);
        EXPECT_EQ(group.Runs, static_cast<std::int64_t>(runs.size()));
        std::map<std::string, std::int64_t> outcomes;
        std::vector<double> times;
        double again = 0;
        for (const TRecord* run : runs) {
            ++outcomes[run->Outcome];
            times.push_back(run->Elapsed);
            again += static_cast<double>(run->PagesRequestedAgain);
        }
        EXPECT_EQ(group.Outcomes, outcomes);
        EXPECT_EQ(group.Done, outcomes.contains("done") ? outcomes.at("done") : 0);
        // Nearest rank: the smallest time that at least p of the runs do not exceed.
        std::sort(times.begin(), times.end());
        const auto rank = [&](double p) {
            for (double time : times)
                if (static_cast<double>(std::count_if(times.begin(), times.end(),
                                                      [&](double t) { return t <= time; })) >=
                    p * static_cast<double>(times.size()))
                    return time;
            return times.back();
        };
        EXPECT_DOUBLE_EQ(group.ElapsedP50, rank(0.5));
        EXPECT_DOUBLE_EQ(group.ElapsedP95, rank(0.95));
        EXPECT_NEAR(group.PagesRequestedAgain, again / static_cast<double>(runs.size()), 1e-9);
        ++expected;
    }
}

// The store's spread of the selected runs' times against the counts worked out here.
inline void ExpectElapsedCountsAgree(TRecordStore& store, const std::vector<TRecord>& written,
                                     const TReportQuery& query, double binSeconds, int bins)
{
    std::vector<std::int64_t> expected(static_cast<std::size_t>(bins));
    for (const TRecord& record : written)
        if (Selected(query, record))
            ++expected[std::min(static_cast<std::size_t>(record.Elapsed / binSeconds),
                                static_cast<std::size_t>(bins - 1))];
    EXPECT_EQ(store.ElapsedCounts(query, binSeconds, bins, [](const std::string& text) { ADD_FAILURE() << text; }),
              expected);
}

// The records copied into the store NAME in one batch, then every report case and the spread of
// the times, all day and from a day on, checked against the records.
inline void ExpectStoreReportsAgree(const std::string& name, const std::vector<TRecord>& written)
{
    {
        const auto store = OpenStore(name, TStoreUse::Copy);
        store->BeginBatch();
        for (const TRecord& record : written)
            store->Add(record);
        store->EndBatch();
    }
    const auto store = OpenStore(name, TStoreUse::Read);
    for (const TReportQuery& query : ReportCases())
        ExpectReportAgrees(*store, written, query);
    TReportQuery since;
    since.Since = "2027-01-03T00:00:00.000Z";
    ExpectElapsedCountsAgree(*store, written, TReportQuery{}, 2.0, 5);
    ExpectElapsedCountsAgree(*store, written, since, 2.0, 5);
}

// Each writer's records added to the store NAME from a thread of its own, through a store of its
// own (as the processes of a station do); the error each writer met, "" for none.
inline std::vector<std::string> WriteFromThreads(const std::string& name,
                                                 const std::vector<std::vector<TRecord>>& records)
{
    std::vector<std::string> errors(records.size());
    std::vector<std::thread> writers;
    for (std::size_t w = 0; w < records.size(); ++w)
        writers.emplace_back([&, w] {
            try {
                const auto store = OpenStore(name, TStoreUse::Record);
                for (const TRecord& record : records[w])
                    store->Add(record);
            } catch (const EError& e) {
                errors[w] = e.Message();
            }
        });
    for (std::thread& writer : writers)
        writer.join();
    return errors;
}
