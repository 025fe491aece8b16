// Every store keeps every field of a record as it was given, refuses what it cannot keep with the
// reason and the store's name, and reports figures that agree with figures worked out here.
#include "RecordsFixture.h"

#include "platform/Error.h"
#include "platform/WholeFile.h"
#include "records/JsonLinesStore.h"
#include "records/ReportTime.h"
#include "records/SqliteStore.h"
#include "records/Store.h"
#include "support/Files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>
#include <filesystem>
#include <fstream>
#include <map>

namespace {

using ::testing::HasSubstr;

std::vector<TRecord> All(TRecordStore& store)
{
    std::vector<TRecord> records;
    store.ForEach([&](const TRecord& record) { records.push_back(record); },
                  [](const std::string& text) { ADD_FAILURE() << "bad line " << text; });
    return records;
}

// A UUID of that version in its text form: 8-4-4-4-12 lower-case hex digits, the RFC 4122 variant.
bool IsUuid(const std::string& text, char version)
{
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash != (text[i] == '-'))
            return false;
        const char c = text[i];
        if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return text[14] == version && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

class StoreTest : public ::testing::TestWithParam<std::string> {
protected:
    std::string Name() const { return (FDir.Path() / ("runs" + GetParam())).string(); }
    TTempDir FDir;
};

// Every field of many records back as written, each record once however often it is added.
TEST_P(StoreTest, EveryFieldComesBackAsWrittenAndEachRunOnce)
{
    std::vector<TRecord> written;
    for (int n = 0; n < 40; ++n)
        written.push_back(FullRecord(n));
    {
        const auto store = OpenStore(Name(), TStoreUse::Copy);
        for (const TRecord& record : written)
            EXPECT_TRUE(store->Add(record));
        EXPECT_FALSE(store->Add(written[3])) << "a run's second record";
    }
    const auto store = OpenStore(Name(), TStoreUse::Read);
    EXPECT_EQ(All(*store), written);
}

// The figures of a report against figures worked out here from the records themselves.
TEST_P(StoreTest, ReportFiguresAgreeWithTheRecords)
{
    std::vector<TRecord> written;
    for (int n = 0; n < 300; ++n)
        written.push_back(FullRecord(n));
    ExpectStoreReportsAgree(Name(), written);
}

// A store that is not there is no store of records to read; the reason names it.
TEST_P(StoreTest, AMissingStoreCannotBeRead)
{
    // The system's own words for a file that is not there, as any read of it gives them.
    std::string missing;
    try {
        ReadWholeFile(Name());
    } catch (const EError& e) {
        missing = e.Message();
    }
    ASSERT_THAT(missing, ::testing::StartsWith(Name() + ": "));
    try {
        OpenStore(Name(), TStoreUse::Read);
        FAIL() << "opened";
    } catch (const EError& e) {
        EXPECT_EQ(e.Message(), missing);
    }
}

// Text that is no store of records, under either kind of name.
TEST_P(StoreTest, AFileOfSomethingElseIsRefusedWithItsName)
{
    {
        std::ofstream(Name()) << "PK\x03\x04 a zip file, say\nand more\n";
    }
    try {
        OpenStore(Name(), TStoreUse::Read)->Report(TReportQuery{}, [](const std::string&) {});
        FAIL() << "read";
    } catch (const EError& e) {
        EXPECT_THAT(e.Message(), HasSubstr(Name() + ": "));
        EXPECT_THAT(e.Message(), ::testing::AnyOf(HasSubstr("not a file of records"), HasSubstr("not a database")));
    }
}

// The kinds this build keeps (upk.exe: JSON lines alone).
std::vector<std::string> BuiltStores()
{
    std::vector<std::string> suffixes{".jsonl"};
    if (StoreKindBuilt(TStoreKind::Sqlite))
        suffixes.push_back(".db");
    return suffixes;
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreTest, ::testing::ValuesIn(BuiltStores()),
                         [](const auto& info) { return info.param == ".db" ? "Sqlite" : "JsonLines"; });

// A line that is no record is told with its number and skipped; the rest is read.
TEST(JsonLinesStoreTest, ALineThatIsNoRecordIsToldWithItsNumberAndSkipped)
{
    TTempDir dir;
    const std::string path = (dir.Path() / "runs.jsonl").string();
    const TRecord first = FullRecord(1), second = FullRecord(2);
    {
        std::ofstream out(path, std::ios::binary);
        out << JsonLine(RecordToJson(first)) << "\n"
            << "{\"start\": \"cut off\n"
            << "\n"
            << R"({"start":"2027-01-01T00:00:00.000Z"})" << "\n"
            << JsonLine(RecordToJson(second)) << "\r\n";
    }
    std::vector<std::string> bad;
    std::vector<TRecord> read;
    ReadJsonLines(path, [&](const TRecord& record) { read.push_back(record); },
                  [&](const std::string& text) { bad.push_back(text); });
    EXPECT_EQ(read, (std::vector<TRecord>{first, second}));
    ASSERT_EQ(bad.size(), 2u);
    EXPECT_EQ(bad[0], path + ":2: not JSON");
    EXPECT_EQ(bad[1], path + ":4: no \"end\"");
}

// Lines are read a buffer at a time: a file of several buffers, lines across each boundary, reads whole.
TEST(JsonLinesStoreTest, LinesAcrossTheReadsBuffersAllComeBack)
{
    TTempDir dir;
    const std::string path = (dir.Path() / "runs.jsonl").string();
    std::vector<TRecord> written;
    {
        std::ofstream out(path, std::ios::binary);
        for (int n = 0; n < 6000; ++n) {
            written.push_back(FullRecord(n));
            written.back().Message.append(static_cast<std::size_t>(n % 97), 'x');
            out << JsonLine(RecordToJson(written.back())) << "\n";
        }
    }
    ASSERT_GT(std::filesystem::file_size(path), 3u << 20);
    std::vector<TRecord> read;
    ReadJsonLines(path, [&](const TRecord& record) { read.push_back(record); },
                  [](const std::string& text) { ADD_FAILURE() << text; });
    EXPECT_EQ(read, written);
}

// Read on from an offset while another appends: a line still without its end waits for the next
// reading, and every record comes once.
TEST(JsonLinesStoreTest, ReadingOnTakesEachWholeLineOnce)
{
    TTempDir dir;
    const std::string path = (dir.Path() / "runs.jsonl").string();
    const std::vector<TRecord> written{FullRecord(1), FullRecord(2)};
    const std::string first = JsonLine(RecordToJson(written[0])) + "\n";
    const std::string second = JsonLine(RecordToJson(written[1])) + "\n";
    std::vector<TRecord> read;
    const auto take = [&](const TRecord& record) { read.push_back(record); };
    const auto noBadLine = [](const std::string& text) { ADD_FAILURE() << text; };
    std::ofstream(path, std::ios::binary) << first << second.substr(0, 40);
    const std::uint64_t after = ReadJsonLinesFrom(path, 0, take, noBadLine);
    EXPECT_EQ(after, first.size());
    std::ofstream(path, std::ios::binary | std::ios::app) << second.substr(40);
    EXPECT_EQ(ReadJsonLinesFrom(path, after, take, noBadLine), first.size() + second.size());
    EXPECT_EQ(ReadJsonLinesFrom(path, first.size() + second.size(), take, noBadLine), first.size() + second.size());
    EXPECT_EQ(read, written);
}

// A line of an older upk has no run_id: it gets one from its text, the same at every reading.
TEST(JsonLinesStoreTest, ALineWithoutARunIdGetsTheSameIdAtEveryReading)
{
    TJson line = RecordToJson(FullRecord(5));
    line.erase("run_id");
    line.erase("station");
    const std::string text = JsonLine(line);
    const TRecord once = RecordFromJson(line, text), again = RecordFromJson(TJson::parse(text), text);
    EXPECT_EQ(once.RunId, again.RunId);
    EXPECT_TRUE(IsUuid(once.RunId, '5')) << once.RunId;
    EXPECT_NE(once.RunId, RecordFromJson(line, text + " ").RunId);
    EXPECT_EQ(once.Station, "");
    const std::string fresh = MakeRunId();
    EXPECT_TRUE(IsUuid(fresh, '4')) << fresh;
    EXPECT_NE(MakeRunId(), MakeRunId());
}

// The name says the store; a URI of no known kind and a password in a URI are refused unopened.
TEST(StoreNameTest, TheNameSaysTheKindAndAPasswordInAUriIsRefused)
{
    EXPECT_EQ(StoreKindOf("runs.jsonl"), TStoreKind::JsonLines);
    EXPECT_EQ(StoreKindOf("/var/lib/upk/runs.DB"), TStoreKind::Sqlite);
    EXPECT_EQ(StoreKindOf("line 3.sqlite"), TStoreKind::Sqlite);
    EXPECT_EQ(StoreKindOf("runs.db.jsonl"), TStoreKind::JsonLines);
    EXPECT_EQ(StoreKindOf("postgresql://db.factory/records?sslmode=verify-full"), TStoreKind::Postgres);
    EXPECT_EQ(StoreKindOf("postgres://upk@db.factory:5433/records"), TStoreKind::Postgres);
    for (const char* uri : {"postgresql://upk:s3cret@db.factory/records", "postgres://db/records?password=s3cret",
                            "postgresql://db/records?sslmode=require&PassWord=s3cret"}) {
        SCOPED_TRACE(uri);
        try {
            StoreKindOf(uri);
            FAIL() << "accepted";
        } catch (const EError& e) {
            EXPECT_THAT(e.Message(), HasSubstr("password file"));
            EXPECT_THAT(e.Message(), ::testing::Not(HasSubstr("s3cret")));
        }
    }
    try {
        StoreKindOf("mysql://root:pw@db/records");
        FAIL() << "accepted";
    } catch (const EError& e) {
        EXPECT_THAT(e.Message(), HasSubstr("mysql://"));
        EXPECT_THAT(e.Message(), HasSubstr("no store of that kind"));
        EXPECT_THAT(e.Message(), ::testing::Not(HasSubstr("pw")));
    }
}

TEST(ReportTimeTest, DatesTimesAndSpansBecomeUtcBounds)
{
    using namespace std::chrono;
    const auto now = sys_days(year(2027) / 1 / 3) + hours(12);
    struct {
        const char* Text;
        bool Until;
        const char* Bound;
    } cases[] = {
        {"2027-01-02", false, "2027-01-02T00:00:00.000Z"},
        {"2027-01-02", true, "2027-01-03T00:00:00.000Z"},
        {"2027-01-02T14:30", true, "2027-01-02T14:30:00.000Z"},
        {"2027-01-02T14:30:05.250Z", false, "2027-01-02T14:30:05.250Z"},
        {"24h", false, "2027-01-02T12:00:00.000Z"},
        {"7d", false, "2026-12-27T12:00:00.000Z"},
        {"90m", false, "2027-01-03T10:30:00.000Z"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReportBound(c.Text, now, c.Until), c.Bound) << c.Text;
    for (const char* bad : {"yesterday", "2027-13-01", "2027-02-30", "2027-01-02T25:00", "24", "12x", ""})
        EXPECT_THROW(ReportBound(bad, now, false), EError) << bad;
}

}  // namespace
