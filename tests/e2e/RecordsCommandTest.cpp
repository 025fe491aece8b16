// Records as a line keeps them: several ports recording into a database and a file at once, each
// run's record with the id its events carry; `upk report` and `upk records copy` as a script or an
// operator meets them, their errors before anything is touched.
#include "records/JsonLinesStore.h"
#include "records/Store.h"
#include "support/ChildProcess.h"
#include "support/Files.h"
#include "support/SampleFile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

std::vector<TJson> JsonLines(const std::string& text)
{
    std::vector<TJson> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(TJson::parse(line));
    return lines;
}

class RecordsCommandTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const TBytes file = PackSampleFile({.Pages = 12, .PageSize = 72});
        WriteBytes(FDir.Path() / "image.upk", file);
    }

    std::string Path(const std::string& name) const { return (FDir.Path() / name).string(); }

    // upk with these arguments in the test's folder, to its end.
    struct TRun {
        int Code;
        std::string Out;
        std::string Err;
    };
    TRun Upk(std::vector<std::string> args, const std::string& name = "upk")
    {
        TUpk upk(std::move(args), FDir.Path(), name);
        const int code = upk.Wait();
        return {code, upk.Output(), upk.Err()};
    }

    std::vector<TRecord> Records(const std::string& name)
    {
        std::vector<TRecord> records;
        OpenStore(Path(name), TStoreUse::Read)
            ->ForEach([&](const TRecord& record) { records.push_back(record); },
                      [](const std::string& text) { ADD_FAILURE() << text; });
        return records;
    }

    TTempDir FDir{"upk-records"};
};

// Four ports, one of them defective: the database and the file hold the same four records, each
// with the run id of its port's events and the station given.
TEST_F(RecordsCommandTest, SeveralPortsRecordIntoADatabaseAndAFileAlike)
{
    std::vector<std::unique_ptr<TUpk>> sims;
    std::string ports;
    for (int n = 0; n < 4; ++n) {
        std::vector<std::string> args{"simulate", "--pty", "--start-on-open", "--expect", "image.upk", "--baud", "0"};
        if (n == 2)
            args.insert(args.end(), {"--defective-at", "3"});
        sims.push_back(std::make_unique<TUpk>(args, FDir.Path(), "sim" + std::to_string(n)));
        ports += (n ? "," : "") + sims.back()->FirstLine();
    }
    const TRun flash = Upk({"flash", "--yes", "--json", "--record", "runs.jsonl", "--record", "runs.db", "--station",
                            "line-7", "--ports", ports, "image.upk"},
                           "flash");
    EXPECT_EQ(flash.Code, 1) << flash.Out << flash.Err;
    for (auto& sim : sims)
        sim->Wait();

    std::map<std::string, std::string> endIds;  // port -> run id of its end event
    std::map<std::string, std::set<std::string>> idsSeen;
    for (const TJson& event : JsonLines(flash.Out)) {
        if (event.contains("run_id"))
            idsSeen[event["port"]].insert(event["run_id"]);
        if (event["event"] == "end")
            endIds[event["port"]] = event["run_id"];
    }
    ASSERT_EQ(endIds.size(), 4u) << flash.Out;
    for (const auto& [port, ids] : idsSeen)
        EXPECT_EQ(ids.size(), 1u) << port << ": every event of one run has its one id";

    const std::vector<TRecord> lines = Records("runs.jsonl");
    std::vector<TRecord> rows = Records("runs.db");
    ASSERT_EQ(lines.size(), 4u);
    // The database keeps them in the order they arrived, as the file does.
    EXPECT_EQ(rows, lines);
    std::map<std::string, std::string> outcomes;
    for (const TRecord& record : lines) {
        EXPECT_EQ(record.RunId, endIds[record.Port]) << record.Port;
        EXPECT_EQ(record.Station, "line-7");
        outcomes[record.Port] = record.Outcome;
    }
    EXPECT_EQ(std::count_if(outcomes.begin(), outcomes.end(), [](const auto& o) { return o.second == "defective"; }),
              1);

    // The report reads both stores alike.
    const TRun fromFile = Upk({"report", "runs.jsonl", "--by", "station", "--json"});
    const TRun fromDatabase = Upk({"report", "runs.db", "--by", "station", "--json"});
    EXPECT_EQ(fromFile.Code, 0) << fromFile.Err;
    EXPECT_EQ(fromFile.Out, fromDatabase.Out);
    const std::vector<TJson> groups = JsonLines(fromDatabase.Out);
    ASSERT_EQ(groups.size(), 1u);
    std::vector<std::string> names;
    for (const auto& [name, value] : groups[0].items())
        names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"station", "runs", "done", "failed", "yield", "outcomes", "elapsed_p50",
                                               "elapsed_p95", "pages_requested_again_per_run"}));
    EXPECT_EQ(groups[0]["station"], "line-7");
    EXPECT_EQ(groups[0]["runs"], 4);
    EXPECT_EQ(groups[0]["done"], 3);
    EXPECT_EQ(groups[0]["failed"], 1);
    EXPECT_EQ(groups[0]["yield"], 0.75);
    EXPECT_EQ(groups[0]["outcomes"], TJson::parse(R"({"defective":1,"done":3})"));
}

// Every bad name or store is refused with its reason, exit 2, before a port is touched: the port
// here would wait for ever for an instrument.
TEST_F(RecordsCommandTest, AStoreThatCannotBeUsedIsRefusedBeforeAnyPort)
{
    std::ofstream(Path("not-records.db")) << "these are notes, not a database\n";
    const struct {
        std::vector<std::string> Record;
        std::string Says;
    } cases[] = {
        {{"postgresql://upk:s3cret@db.factory/records"}, "keep it in a password file"},
        {{"mysql://db.factory/records"}, "mysql://…: no store of that kind"},
        {{"runs.jsonl", "/nonexistent-folder/runs.db"}, "/nonexistent-folder/runs.db: No such file or directory"},
        {{"not-records.db"}, "not-records.db: file is not a database"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Says);
        std::vector<std::string> args{"flash", "--yes", "--port", "/dev/null", "--timeout", "1"};
        for (const std::string& store : c.Record)
            args.insert(args.end(), {"--record", store});
        args.push_back("image.upk");
        const TRun run = Upk(args);
        EXPECT_EQ(run.Code, 2) << run.Out << run.Err;
        EXPECT_THAT(run.Err, HasSubstr(c.Says));
        EXPECT_THAT(run.Err + run.Out, Not(HasSubstr("s3cret")));
        EXPECT_THAT(run.Out, Not(HasSubstr("open")));
    }
}

// A report over lines of which some are no records: each is told with its line number, the rest
// counted; over a file with no record at all, or with a bad key or time, it is refused.
TEST_F(RecordsCommandTest, AReportSkipsBadLinesWithTheirNumbersAndRefusesWhatIsNoRecords)
{
    TRecord record;
    record.RunId = MakeRunId();
    record.Start = record.End = "2027-01-03T10:00:00.000Z";
    record.Port = "/dev/ttyUSB0";
    record.Outcome = "done";
    record.Elapsed = 12.5;
    {
        std::ofstream out(Path("runs.jsonl"));
        out << JsonLine(RecordToJson(record)) << "\n{not json\n" << JsonLine(RecordToJson(record)) << "\n";
        std::ofstream(Path("notes.txt")) << "shopping list\nmilk\n";
    }
    const TRun run = Upk({"report", "runs.jsonl", "--csv"});
    EXPECT_EQ(run.Code, 0) << run.Err;
    EXPECT_THAT(run.Err, HasSubstr("upk report: skipped runs.jsonl:2: not JSON"));
    EXPECT_THAT(run.Out, HasSubstr("runs,done,failed,yield,outcome_done,elapsed_p50,elapsed_p95"));
    EXPECT_THAT(run.Out, HasSubstr("\n2,2,0,1.0000,2,12.500,12.500,"));

    const struct {
        std::vector<std::string> Args;
        std::string Says;
    } refused[] = {
        {{"report", "notes.txt"}, "notes.txt: not a file of records (1: not JSON)"},
        {{"report", "missing.db"}, "missing.db: No such file or directory"},
        {{"report", "runs.jsonl", "--by", "colour"}, "--by: \"colour\" is no key"},
        {{"report", "runs.jsonl", "--since", "last tuesday"}, "\"last tuesday\" is no time"},
        {{"report", "runs.jsonl", "runs.db"}, "one database at a time"},
    };
    for (const auto& c : refused) {
        const TRun bad = Upk(c.Args);
        EXPECT_EQ(bad.Code, 2) << c.Says;
        EXPECT_THAT(bad.Err, HasSubstr(c.Says));
    }
}

// A copy of lines written before runs had ids, twice: the second adds nothing, as each line's id
// comes from its text; the database's report agrees with the file's.
TEST_F(RecordsCommandTest, ACopyIsIdempotentAlsoForLinesWithoutIds)
{
    {
        std::ofstream out(Path("old.jsonl"));
        for (int n = 0; n < 30; ++n) {
            TRecord record;
            record.Start = record.End = "2026-11-0" + std::to_string(1 + n % 9) + "T08:00:00.000Z";
            record.Port = "COM" + std::to_string(3 + n % 2);
            record.Sha256 = std::string(64, n % 3 ? 'a' : 'c');
            record.Outcome = n % 5 ? "done" : "timeout";
            record.Elapsed = 20 + n;
            TJson line = RecordToJson(record);
            line.erase("run_id");
            line.erase("station");
            out << JsonLine(line) << "\n";
        }
    }
    const TRun first = Upk({"records", "copy", "old.jsonl", "runs.db"});
    EXPECT_EQ(first.Code, 0) << first.Err;
    EXPECT_EQ(first.Out, "copied 30 records into runs.db\n");
    const TRun second = Upk({"records", "copy", "old.jsonl", "runs.db"});
    EXPECT_EQ(second.Out, "copied 0 records into runs.db; 30 were there already\n");
    EXPECT_EQ(Records("runs.db").size(), 30u);
    // And back into a file of lines, which keeps the ids now.
    EXPECT_EQ(Upk({"records", "copy", "runs.db", "new.jsonl"}).Code, 0);
    EXPECT_EQ(Upk({"records", "copy", "runs.db", "new.jsonl"}).Out,
              "copied 0 records into new.jsonl; 30 were there already\n");

    const std::vector<std::string> query{"--by", "sha256,port,day", "--since", "2026-11-02", "--until", "2026-11-07"};
    std::vector<std::string> file{"report", "old.jsonl", "--json"}, database{"report", "runs.db", "--json"};
    file.insert(file.end(), query.begin(), query.end());
    database.insert(database.end(), query.begin(), query.end());
    const TRun fromFile = Upk(file), fromDatabase = Upk(database);
    EXPECT_EQ(fromFile.Code, 0) << fromFile.Err;
    EXPECT_FALSE(fromFile.Out.empty());
    EXPECT_EQ(fromFile.Out, fromDatabase.Out);
}

}  // namespace
