/*
 * Keeps run records in an SQLite table and answers reports with SQL. Opening a TSqliteStore opens
 * the connection, registers two aggregates and brings the schema up to date; after that Add
 * inserts through one statement it keeps, while the reading methods each prepare their own. Report
 * and ElapsedCounts share numbered filter parameters, and the aggregates give Report its
 * percentiles and outcome counts. The order of kColumns ties the insert, the select and the
 * record's fields together, so all three must change together.
 */
#include "records/SqliteStore.h"

#include "platform/Error.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <new>

#include "platform/Utf8Path.h"

namespace {

// The columns as the record names them.
constexpr auto& kColumns = kRecordColumns;

// The steps from each version to the next: step N brings a database of version N to N + 1.
constexpr const char* kMigrations[] = {
    // 0 -> 1: the runs table and the indexes of the report's filters.
    "CREATE TABLE runs ("
    " run_id TEXT NOT NULL UNIQUE, station TEXT NOT NULL, start TEXT NOT NULL, \"end\" TEXT NOT NULL,"
    " port TEXT NOT NULL, file TEXT NOT NULL, sha256 TEXT NOT NULL, pages INTEGER NOT NULL,"
    " page_size INTEGER NOT NULL, hardware TEXT, software TEXT, waiver_hardware INTEGER NOT NULL,"
    " waiver_software INTEGER NOT NULL, page_frames_sent INTEGER NOT NULL,"
    " pages_requested_again INTEGER NOT NULL, noise_bytes INTEGER NOT NULL, bytes_in INTEGER NOT NULL,"
    " bytes_out INTEGER NOT NULL, elapsed REAL NOT NULL, outcome TEXT NOT NULL, exit_code INTEGER NOT NULL,"
    " message TEXT NOT NULL, updater TEXT NOT NULL, serial TEXT, vendor_id TEXT, product_id TEXT, location TEXT);"
    "CREATE INDEX runs_start ON runs(start);"
    "CREATE INDEX runs_sha256 ON runs(sha256, start);"
    "CREATE INDEX runs_outcome ON runs(outcome, start);",
};
// Version N is reached by running the first N steps, so a new step and a higher
// kRecordSchemaVersion go in together. A step already applied is not run again on that database,
// so a schema change needs a step of its own.
static_assert(std::size(kMigrations) == kRecordSchemaVersion);

// What a group key is in SQL: a column, or a part of the start's text. Only these fixed texts
// ever become part of a statement; every value is bound.
const char* KeyExpression(TGroupKey key)
{
    // SQL counts characters from 1, so these give the same text as GroupValue's substr(0, 10) and
    // substr(0, 13): "2027-01-03" and "2027-01-03T14".
    if (key == TGroupKey::Day)
        return "substr(start, 1, 10)";
    if (key == TGroupKey::Hour)
        return "substr(start, 1, 13)";
    // Every other key is the column of its name.
    return GroupKeyName(key);
}

// Aggregates of our own, registered on every connection, so that one pass of GROUP BY gives
// every figure of a group. upk_nearest_rank(x, percent): the ceil(percent * n / 100)-th smallest
// x of the group. upk_outcomes(outcome): the group's runs by outcome, as a JSON object.
struct TRanked {
    // SQLite hands out this memory zeroed and frees it without running destructors, so the vector
    // is held by pointer: null marks a group's first row, and RankFinal deletes it.
    std::vector<double>* Values;
    int Percent;
};

void RankStep(sqlite3_context* context, int, sqlite3_value** arguments)
{
    auto* state = static_cast<TRanked*>(sqlite3_aggregate_context(context, sizeof(TRanked)));
    if (!state)
        return sqlite3_result_error_nomem(context);
    if (!state->Values) {
        state->Values = new (std::nothrow) std::vector<double>();
        if (!state->Values)
            return sqlite3_result_error_nomem(context);
        // Percent is read from the group's first row alone, so it has to be the same for the whole
        // group, as the constants 50 and 95 in Report are.
        state->Percent = sqlite3_value_int(arguments[1]);
    }
    if (sqlite3_value_type(arguments[0]) != SQLITE_NULL)
        state->Values->push_back(sqlite3_value_double(arguments[0]));
}

void RankFinal(sqlite3_context* context)
{
    // A size of 0 asks for the existing state without making one: it is null when no row reached
    // RankStep, and the result is then NULL.
    auto* state = static_cast<TRanked*>(sqlite3_aggregate_context(context, 0));
    if (!state || !state->Values || state->Values->empty()) {
        sqlite3_result_null(context);
    } else {
        std::vector<double>& values = *state->Values;
        const std::size_t n = values.size();
        const std::size_t rank = std::max<std::size_t>((n * static_cast<std::size_t>(state->Percent) + 99) / 100, 1);
        // nth_element puts just the wanted value in place, which costs less than a full sort. With
        // 20 values and percent 95 the rank is (1900 + 99) / 100 = 19, so values[18] is returned,
        // the same choice as NearestRank makes.
        std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(rank - 1), values.end());
        sqlite3_result_double(context, values[rank - 1]);
    }
    if (state)
        delete state->Values;
}

void OutcomesStep(sqlite3_context* context, int, sqlite3_value** arguments)
{
    // The state is a single pointer, null before a group's first row; the map behind it is ours to
    // delete in OutcomesFinal.
    auto** counts = static_cast<std::map<std::string, std::int64_t>**>(
        sqlite3_aggregate_context(context, sizeof(std::map<std::string, std::int64_t>*)));
    if (!counts)
        return sqlite3_result_error_nomem(context);
    if (!*counts) {
        *counts = new (std::nothrow) std::map<std::string, std::int64_t>();
        if (!*counts)
            return sqlite3_result_error_nomem(context);
    }
    // The text is fetched before its byte count, since fetching can convert the value and change
    // its length. A NULL outcome is counted under the empty name.
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(arguments[0]));
    ++(**counts)[text ? std::string(text, static_cast<std::size_t>(sqlite3_value_bytes(arguments[0]))) : ""];
}

void OutcomesFinal(sqlite3_context* context)
{
    auto** counts = static_cast<std::map<std::string, std::int64_t>**>(sqlite3_aggregate_context(context, 0));
    TJson json = TJson::object();
    if (counts && *counts)
        for (const auto& [outcome, count] : **counts)
            json[outcome] = count;
    const std::string text = JsonLine(json);
    sqlite3_result_text(context, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    if (counts)
        delete *counts;
}

void RegisterAggregates(sqlite3* db, const std::string& name)
{
    const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
    if (sqlite3_create_function_v2(db, "upk_nearest_rank", 2, flags, nullptr, nullptr, RankStep, RankFinal,
                                   nullptr) != SQLITE_OK ||
        sqlite3_create_function_v2(db, "upk_outcomes", 1, flags, nullptr, nullptr, OutcomesStep, OutcomesFinal,
                                   nullptr) != SQLITE_OK)
        throw EError(name + ": " + sqlite3_errmsg(db));
}

// Owns one prepared statement and finalizes it when it goes out of scope, also when an exception
// passes. Copying is off because two owners would finalize the same handle twice. Bind counts
// parameters from 1, while the column readers count from 0.
class TStatement {
public:
    TStatement(sqlite3* db, const std::string& sql, const std::string& name) : FName(name)
    {
        if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &FStatement, nullptr) != SQLITE_OK)
            throw EError(FName + ": " + sqlite3_errmsg(db));
    }
    ~TStatement() { sqlite3_finalize(FStatement); }
    TStatement(const TStatement&) = delete;
    TStatement& operator=(const TStatement&) = delete;

    void Bind(int index, const std::string& text)
    {
        // SQLITE_TRANSIENT has SQLite take its own copy, so the string need not outlive the call.
        sqlite3_bind_text(FStatement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    void Bind(int index, const std::optional<std::string>& text)
    {
        if (text)
            Bind(index, *text);
        else
            sqlite3_bind_null(FStatement, index);
    }
    void Bind(int index, std::int64_t value) { sqlite3_bind_int64(FStatement, index, value); }
    void Bind(int index, double value) { sqlite3_bind_double(FStatement, index, value); }

    // True while there is a row.
    bool Step()
    {
        const int result = sqlite3_step(FStatement);
        if (result == SQLITE_ROW)
            return true;
        if (result == SQLITE_DONE)
            return false;
        throw EError(FName + ": " + sqlite3_errmsg(sqlite3_db_handle(FStatement)));
    }
    void Reset()
    {
        // Rewinding keeps the old bindings, so they are cleared as well. sqlite3_reset repeats the
        // error of the last step, which Step has already raised, so its result is not looked at.
        sqlite3_reset(FStatement);
        sqlite3_clear_bindings(FStatement);
    }

    std::string Text(int column) const
    {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(FStatement, column));
        return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(FStatement, column)))
                    : std::string();
    }
    std::optional<std::string> TextOrNull(int column) const
    {
        if (sqlite3_column_type(FStatement, column) == SQLITE_NULL)
            return std::nullopt;
        return Text(column);
    }
    std::int64_t Whole(int column) const { return sqlite3_column_int64(FStatement, column); }
    double Real(int column) const { return sqlite3_column_double(FStatement, column); }

private:
    std::string FName;
    sqlite3_stmt* FStatement = nullptr;
};

// One connection with its insert statement. It is opened without SQLite's mutexes, so two threads
// must not use the same store at once.
class TSqliteStore : public TRecordStore {
public:
    TSqliteStore(std::string path, TStoreUse use) : FPath(std::move(path))
    {
        if (use == TStoreUse::Read) {
            std::error_code ec;
            if (!std::filesystem::is_regular_file(Utf8Path(FPath), ec))
                throw EError(FPath + ": " + (std::filesystem::exists(Utf8Path(FPath), ec)
                                                  ? std::string("not a regular file")
                                                  : std::strerror(ENOENT)));
        }
        const int flags = use == TStoreUse::Read ? SQLITE_OPEN_READONLY
                                                 : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
        if (sqlite3_open_v2(FPath.c_str(), &FDb, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
            // SQLite hands back a handle even for a failed open, unless memory ran out. The reason
            // is read from it before it is closed, and the system's error is preferred to SQLite's
            // own.
            const int system = FDb ? sqlite3_system_errno(FDb) : 0;
            const std::string reason = system ? std::strerror(system) : (FDb ? sqlite3_errmsg(FDb) : "out of memory");
            sqlite3_close(FDb);
            FDb = nullptr;
            throw EError(FPath + ": " + reason);
        }
        // A constructor that throws gets no destructor call, so the connection is closed here
        // before the error goes on.
        try {
            // Waits for another writer's transaction, never for ever.
            sqlite3_busy_timeout(FDb, 30000);
            RegisterAggregates(FDb, FPath);
            Prepare(use);
        } catch (...) {
            sqlite3_close(FDb);
            throw;
        }
    }
    ~TSqliteStore() override
    {
        // The statement has to go first: sqlite3_close refuses a connection that still has one,
        // and FInsert would otherwise live until after this body.
        FInsert.reset();
        sqlite3_close(FDb);
    }

    // Returns true when the run was stored and false when its run_id was there already; the older
    // row then stays as it was.
    bool Add(const TRecord& record) override
    {
        // Prepared on the first call and kept, so later inserts need not parse the SQL again. It
        // gets one parameter for each entry of kColumns.
        if (!FInsert) {
            std::string sql = "INSERT INTO runs (";
            std::string values;
            for (std::size_t i = 0; i < std::size(kColumns); ++i) {
                sql += (i ? ", " : "") + std::string(kColumns[i]);
                values += i ? ", ?" : "?";
            }
            sql += ") VALUES (" + values + ") ON CONFLICT (run_id) DO NOTHING";
            FInsert = std::make_unique<TStatement>(FDb, sql, FPath);
        }
        TStatement& insert = *FInsert;
        insert.Reset();
        // The binds follow the order of kColumns; one out of place would put values into the wrong
        // columns.
        int at = 0;
        insert.Bind(++at, record.RunId);
        insert.Bind(++at, record.Station);
        insert.Bind(++at, record.Start);
        insert.Bind(++at, record.End);
        insert.Bind(++at, record.Port);
        insert.Bind(++at, record.File);
        insert.Bind(++at, record.Sha256);
        insert.Bind(++at, record.Pages);
        insert.Bind(++at, record.PageSize);
        insert.Bind(++at, record.Hardware);
        insert.Bind(++at, record.Software);
        // Widened by hand, since a bool would fit the integer and the double overload equally
        // well.
        insert.Bind(++at, std::int64_t{record.WaiverHardware});
        insert.Bind(++at, std::int64_t{record.WaiverSoftware});
        insert.Bind(++at, record.PageFramesSent);
        insert.Bind(++at, record.PagesRequestedAgain);
        insert.Bind(++at, record.NoiseBytes);
        insert.Bind(++at, record.BytesIn);
        insert.Bind(++at, record.BytesOut);
        insert.Bind(++at, record.Elapsed);
        insert.Bind(++at, record.Outcome);
        insert.Bind(++at, record.ExitCode);
        insert.Bind(++at, record.Message);
        insert.Bind(++at, record.Updater);
        insert.Bind(++at, record.Serial);
        insert.Bind(++at, record.VendorId);
        insert.Bind(++at, record.ProductId);
        insert.Bind(++at, record.Location);
        // One statement outside a transaction is one transaction of its own.
        insert.Step();
        return sqlite3_changes(FDb) > 0;
    }

    // IMMEDIATE takes the write lock at once, so any waiting for another writer happens here and
    // not at the first insert. Each Add up to EndBatch joins this transaction, and other
    // connections see the rows only after COMMIT.
    void BeginBatch() override { Execute("BEGIN IMMEDIATE"); }
    void EndBatch() override { Execute("COMMIT"); }

    void ForEach(const std::function<void(const TRecord&)>& each, const TBadLine&) override
    {
        std::string sql = "SELECT ";
        for (std::size_t i = 0; i < std::size(kColumns); ++i)
            sql += (i ? ", " : "") + std::string(kColumns[i]);
        sql += " FROM runs ORDER BY rowid";
        TStatement select(FDb, sql, FPath);
        while (select.Step()) {
            TRecord record;
            int at = 0;
            record.RunId = select.Text(at++);
            record.Station = select.Text(at++);
            record.Start = select.Text(at++);
            record.End = select.Text(at++);
            record.Port = select.Text(at++);
            record.File = select.Text(at++);
            record.Sha256 = select.Text(at++);
            record.Pages = select.Whole(at++);
            record.PageSize = select.Whole(at++);
            record.Hardware = select.TextOrNull(at++);
            record.Software = select.TextOrNull(at++);
            record.WaiverHardware = select.Whole(at++) != 0;
            record.WaiverSoftware = select.Whole(at++) != 0;
            record.PageFramesSent = select.Whole(at++);
            record.PagesRequestedAgain = select.Whole(at++);
            record.NoiseBytes = select.Whole(at++);
            record.BytesIn = select.Whole(at++);
            record.BytesOut = select.Whole(at++);
            record.Elapsed = select.Real(at++);
            record.Outcome = select.Text(at++);
            record.ExitCode = select.Whole(at++);
            record.Message = select.Text(at++);
            record.Updater = select.Text(at++);
            record.Serial = select.TextOrNull(at++);
            record.VendorId = select.TextOrNull(at++);
            record.ProductId = select.TextOrNull(at++);
            record.Location = select.TextOrNull(at++);
            // The callback gets a reference to a local that is gone after this turn of the loop,
            // so a record to be kept must be copied.
            each(record);
        }
    }

    TReport Report(const TReportQuery& query, const TBadLine&) override
    {
        // For Day and Outcome, keys becomes "substr(start, 1, 10) AS k0, outcome AS k1" and
        // keyNames "k0, k1". The aliases let GROUP BY and ORDER BY name an expression without
        // repeating it.
        std::string keys;
        std::string keyNames;
        for (std::size_t i = 0; i < query.By.size(); ++i) {
            keys += std::string(i ? ", " : "") + KeyExpression(query.By[i]) + " AS k" + std::to_string(i);
            keyNames += (i ? ", k" : "k") + std::to_string(i);
        }
        // One pass over the selected runs: every figure of a group comes from its GROUP BY. A
        // filter's index is used to find the runs; without one, the whole table is read in its order,
        // which beats reaching every row through an index.
        const bool filtered = query.Since || query.Until || query.Sha256 || query.Outcome;
        // The WHERE clause follows the same rules as Selected. SQLite sorts NULL first, just as
        // the builder's map sorts an empty optional, so groups of unknown values lead in both.
        const std::string sql =
            "SELECT " + (keys.empty() ? std::string() : keys + ", ") +
            "COUNT(*), SUM(outcome = 'done'), AVG(pages_requested_again), upk_nearest_rank(elapsed, 50), "
            "upk_nearest_rank(elapsed, 95), upk_outcomes(outcome) FROM runs" + (filtered ? "" : " NOT INDEXED") +
            " WHERE (?1 IS NULL OR start >= ?1) AND (?2 IS NULL OR start < ?2) AND (?3 IS NULL OR sha256 = ?3) AND "
            "(?4 IS NULL OR outcome = ?4)" +
            (keyNames.empty() ? std::string() : " GROUP BY " + keyNames + " ORDER BY " + keyNames);
        TReport report;
        TStatement statement(FDb, sql, FPath);
        BindQuery(statement, query);
        while (statement.Step()) {
            TReportGroup group;
            int at = 0;
            for (std::size_t i = 0; i < query.By.size(); ++i)
                group.Keys.push_back(statement.TextOrNull(at++));
            group.Runs = statement.Whole(at++);
            // Without GROUP BY an aggregate query yields one row even over no runs, with a count
            // of 0.
            if (group.Runs == 0)
                continue;  // no keys and no runs: no group
            group.Done = statement.Whole(at++);
            group.PagesRequestedAgain = statement.Real(at++);
            group.ElapsedP50 = statement.Real(at++);
            group.ElapsedP95 = statement.Real(at++);
            const TJson outcomes = TJson::parse(statement.Text(at++));
            for (const auto& [outcome, count] : outcomes.items())
                group.Outcomes[outcome] = count.get<std::int64_t>();
            report.push_back(std::move(group));
        }
        return report;
    }

    std::vector<std::int64_t> ElapsedCounts(const TReportQuery& query, double binSeconds, int bins,
                                            const TBadLine&) override
    {
        // Uses the bins of ElapsedBin: with 6 bins of 10 seconds, 37.2 s goes to bin 3, and 75 s,
        // which would be bin 7, to the last one, 5. Negative times go to bin 0. GROUP BY returns
        // no row for a bin without runs, so the counts start as zeros. Expects `bins` to be at
        // least 1.
        std::vector<std::int64_t> counts(static_cast<std::size_t>(bins));
        TStatement statement(FDb,
                             "SELECT MAX(0, MIN(CAST(elapsed / ?5 AS INTEGER), ?6 - 1)) AS bin, COUNT(*) FROM runs "
                             "WHERE (?1 IS NULL OR start >= ?1) AND (?2 IS NULL OR start < ?2) AND (?3 IS NULL OR "
                             "sha256 = ?3) AND (?4 IS NULL OR outcome = ?4) GROUP BY bin",
                             FPath);
        BindQuery(statement, query);
        statement.Bind(5, binSeconds);
        statement.Bind(6, std::int64_t{bins});
        while (statement.Step())
            counts[static_cast<std::size_t>(statement.Whole(0))] += statement.Whole(1);
        return counts;
    }

    std::int64_t CountHint() override
    {
        TStatement count(FDb, "SELECT COUNT(*) FROM runs", FPath);
        return count.Step() ? count.Whole(0) : 0;
    }

private:
    void Execute(const std::string& sql)
    {
        // sqlite3_exec runs the statements of a text in turn and stops at the first that fails,
        // which lets one migration step hold several. The message is SQLite's allocation, so it is
        // copied before being freed.
        char* error = nullptr;
        if (sqlite3_exec(FDb, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            const std::string reason = error ? error : sqlite3_errmsg(FDb);
            sqlite3_free(error);
            throw EError(FPath + ": " + reason);
        }
    }

    int UserVersion()
    {
        TStatement version(FDb, "PRAGMA user_version", FPath);
        return version.Step() ? static_cast<int>(version.Whole(0)) : 0;
    }

    void Prepare(TStoreUse use)
    {
        // Read before anything is written: a newer schema is left exactly as it is.
        const int version = UserVersion();
        if (version > kRecordSchemaVersion)
            throw EError(FPath + ": the records' schema is version " + std::to_string(version) +
                         ", newer than this upk's " + std::to_string(kRecordSchemaVersion) +
                         "; use a newer upk with this database");
        if (use == TStoreUse::Read) {
            if (version < kRecordSchemaVersion)
                throw EError(FPath + ": not a database of records (schema version " + std::to_string(version) + ")");
            return;
        }
        // WAL lets readers go on while one process writes. It is set before the transaction below,
        // since SQLite cannot switch to WAL inside one.
        Execute("PRAGMA journal_mode = WAL");
        if (use == TStoreUse::Copy) {
            // A copy can be made again, each run once: its batches need not reach the disk one by one,
            // and its index pages stay in memory.
            Execute("PRAGMA synchronous = NORMAL");
            // A negative size counts KiB, so 131072 makes a cache of 128 MiB.
            Execute("PRAGMA cache_size = -131072");
        }
        if (version == kRecordSchemaVersion)
            return;
        // One writer migrates; another that waited finds the work done.
        Execute("BEGIN IMMEDIATE");
        try {
            // The version is read again under the write lock, because another process may have
            // migrated between the first read and BEGIN; the loop then has no steps left. A new
            // database has version 0 and runs them all.
            for (int step = UserVersion(); step < kRecordSchemaVersion; ++step)
                Execute(kMigrations[step]);
            // Set in the same transaction as the steps, so the number and the tables change
            // together or not at all.
            Execute("PRAGMA user_version = " + std::to_string(kRecordSchemaVersion));
            Execute("COMMIT");
        } catch (...) {
            // Called directly and not through Execute, whose own EError would replace the one
            // being handled.
            sqlite3_exec(FDb, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }

    // Fills ?1 to ?4 for both queries. An unset filter is bound as NULL, which makes its "IS NULL
    // OR" part true for every row; a set one leaves the comparison to decide.
    static void BindQuery(TStatement& statement, const TReportQuery& query)
    {
        statement.Bind(1, query.Since);
        statement.Bind(2, query.Until);
        statement.Bind(3, query.Sha256);
        statement.Bind(4, query.Outcome);
    }

    std::string FPath;
    sqlite3* FDb = nullptr;
    std::unique_ptr<TStatement> FInsert;
};

}  // namespace

std::unique_ptr<TRecordStore> OpenSqliteStore(const std::string& path, TStoreUse use)
{
    return std::make_unique<TSqliteStore>(path, use);
}

bool SqliteBuilt()
{
    return true;
}
