// The SQLite database: a schema newer than this upk's is refused with nothing touched, an empty
// database is brought to this upk's schema, and many writers share one file.
#include "RecordsFixture.h"

#include "platform/Error.h"
#include "records/SqliteStore.h"
#include "records/Store.h"
#include "support/Files.h"

#include <sqlite3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

namespace {

using ::testing::HasSubstr;

std::string Bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void Execute(const std::string& path, const std::string& sql)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

TEST(SqliteStoreTest, ANewerSchemaIsRefusedAndLeftAsItWas)
{
    TTempDir dir;
    const std::string path = (dir.Path() / "runs.db").string();
    Execute(path, "CREATE TABLE runs (run_id TEXT, future TEXT); PRAGMA user_version = " +
                      std::to_string(kRecordSchemaVersion + 1));
    const std::string before = Bytes(path);
    for (TStoreUse use : {TStoreUse::Record, TStoreUse::Copy, TStoreUse::Read}) {
        try {
            OpenStore(path, use);
            FAIL() << "opened";
        } catch (const EError& e) {
            EXPECT_EQ(e.Message(), path + ": the records' schema is version " +
                                       std::to_string(kRecordSchemaVersion + 1) + ", newer than this upk's " +
                                       std::to_string(kRecordSchemaVersion) + "; use a newer upk with this database");
        }
    }
    EXPECT_EQ(Bytes(path), before);
    EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
}

// A database of the first schema (an empty one: version 0) is brought up on open, and a
// report reads what was written.
TEST(SqliteStoreTest, AnOlderSchemaIsBroughtUpOnOpen)
{
    TTempDir dir;
    const std::string path = (dir.Path() / "runs.db").string();
    Execute(path, "CREATE TABLE other (x); PRAGMA user_version = 0");
    const TRecord record = FullRecord(4);
    OpenStore(path, TStoreUse::Record)->Add(record);
    const TReport report = OpenStore(path, TStoreUse::Read)->Report(TReportQuery{}, [](const std::string&) {});
    ASSERT_EQ(report.size(), 1u);
    EXPECT_EQ(report[0].Runs, 1);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &statement, nullptr);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(statement, 0), kRecordSchemaVersion);
    sqlite3_finalize(statement);
    sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &statement, nullptr);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)), "wal");
    sqlite3_finalize(statement);
    sqlite3_close(db);
}

TEST(SqliteStoreTest, AFolderThatIsNotThereIsNamedWithTheSystemsReason)
{
    const std::string path = "/nonexistent-folder/runs.db";
    try {
        OpenStore(path, TStoreUse::Record);
        FAIL() << "opened";
    } catch (const EError& e) {
        EXPECT_EQ(e.Message(), path + ": No such file or directory");
    }
}

// 32 ports' processes at once, each with its own connection, each run's record kept once.
TEST(SqliteStoreTest, ThirtyTwoWritersAtOnceKeepEveryRecordOnce)
{
    TTempDir dir;
    const std::string path = (dir.Path() / "runs.db").string();
    constexpr int kWriters = 32, kRuns = 15;
    std::vector<std::vector<TRecord>> records(kWriters);
    for (int w = 0; w < kWriters; ++w)
        for (int r = 0; r < kRuns; ++r)
            records[w].push_back(FullRecord(w * kRuns + r));
    for (const std::string& error : WriteFromThreads(path, records))
        EXPECT_EQ(error, "");
    std::multiset<std::string> ids;
    OpenStore(path, TStoreUse::Read)->ForEach([&](const TRecord& record) { ids.insert(record.RunId); },
                                             [](const std::string&) {});
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kWriters * kRuns));
    for (const auto& writer : records)
        for (const TRecord& record : writer)
            EXPECT_EQ(ids.count(record.RunId), 1u);
}

}  // namespace
