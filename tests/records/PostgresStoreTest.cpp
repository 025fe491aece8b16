// The PostgreSQL store against a server of the tests' own: every field back as written, a report
// worked out by the server that agrees with figures worked out here, a record never lost while the
// server is away and never kept twice, the schema refused when newer and brought up when older, and
// the password taken from a password file alone.
#include "RecordsFixture.h"

#include "platform/Error.h"
#include "records/PostgresStore.h"
#include "records/Store.h"
#include "records/StoreUri.h"
#include "support/Files.h"
#include "support/PostgresCluster.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::vector<TRecord> All(TRecordStore& store)
{
    std::vector<TRecord> records;
    store.ForEach([&](const TRecord& record) { records.push_back(record); },
                  [](const std::string& text) { ADD_FAILURE() << "bad line " << text; });
    return records;
}

// Waits for `condition`, looking again every 20 ms, for at most a minute.
bool Eventually(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

// A TCP port of 127.0.0.1 that a test listens on (0: any free one), to see who comes.
class TListener {
public:
    explicit TListener(int port)
    {
        FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int on = 1;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        socklen_t length = sizeof address;
        if (FFd < 0 || ::setsockopt(FFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
            ::bind(FFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(FFd, 8) != 0 ||
            ::getsockname(FFd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            ADD_FAILURE() << "listen on 127.0.0.1:" << port << ": " << std::strerror(errno);
        FPort = ntohs(address.sin_port);
    }
    ~TListener() { ::close(FFd); }
    TListener(const TListener&) = delete;
    TListener& operator=(const TListener&) = delete;

    int Port() const { return FPort; }
    // Whether someone came, who is sent away at once.
    bool Came() const
    {
        const int client = ::accept4(FFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            return false;
        ::close(client);
        return true;
    }

private:
    int FFd = -1;
    int FPort = 0;
};

class PostgresStoreTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        try {
            FCluster = new TPostgresCluster;
        } catch (const std::exception& e) {
            FClusterError = e.what();
        }
    }
    static void TearDownTestSuite()
    {
        delete FCluster;
        FCluster = nullptr;
    }

    void SetUp() override
    {
        ASSERT_NE(FCluster, nullptr) << "no PostgreSQL server for the tests: " << FClusterError;
        FCluster->Start();  // a test that failed while it was stopped
        FDatabase = FCluster->NewDatabase();
        FUri = FCluster->Uri(FDatabase);
        // The spools of this test's stores, in a folder of its own.
        ::setenv("XDG_STATE_HOME", FState.Path().c_str(), 1);
    }
    void TearDown() override { ::unsetenv("XDG_STATE_HOME"); }

    std::string Sql(const std::string& sql) const { return FCluster->Sql(FDatabase, sql); }
    std::int64_t Rows() const { return std::atoll(Sql("SELECT count(*) FROM runs").c_str()); }
    std::string Spool() const { return ReadText(PostgresSpoolPath(FUri)); }

    // Each of the runs exactly once, in the order given.
    void ExpectEachOnce(const std::vector<TRecord>& written) const
    {
        EXPECT_EQ(Sql("SELECT count(*) FROM (SELECT run_id FROM runs GROUP BY run_id HAVING count(*) > 1) AS twice"),
                  "0");
        EXPECT_EQ(All(*OpenStore(FUri, TStoreUse::Read)), written);
    }

    static inline TPostgresCluster* FCluster = nullptr;
    static inline std::string FClusterError;
    TTempDir FState;
    std::string FDatabase;
    std::string FUri;
};

TEST_F(PostgresStoreTest, EveryFieldComesBackAsWrittenAndEachRunOnce)
{
    std::vector<TRecord> written;
    for (int n = 0; n < 40; ++n)
        written.push_back(FullRecord(n));
    {
        const auto store = OpenStore(FUri, TStoreUse::Copy);
        for (const TRecord& record : written)
            EXPECT_TRUE(store->Add(record));
        EXPECT_FALSE(store->Add(written[3])) << "a run's second record";
    }
    const auto store = OpenStore(FUri, TStoreUse::Read);
    EXPECT_EQ(All(*store), written);
    EXPECT_EQ(store->CountHint(), 40);
    // Kept as times, not as text: the server reads them in its own zone.
    EXPECT_EQ(Sql("SELECT start::text FROM runs WHERE run_id = '" + written[5].RunId + "'"),
              "2027-01-02 10:35:35.005+05:30");
}

// A copy sends its records many to a statement: each still kept once, the new ones counted, the
// order kept, across statements of several hundred rows.
TEST_F(PostgresStoreTest, RecordsAddedTogetherAreEachKeptOnceAndCounted)
{
    std::vector<TRecord> first, second;
    for (int n = 0; n < 700; ++n)
        first.push_back(FullRecord(n));
    second = std::vector<TRecord>(first.begin() + 400, first.end());
    for (int n = 700; n < 1300; ++n)
        second.push_back(FullRecord(n));
    second.push_back(second.back());  // the same run twice in one batch
    {
        const auto store = OpenStore(FUri, TStoreUse::Copy);
        store->BeginBatch();
        EXPECT_EQ(store->AddAll(first), 700);
        EXPECT_EQ(store->AddAll(second), 600);
        store->EndBatch();
    }
    std::vector<TRecord> all = first;
    all.insert(all.end(), second.begin() + 300, second.end() - 1);
    ExpectEachOnce(all);
}

// A copy's batch is one transaction: a record the server refuses takes the batch's others with it.
TEST_F(PostgresStoreTest, ABatchIsKeptWholeOrNotAtAll)
{
    {
        const auto store = OpenStore(FUri, TStoreUse::Copy);
        store->BeginBatch();
        EXPECT_TRUE(store->Add(FullRecord(1)));
        TRecord bad = FullRecord(2);
        bad.Start = "yesterday at noon";
        try {
            store->Add(bad);
            FAIL() << "added";
        } catch (const EError& e) {
            EXPECT_EQ(e.Message(),
                      FUri + ": invalid input syntax for type timestamp with time zone: \"yesterday at noon\"");
        }
    }
    EXPECT_EQ(Rows(), 0);
}

// The figures of a report against figures worked out here from the records themselves; the
// groups in the byte order of their keys whatever the database's collation.
TEST_F(PostgresStoreTest, ReportFiguresAgreeWithTheRecords)
{
    std::vector<TRecord> written;
    for (int n = 0; n < 300; ++n)
        written.push_back(FullRecord(n));
    // Keys that English orders otherwise than bytes do.
    const char* const stations[] = {"Zeta", "alpha", "Alpha", "_line", "ätna", "line 10", "line 9"};
    for (std::size_t i = 0; i < 40; ++i)
        written[i].Station = stations[i % std::size(stations)];
    ExpectStoreReportsAgree(FUri, written);
}

// The server stopped in the middle of a station's runs and started again: every record is kept in
// the spool meanwhile, told once, and delivered once when the server is back; a copy into the
// database fails while it is away, and a upk that opens the database meanwhile tells it at once.
TEST_F(PostgresStoreTest, TheServerAwayMidSeriesLosesNoRecordAndKeepsNoneTwice)
{
    const std::string kept = "; the record is kept in " + PostgresSpoolPath(FUri) +
                             " and delivered when the server is back";
    std::vector<TRecord> written;
    std::vector<std::string> notes;
    // As upk flash does it: the check before the runs brings the database to this upk's schema.
    OpenStore(FUri, TStoreUse::Check);
    const auto store = OpenStore(FUri, TStoreUse::Record);
    const auto add = [&](TRecordStore& to, int n) {
        written.push_back(FullRecord(n));
        EXPECT_TRUE(to.Add(written.back()));
    };
    for (int n = 0; n < 3; ++n)
        add(*store, n);
    ASSERT_TRUE(Eventually([&] { return Rows() == 3; }));
    EXPECT_TRUE(Eventually([&] { return Spool().empty(); }));
    EXPECT_EQ(store->Notes(), std::vector<std::string>{});

    FCluster->Stop();
    for (int n = 3; n < 6; ++n)
        add(*store, n);
    ASSERT_TRUE(Eventually([&] {
        for (std::string& note : store->Notes())
            notes.push_back(std::move(note));
        return !notes.empty();
    }));
    ASSERT_EQ(notes.size(), 1u) << ::testing::PrintToString(notes);
    EXPECT_THAT(notes[0], StartsWith(FUri + ": "));
    EXPECT_THAT(notes[0], EndsWith(kept));

    try {
        OpenStore(FUri, TStoreUse::Copy);
        FAIL() << "a copy opened the database while its server was away";
    } catch (const EError& e) {
        EXPECT_THAT(e.Message(), StartsWith(FUri + ": "));
        EXPECT_THAT(e.Message(), HasSubstr("refused"));
    }
    {
        // A check finds the server away and lets the run go on; the store tells it once it has tried.
        OpenStore(FUri, TStoreUse::Check);
        const auto next = OpenStore(FUri, TStoreUse::Record);
        add(*next, 6);
        std::vector<std::string> told;
        ASSERT_TRUE(Eventually([&] {
            for (std::string& note : next->Notes())
                told.push_back(std::move(note));
            return !told.empty();
        }));
        ASSERT_EQ(told.size(), 1u) << ::testing::PrintToString(told);
        EXPECT_THAT(told[0], StartsWith(FUri + ": connection to server at \"127.0.0.1\", port " +
                                        std::to_string(FCluster->Port()) + " failed: Connection refused"));
        EXPECT_THAT(told[0], EndsWith(kept));
    }
    for (int n = 7; n < 9; ++n)
        add(*store, n);
    {
        // Something on the server's port that hangs up on whoever comes: the store tries again
        // and tells nothing more of the same outage.
        const TListener port(FCluster->Port());
        EXPECT_TRUE(Eventually([&] { return port.Came(); }));
    }
    for (std::string& note : store->Notes())
        notes.push_back(std::move(note));
    EXPECT_EQ(notes.size(), 1u) << ::testing::PrintToString(notes);
    std::vector<std::string> spooled;
    for (const std::string& line : Lines(Spool()))
        spooled.push_back(RecordFromJson(TJson::parse(line), line).RunId);
    std::vector<std::string> outstanding;
    for (std::size_t i = 3; i < written.size(); ++i)
        outstanding.push_back(written[i].RunId);
    EXPECT_EQ(spooled, outstanding);

    FCluster->Start();
    ASSERT_TRUE(Eventually([&] { return Rows() == 9; })) << Rows();
    EXPECT_TRUE(Eventually([&] { return Spool().empty(); })) << Spool();
    ExpectEachOnce(written);
    for (std::string& note : store->Notes())
        notes.push_back(std::move(note));
    EXPECT_EQ(notes.size(), 1u) << "one note an outage: " << ::testing::PrintToString(notes);
}

// A station's processes, one a port, share the spool: each appends while the others deliver and
// cut it, and every record reaches the database once.
TEST_F(PostgresStoreTest, ManyProcessesShareOneSpoolAndEveryRecordArrivesOnce)
{
    constexpr int kWriters = 8, kRuns = 25;
    std::vector<std::vector<TRecord>> records(kWriters);
    for (int w = 0; w < kWriters; ++w)
        for (int r = 0; r < kRuns; ++r)
            records[w].push_back(FullRecord(w * kRuns + r));
    for (const std::string& error : WriteFromThreads(FUri, records))
        EXPECT_EQ(error, "");
    // What the closing stores left is delivered by the next.
    const auto next = OpenStore(FUri, TStoreUse::Record);
    ASSERT_TRUE(Eventually([&] { return Rows() == kWriters * kRuns; })) << Rows();
    EXPECT_TRUE(Eventually([&] { return Spool().empty(); })) << Spool();
    EXPECT_EQ(Sql("SELECT count(DISTINCT run_id) FROM runs"), std::to_string(kWriters * kRuns));
    std::set<std::string> ids;
    for (const TRecord& record : All(*OpenStore(FUri, TStoreUse::Read)))
        ids.insert(record.RunId);
    for (const auto& writer : records)
        for (const TRecord& record : writer)
            EXPECT_TRUE(ids.contains(record.RunId)) << record.RunId;
    EXPECT_EQ(next->Notes(), std::vector<std::string>{});
}

// What an earlier upk left in the spool is delivered by the next one: a record the server had
// taken (its answer lost) is not kept twice, and lines that the server will never take are set
// aside with a note instead of holding up the rest.
TEST_F(PostgresStoreTest, TheNextUpkDeliversTheSpoolOnceAndSetsAsideWhatCannotBeKept)
{
    const TRecord acknowledged = FullRecord(1), left = FullRecord(2), after = FullRecord(4);
    TRecord unreadable = FullRecord(3);
    unreadable.End = "the end of the shift";
    OpenStore(FUri, TStoreUse::Copy)->Add(acknowledged);
    const std::string spool = PostgresSpoolPath(FUri);
    std::filesystem::create_directories(std::filesystem::path(spool).parent_path());
    const std::string unreadableLine = JsonLine(RecordToJson(unreadable));
    std::ofstream(spool) << JsonLine(RecordToJson(acknowledged)) << "\n{\"start\": \"cut off\n"
                         << JsonLine(RecordToJson(left)) << "\n"
                         << unreadableLine << "\n"
                         << JsonLine(RecordToJson(after)) << "\n";

    const auto store = OpenStore(FUri, TStoreUse::Record);
    ASSERT_TRUE(Eventually([&] { return Spool().empty(); })) << Spool();
    ExpectEachOnce({acknowledged, left, after});
    const std::string refused = spool.substr(0, spool.size() - 6) + "-refused.jsonl";
    EXPECT_EQ(ReadText(refused), "{\"start\": \"cut off\n" + unreadableLine + "\n");
    std::vector<std::string> notes;
    ASSERT_TRUE(Eventually([&] {
        for (std::string& note : store->Notes())
            notes.push_back(std::move(note));
        return notes.size() >= 2;
    }));
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0], spool + ": a line that is no record (not JSON); it is kept in " + refused);
    EXPECT_THAT(notes[1], StartsWith(FUri + ": invalid input syntax for type timestamp with time zone: "
                                            "\"the end of the shift\""));
    EXPECT_THAT(notes[1], EndsWith("; it is kept in " + refused));
}

TEST_F(PostgresStoreTest, ANewerSchemaIsRefusedAndLeftAsItWas)
{
    Sql("CREATE TABLE upk_schema (version integer NOT NULL); INSERT INTO upk_schema VALUES (" +
        std::to_string(kPostgresSchemaVersion + 1) + "); CREATE TABLE runs (run_id text, future jsonb)");
    const std::string layout =
        "SELECT string_agg(table_name || '.' || column_name || ' ' || data_type, ', ' ORDER BY table_name, "
        "ordinal_position) FROM information_schema.columns WHERE table_schema = 'public'";
    const std::string before = Sql(layout);
    for (TStoreUse use : {TStoreUse::Check, TStoreUse::Copy, TStoreUse::Read}) {
        try {
            OpenStore(FUri, use);
            FAIL() << "opened";
        } catch (const EError& e) {
            EXPECT_EQ(e.Message(), FUri + ": the records' schema is version " +
                                       std::to_string(kPostgresSchemaVersion + 1) + ", newer than this upk's " +
                                       std::to_string(kPostgresSchemaVersion) + "; use a newer upk with this database");
        }
    }
    EXPECT_EQ(Sql(layout), before);
    EXPECT_EQ(Sql("SELECT string_agg(version::text, ',') FROM upk_schema"), std::to_string(kPostgresSchemaVersion + 1));
    EXPECT_EQ(Sql("SELECT count(*) FROM pg_indexes WHERE schemaname = 'public'"), "0");
    EXPECT_FALSE(std::filesystem::exists(PostgresSpoolPath(FUri)));

    // A port's process, whose parent checked: its record is kept in the spool, the schema untouched.
    {
        const auto store = OpenStore(FUri, TStoreUse::Record);
        const TRecord record = FullRecord(2);
        store->Add(record);
        std::vector<std::string> notes;
        ASSERT_TRUE(Eventually([&] {
            for (std::string& note : store->Notes())
                notes.push_back(std::move(note));
            return !notes.empty();
        }));
        EXPECT_THAT(notes[0], HasSubstr("newer than this upk's"));
        EXPECT_THAT(notes[0], HasSubstr("the record is kept in " + PostgresSpoolPath(FUri)));
        EXPECT_THAT(Spool(), HasSubstr(record.RunId));
    }
    EXPECT_EQ(Sql(layout), before);
}

// An empty database (version 0: no tables) is brought up to this upk's schema once, however many
// upk open it at the same moment; a report of it is refused until then.
TEST_F(PostgresStoreTest, AnEmptyDatabaseIsBroughtUpOnceWhenManyOpenItAtOnce)
{
    try {
        OpenStore(FUri, TStoreUse::Read);
        FAIL() << "opened";
    } catch (const EError& e) {
        EXPECT_EQ(e.Message(), FUri + ": not a database of records (schema version 0)");
    }
    constexpr int kOpeners = 8;
    std::vector<std::string> errors(kOpeners);
    {
        std::vector<std::thread> openers;
        for (int i = 0; i < kOpeners; ++i)
            openers.emplace_back([&, i] {
                try {
                    OpenStore(FUri, i % 2 ? TStoreUse::Copy : TStoreUse::Check);
                } catch (const EError& e) {
                    errors[static_cast<std::size_t>(i)] = e.Message();
                }
            });
        for (std::thread& opener : openers)
            opener.join();
    }
    for (const std::string& error : errors)
        EXPECT_EQ(error, "");
    EXPECT_EQ(Sql("SELECT string_agg(version::text, ',') FROM upk_schema"), std::to_string(kPostgresSchemaVersion));
    EXPECT_EQ(Sql("SELECT string_agg(column_name || ' ' || data_type, ', ' ORDER BY column_name) FROM "
                  "information_schema.columns WHERE table_name = 'runs' AND column_name IN ('start', 'end', "
                  "'elapsed', 'pages', 'waiver_hardware', 'hardware')"),
              "elapsed double precision, end timestamp with time zone, hardware text, pages bigint, "
              "start timestamp with time zone, waiver_hardware boolean");
    EXPECT_EQ(Sql("SELECT string_agg(indexname, ',' ORDER BY indexname) FROM pg_indexes WHERE tablename = 'runs'"),
              "runs_outcome,runs_pkey,runs_run_id_key,runs_sha256,runs_start");
    const TRecord record = FullRecord(7);
    OpenStore(FUri, TStoreUse::Copy)->Add(record);
    EXPECT_EQ(All(*OpenStore(FUri, TStoreUse::Read)), std::vector<TRecord>{record});
}

// A URI with a password is refused before anything is opened: no connection reaches the port.
TEST_F(PostgresStoreTest, APasswordInTheUriIsRefusedBeforeAnyConnection)
{
    const TListener listener(0);
    const std::string where = "127.0.0.1:" + std::to_string(listener.Port()) + "/records";
    for (const std::string& uri : {"postgresql://upk:s3cret@" + where, "postgres://" + where + "?password=s3cret"}) {
        for (TStoreUse use : {TStoreUse::Record, TStoreUse::Copy, TStoreUse::Read}) {
            SCOPED_TRACE(uri);
            try {
                OpenStore(uri, use);
                ADD_FAILURE() << "opened";
            } catch (const EError& e) {
                EXPECT_THAT(e.Message(), HasSubstr("keep it in a password file"));
                EXPECT_THAT(e.Message(), Not(HasSubstr("s3cret")));
            }
        }
    }
    EXPECT_FALSE(listener.Came());
    EXPECT_FALSE(std::filesystem::exists(FState.Path() / "upk"));
}

// The password comes from the password file: with the right one the store opens, with a wrong one
// or none it is refused with the server's reason; the password shows in no text.
TEST_F(PostgresStoreTest, ThePasswordComesFromThePasswordFileAndShowsNowhere)
{
    const std::string secret = "pw-" + MakeRunId();
    Sql(std::string(Sql("SELECT count(*) FROM pg_roles WHERE rolname = 'upk_password'") == "0" ? "CREATE" : "ALTER") +
        " ROLE upk_password LOGIN PASSWORD '" + secret + "'");
    Sql("ALTER DATABASE " + FDatabase + " OWNER TO upk_password");
    const std::string uri = "postgresql://upk_password@127.0.0.1:" + std::to_string(FCluster->Port()) + "/" + FDatabase;
    const std::string shown = "postgresql://…@127.0.0.1:" + std::to_string(FCluster->Port()) + "/" + FDatabase;
    const std::string passwords = FState / "pgpass";
    const auto passwordFile = [&](const std::string& password) {
        std::ofstream(passwords, std::ios::trunc)
            << "127.0.0.1:" << FCluster->Port() << ":*:upk_password:" << password << "\n";
        std::filesystem::permissions(passwords,
                                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    };
    ::unsetenv("PGPASSWORD");
    ::setenv("PGPASSFILE", passwords.c_str(), 1);
    struct TUnset {
        ~TUnset() { ::unsetenv("PGPASSFILE"); }
    } unset;

    passwordFile(secret);
    const TRecord record = FullRecord(3);
    EXPECT_TRUE(OpenStore(uri, TStoreUse::Copy)->Add(record));
    EXPECT_EQ(All(*OpenStore(uri, TStoreUse::Read)), std::vector<TRecord>{record});
    EXPECT_EQ(Sql("SELECT tableowner FROM pg_tables WHERE tablename = 'runs'"), "upk_password");

    passwordFile("not-" + secret);
    std::vector<std::string> texts;
    try {
        OpenStore(uri, TStoreUse::Copy);
        ADD_FAILURE() << "opened with the wrong password";
    } catch (const EError& e) {
        EXPECT_THAT(e.Message(), StartsWith(shown + ": connection to server at \"127.0.0.1\""));
        EXPECT_THAT(e.Message(), HasSubstr("password authentication failed for user \"upk_password\""));
        texts.push_back(e.Message());
    }
    {
        const auto store = OpenStore(uri, TStoreUse::Record);
        store->Add(FullRecord(4));
        EXPECT_TRUE(Eventually([&] {
            for (const std::string& note : store->Notes())
                texts.push_back(note);
            return texts.size() >= 2;
        }));
        EXPECT_EQ(texts.size(), 2u);
        EXPECT_THAT(texts.back(), HasSubstr("password authentication failed"));
    }
    ::setenv("PGPASSFILE", (FState / "no-such-file").c_str(), 1);
    try {
        OpenStore(uri, TStoreUse::Read);
        ADD_FAILURE() << "opened without a password";
    } catch (const EError& e) {
        EXPECT_THAT(e.Message(), StartsWith(shown + ": "));
        EXPECT_THAT(e.Message(), HasSubstr("no password supplied"));
        texts.push_back(e.Message());
    }
    texts.push_back(ReadText(PostgresSpoolPath(uri)));
    for (const std::string& text : texts) {
        EXPECT_THAT(text, Not(HasSubstr(secret)));
        EXPECT_THAT(text, Not(HasSubstr("upk_password@")));
    }
}

}  // namespace
