// Built where libpq is, which is never Windows: the connection's socket is a POSIX descriptor here,
// waited for with poll() beside the store's events.
#include "records/PostgresStore.h"

#include "platform/Error.h"
#include "platform/Event.h"
#include "platform/Sha256.h"
#include "platform/WholeFile.h"
#include "records/RecordSpool.h"
#include "records/StoreUri.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <poll.h>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

// The connect time-out when the URI gives none; libpq's own default waits for ever.
constexpr int kConnectSeconds = 5;
// How long the delivery thread waits for the answer to one statement.
constexpr auto kAnswerTime = 30s;
// The pauses after a failed delivery: doubled from the first to the longest.
constexpr auto kFirstRetry = 1s;
constexpr auto kLongestRetry = 15s;
// Spooled records inserted in one transaction.
constexpr std::size_t kRoundLines = 1000;
// The advisory lock under which a first open creates the tables: "upk_runs" in ASCII.
constexpr std::int64_t kSchemaLock = 0x75706b5f72756e73;

// The columns as the record names them.
constexpr auto& kColumns = kRecordColumns;

// The steps from each version to the next: step N brings a database of version N to N + 1.
constexpr const char* kMigrations[] = {
    // 0 -> 1: the runs table and the indexes of the report's filters; id keeps the order of insertion.
    "CREATE TABLE runs ("
    " id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
    " run_id text NOT NULL UNIQUE, station text NOT NULL, start timestamptz NOT NULL, \"end\" timestamptz NOT NULL,"
    " port text NOT NULL, file text NOT NULL, sha256 text NOT NULL, pages bigint NOT NULL,"
    " page_size bigint NOT NULL, hardware text, software text, waiver_hardware boolean NOT NULL,"
    " waiver_software boolean NOT NULL, page_frames_sent bigint NOT NULL,"
    " pages_requested_again bigint NOT NULL, noise_bytes bigint NOT NULL, bytes_in bigint NOT NULL,"
    " bytes_out bigint NOT NULL, elapsed double precision NOT NULL, outcome text NOT NULL,"
    " exit_code bigint NOT NULL, message text NOT NULL, updater text NOT NULL, serial text, vendor_id text,"
    " product_id text, location text);"
    "CREATE INDEX runs_start ON runs(start);"
    "CREATE INDEX runs_sha256 ON runs(sha256, start);"
    "CREATE INDEX runs_outcome ON runs(outcome, start);",
};
static_assert(std::size(kMigrations) == kPostgresSchemaVersion);


// The runs a report selects; $1 to $4 are the query's bounds and filters, each NULL when not given.
constexpr const char* kSelected =
    " FROM runs WHERE ($1::timestamptz IS NULL OR start >= $1::timestamptz)"
    " AND ($2::timestamptz IS NULL OR start < $2::timestamptz) AND ($3::text IS NULL OR sha256 = $3::text)"
    " AND ($4::text IS NULL OR outcome = $4::text)";

// What a group key is in SQL: a column, or the start's day or hour in UTC. Only these fixed texts
// ever become part of a statement; every value is bound.
const char* KeyExpression(TGroupKey key)
{
    if (key == TGroupKey::Day)
        return "to_char(start AT TIME ZONE 'UTC', 'YYYY-MM-DD')";
    if (key == TGroupKey::Hour)
        return "to_char(start AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24')";
    // Every other key is the column of its name.
    return GroupKeyName(key);
}

using TParams = std::vector<std::optional<std::string>>;

struct TResultFree {
    void operator()(PGresult* result) const { PQclear(result); }
};
using TResult = std::unique_ptr<PGresult, TResultFree>;

// A failure of the server or of a statement, with the SQLSTATE where the server gave one.
class EPostgres : public EError {
public:
    EPostgres(std::string message, std::string state) : EError(std::move(message)), FState(std::move(state)) {}
    // The server refused the values themselves (class 22, a data exception; 23, a constraint):
    // the same record fails the same way however often it is tried.
    bool RefusedValues() const { return FState.starts_with("22") || FState.starts_with("23"); }

private:
    std::string FState;
};

// A database of a schema this upk does not know: refused, never a passing outage.
class ENewerSchema : public EError {
public:
    using EError::EError;
};

// The first line of one of libpq's messages, without the blanks around it.
std::string FirstLine(const char* text)
{
    std::string line = text ? text : "";
    line = line.substr(0, line.find('\n'));
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    return line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
}

// The connect time-out the URI gives, else ours; libpq takes anything under 2 s as 2 s.
int ConnectSecondsOf(const std::string& uri)
{
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(uri.c_str(), &error);
    PQfreemem(error);
    int seconds = kConnectSeconds;
    for (PQconninfoOption* option = options; option && option->keyword; ++option) {
        if (std::string_view(option->keyword) == "connect_timeout" && option->val) {
            const int given = std::atoi(option->val);
            if (given > 0)
                seconds = std::max(given, 2);
        }
    }
    PQconninfoFree(options);
    return seconds;
}

// One connection, driven without blocking, so that every wait ends at a deadline or when `stop`
// (if given) is set. Raises EPostgres("NAME: reason"); a connection that failed is closed.
class TConnection {
public:
    TConnection(std::string uri, std::string shown, int connectSeconds, const TEvent* stop)
        : FUri(std::move(uri)), FShown(std::move(shown)), FConnectSeconds(connectSeconds), FStop(stop)
    {
    }
    ~TConnection() { Close(); }
    TConnection(const TConnection&) = delete;
    TConnection& operator=(const TConnection&) = delete;

    bool Connected() const { return FConn && PQstatus(FConn) == CONNECTION_OK; }

    void Close()
    {
        if (FConn)
            PQfinish(FConn);
        FConn = nullptr;
    }

    void Connect()
    {
        Close();
        // Ours come first: what the URI itself says is taken after them and wins.
        const std::string timeout = std::to_string(FConnectSeconds);
        const char* const keywords[] = {"connect_timeout", "keepalives_idle", "keepalives_interval", "keepalives_count",
                                        "client_encoding", "fallback_application_name", "dbname", nullptr};
        const char* const values[] = {timeout.c_str(), "30", "10", "3", "UTF8", "upk", FUri.c_str(), nullptr};
        FConn = PQconnectStartParams(keywords, values, 1);
        if (!FConn)
            throw EPostgres(FShown + ": out of memory", "");
        // The server's notices ("already exists, skipping") are nobody's business on a terminal.
        PQsetNoticeProcessor(FConn, [](void*, const char*) {}, nullptr);
        const auto deadline = TClock::now() + std::chrono::seconds(FConnectSeconds);
        FLate = "no connection within " + timeout + " s";
        PostgresPollingStatusType state =
            PQstatus(FConn) == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
        while (state != PGRES_POLLING_OK) {
            if (state == PGRES_POLLING_FAILED)
                Fail(FirstLine(PQerrorMessage(FConn)));
            WaitFor(state == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline);
            state = PQconnectPoll(FConn);
        }
        if (PQsetnonblocking(FConn, 1) != 0)
            Fail(FirstLine(PQerrorMessage(FConn)));
    }

    // Runs the statement (several, without parameters) and returns its last result.
    TResult Exec(const std::string& sql, const TParams& params = {},
                 std::optional<TClock::duration> limit = std::nullopt)
    {
        const std::optional<TClock::time_point> deadline =
            limit ? std::optional(TClock::now() + *limit) : std::nullopt;
        Send(sql, params, false, deadline);
        TResult last;
        TResult failed;
        while (TResult result = Next(deadline)) {
            const ExecStatusType status = PQresultStatus(result.get());
            if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
                if (!failed)
                    failed = std::move(result);
            } else {
                last = std::move(result);
            }
        }
        if (failed)
            Refused(failed.get());
        return last;
    }

    // Runs a query and gives its rows to `each` one at a time, as they come.
    void Rows(const std::string& sql, const TParams& params, const std::function<void(const PGresult*)>& each)
    {
        Send(sql, params, true, std::nullopt);
        TResult failed;
        try {
            while (TResult result = Next(std::nullopt)) {
                const ExecStatusType status = PQresultStatus(result.get());
                if (status == PGRES_SINGLE_TUPLE) {
                    if (!failed)
                        each(result.get());
                } else if (status != PGRES_TUPLES_OK && !failed) {
                    failed = std::move(result);
                }
            }
        } catch (...) {
            // The rest of the answer is never read: the connection is of no further use.
            Close();
            throw;
        }
        if (failed)
            Refused(failed.get());
    }

private:
    [[noreturn]] void Fail(const std::string& reason)
    {
        Close();
        throw EPostgres(FShown + ": " + (reason.empty() ? std::string("the connection failed") : reason), "");
    }

    [[noreturn]] void Refused(const PGresult* result)
    {
        const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
        const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
        std::string reason = primary ? FirstLine(primary) : FirstLine(PQresultErrorMessage(result));
        if (reason.empty())
            reason = FirstLine(PQerrorMessage(FConn));
        if (PQstatus(FConn) == CONNECTION_BAD)
            Close();
        throw EPostgres(FShown + ": " + reason, state ? state : "");
    }

    // Until the socket is ready for `events`; the socket's events that came.
    short WaitFor(short events, std::optional<TClock::time_point> deadline)
    {
        for (;;) {
            const int socket = PQsocket(FConn);
            if (socket < 0)
                Fail(FirstLine(PQerrorMessage(FConn)));
            pollfd fds[2] = {{socket, events, 0}, {FStop ? FStop->Fd() : -1, POLLIN, 0}};
            int wait = -1;
            if (deadline) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - TClock::now()).count();
                if (left <= 0)
                    Fail(FLate);
                wait = static_cast<int>(left);
            }
            const int ready = ::poll(fds, 2, wait);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready < 0)
                Fail(SysErrorMessage(errno));
            if (fds[1].revents)
                Fail("stopped");
            if (fds[0].revents)
                return fds[0].revents;
        }
    }

    void Send(const std::string& sql, const TParams& params, bool singleRows,
              std::optional<TClock::time_point> deadline)
    {
        if (!Connected())
            Fail("the connection is closed");
        if (deadline)
            FLate = "no answer within " +
                    std::to_string(std::chrono::ceil<std::chrono::seconds>(*deadline - TClock::now()).count()) + " s";
        std::vector<const char*> values;
        for (const std::optional<std::string>& value : params)
            values.push_back(value ? value->c_str() : nullptr);
        const int sent = params.empty() ? PQsendQuery(FConn, sql.c_str())
                                        : PQsendQueryParams(FConn, sql.c_str(), static_cast<int>(values.size()),
                                                            nullptr, values.data(), nullptr, nullptr, 0);
        if (!sent)
            Fail(FirstLine(PQerrorMessage(FConn)));
        if (singleRows)
            PQsetSingleRowMode(FConn);
        // As libpq asks of a connection that does not block: flush, reading what comes meanwhile.
        for (;;) {
            const int flushed = PQflush(FConn);
            if (flushed == 0)
                return;
            if (flushed < 0)
                Fail(FirstLine(PQerrorMessage(FConn)));
            if ((WaitFor(POLLIN | POLLOUT, deadline) & POLLIN) && !PQconsumeInput(FConn))
                Fail(FirstLine(PQerrorMessage(FConn)));
        }
    }

    // The next result of the statement sent; none after the last.
    TResult Next(std::optional<TClock::time_point> deadline)
    {
        while (PQisBusy(FConn)) {
            WaitFor(POLLIN, deadline);
            if (!PQconsumeInput(FConn))
                Fail(FirstLine(PQerrorMessage(FConn)));
        }
        return TResult(PQgetResult(FConn));
    }

    std::string FUri;
    std::string FShown;
    int FConnectSeconds;
    const TEvent* FStop;
    PGconn* FConn = nullptr;
    std::string FLate;  // what a wait that ran out of time says
};

// The text of one value of a result.
std::string Text(const PGresult* result, int row, int column)
{
    return std::string(PQgetvalue(result, row, column), static_cast<std::size_t>(PQgetlength(result, row, column)));
}

std::optional<std::string> TextOrNull(const PGresult* result, int row, int column)
{
    if (PQgetisnull(result, row, column))
        return std::nullopt;
    return Text(result, row, column);
}

std::int64_t Whole(const PGresult* result, int row, int column)
{
    const char* text = PQgetvalue(result, row, column);
    std::int64_t value = 0;
    std::from_chars(text, text + PQgetlength(result, row, column), value);
    return value;
}

double Real(const PGresult* result, int row, int column)
{
    const char* text = PQgetvalue(result, row, column);
    double value = 0;
    std::from_chars(text, text + PQgetlength(result, row, column), value);
    return value;
}

std::string Number(std::int64_t value)
{
    return std::to_string(value);
}

// The shortest text that reads back as the same double.
std::string Number(double value)
{
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

std::string Truth(bool value)
{
    return value ? "true" : "false";
}

// The first value of a result that must have one.
std::string Single(const TResult& result, const std::string& shown)
{
    if (!result || PQntuples(result.get()) < 1 || PQnfields(result.get()) < 1)
        throw EError(shown + ": the server gave no answer to a query that has one");
    return Text(result.get(), 0, 0);
}

const std::string& InsertSql()
{
    static const std::string sql = [] {
        std::string columns;
        std::string values;
        for (std::size_t i = 0; i < std::size(kColumns); ++i) {
            columns += (i ? ", " : "") + std::string(kColumns[i]);
            values += (i ? ", $" : "$") + std::to_string(i + 1);
        }
        return "INSERT INTO runs (" + columns + ") VALUES (" + values + ") ON CONFLICT (run_id) DO NOTHING";
    }();
    return sql;
}

// One statement for `rows` records: each row's values numbered on from the last row's.
std::string InsertRowsSql(std::size_t rows)
{
    std::string columns;
    for (std::size_t i = 0; i < std::size(kColumns); ++i)
        columns += (i ? ", " : "") + std::string(kColumns[i]);
    std::string values;
    std::size_t number = 0;
    for (std::size_t row = 0; row < rows; ++row) {
        values += row ? ", (" : "(";
        for (std::size_t i = 0; i < std::size(kColumns); ++i)
            values += (i ? ", $" : "$") + std::to_string(++number);
        values += ")";
    }
    return "INSERT INTO runs (" + columns + ") VALUES " + values + " ON CONFLICT (run_id) DO NOTHING";
}

TParams RecordParams(const TRecord& record)
{
    return {record.RunId,
            record.Station,
            record.Start,
            record.End,
            record.Port,
            record.File,
            record.Sha256,
            Number(record.Pages),
            Number(record.PageSize),
            record.Hardware,
            record.Software,
            Truth(record.WaiverHardware),
            Truth(record.WaiverSoftware),
            Number(record.PageFramesSent),
            Number(record.PagesRequestedAgain),
            Number(record.NoiseBytes),
            Number(record.BytesIn),
            Number(record.BytesOut),
            Number(record.Elapsed),
            record.Outcome,
            Number(record.ExitCode),
            record.Message,
            record.Updater,
            record.Serial,
            record.VendorId,
            record.ProductId,
            record.Location};
}

const std::string& SelectSql()
{
    static const std::string sql = [] {
        std::string columns;
        for (std::size_t i = 0; i < std::size(kColumns); ++i) {
            const std::string column = kColumns[i];
            columns += i ? ", " : "";
            // A time as the records write it: UTC, to the millisecond, "2027-01-03T14:30:05.250Z".
            if (column == "start" || column == "\"end\"")
                columns += "to_char(" + column + " AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')";
            else
                columns += column;
        }
        return "SELECT " + columns + " FROM runs ORDER BY id";
    }();
    return sql;
}

TRecord RecordOf(const PGresult* result)
{
    TRecord record;
    int at = 0;
    record.RunId = Text(result, 0, at++);
    record.Station = Text(result, 0, at++);
    record.Start = Text(result, 0, at++);
    record.End = Text(result, 0, at++);
    record.Port = Text(result, 0, at++);
    record.File = Text(result, 0, at++);
    record.Sha256 = Text(result, 0, at++);
    record.Pages = Whole(result, 0, at++);
    record.PageSize = Whole(result, 0, at++);
    record.Hardware = TextOrNull(result, 0, at++);
    record.Software = TextOrNull(result, 0, at++);
    record.WaiverHardware = Text(result, 0, at++) == "t";
    record.WaiverSoftware = Text(result, 0, at++) == "t";
    record.PageFramesSent = Whole(result, 0, at++);
    record.PagesRequestedAgain = Whole(result, 0, at++);
    record.NoiseBytes = Whole(result, 0, at++);
    record.BytesIn = Whole(result, 0, at++);
    record.BytesOut = Whole(result, 0, at++);
    record.Elapsed = Real(result, 0, at++);
    record.Outcome = Text(result, 0, at++);
    record.ExitCode = Whole(result, 0, at++);
    record.Message = Text(result, 0, at++);
    record.Updater = Text(result, 0, at++);
    record.Serial = TextOrNull(result, 0, at++);
    record.VendorId = TextOrNull(result, 0, at++);
    record.ProductId = TextOrNull(result, 0, at++);
    record.Location = TextOrNull(result, 0, at++);
    return record;
}

TParams QueryParams(const TReportQuery& query)
{
    return {query.Since, query.Until, query.Sha256, query.Outcome};
}

// The version of the database's schema: 0 before this upk's tables are there.
int SchemaVersion(TConnection& connection, const std::string& shown)
{
    if (Single(connection.Exec("SELECT to_regclass('upk_schema') IS NOT NULL"), shown) != "t")
        return 0;
    return std::atoi(Single(connection.Exec("SELECT coalesce(max(version), 0) FROM upk_schema"), shown).c_str());
}

void RefuseNewer(int version, const std::string& shown)
{
    if (version > kPostgresSchemaVersion)
        throw ENewerSchema(shown + ": the records' schema is version " + std::to_string(version) +
                           ", newer than this upk's " + std::to_string(kPostgresSchemaVersion) +
                           "; use a newer upk with this database");
}

// Checks the schema and, for writing, brings it to this upk's: in one transaction, under a lock
// that keeps two first opens from creating the tables at once. A newer one is left untouched.
void Prepare(TConnection& connection, TStoreUse use, const std::string& shown)
{
    const int version = SchemaVersion(connection, shown);
    RefuseNewer(version, shown);
    if (use == TStoreUse::Read) {
        if (version < kPostgresSchemaVersion)
            throw EError(shown + ": not a database of records (schema version " + std::to_string(version) + ")");
        return;
    }
    if (version == kPostgresSchemaVersion)
        return;
    // Taken before the transaction begins, so that the transaction sees the tables another upk
    // made while this one waited (the server reads what others changed in its catalogue when a
    // transaction begins).
    const TParams lock{Number(kSchemaLock)};
    connection.Exec("SELECT pg_advisory_lock($1::bigint)", lock);
    try {
        connection.Exec("BEGIN");
        const int now = SchemaVersion(connection, shown);
        RefuseNewer(now, shown);
        connection.Exec("CREATE TABLE IF NOT EXISTS upk_schema (version integer NOT NULL)");
        for (int step = now; step < kPostgresSchemaVersion; ++step)
            connection.Exec(kMigrations[step]);
        connection.Exec("DELETE FROM upk_schema");
        connection.Exec("INSERT INTO upk_schema (version) VALUES ($1::integer)",
                        {Number(std::int64_t{kPostgresSchemaVersion})});
        connection.Exec("COMMIT");
        connection.Exec("SELECT pg_advisory_unlock($1::bigint)", lock);
    } catch (...) {
        // A connection that fails is closed, and the server lets its lock go with it.
        if (connection.Connected()) {
            try {
                connection.Exec("ROLLBACK");
                connection.Exec("SELECT pg_advisory_unlock($1::bigint)", lock);
            } catch (const EError&) {
                connection.Close();
            }
        }
        throw;
    }
}

class TPostgresStore : public TRecordStore {
public:
    TPostgresStore(const std::string& uri, TStoreUse use)
        : FShown(ShownUri(uri)), FUse(use), FConnectSeconds(ConnectSecondsOf(uri)),
          FQuery(uri, FShown, FConnectSeconds, nullptr), FDelivery(uri, FShown, FConnectSeconds, &FStop)
    {
        if (use == TStoreUse::Copy || use == TStoreUse::Read) {
            FQuery.Connect();
            Prepare(FQuery, use, FShown);
            FPrepared = true;
            return;
        }
        // A check before the runs: a server that is away now is an outage like any later one; a
        // schema this upk does not know is no outage.
        std::optional<std::string> failure;
        if (use == TStoreUse::Check) {
            try {
                FQuery.Connect();
                Prepare(FQuery, TStoreUse::Record, FShown);
            } catch (const ENewerSchema&) {
                throw;
            } catch (const EError& e) {
                failure = e.Message();
            }
            FQuery.Close();
        }
        const std::string path = PostgresSpoolPath(uri);
        if (path.empty())
            throw EError(FShown + ": no folder to keep records in while the server is away (this user has no home "
                                  "folder, and XDG_STATE_HOME is not set)");
        MakeSpoolFolder(path.substr(0, path.rfind('/')));
        AppendToFile(path, "");
        if (use == TStoreUse::Check)
            return;
        // Record: the thread delivers what an earlier upk left in the spool, and each record added.
        FSpool = std::make_unique<TRecordSpool>(path);
        if (failure) {
            FOutage = Kept(*failure);
            if (!FSpool->Empty()) {
                FNotes.push_back(*FOutage);
                FOutageTold = true;
            }
        }
        FThread = std::thread([this, failed = failure.has_value()] { Deliver(failed); });
    }

    ~TPostgresStore() override
    {
        if (!FThread.joinable())
            return;
        FClose.Set();
        FFinished.Wait(FConnectSeconds * 1000);
        FStop.Set();
        FThread.join();
    }

    bool Add(const TRecord& record) override
    {
        if (FUse != TStoreUse::Record)
            return PQcmdTuples(Query().Exec(InsertSql(), RecordParams(record)).get()) == std::string_view("1");
        FSpool->Append(record);
        {
            const std::lock_guard lock(FMutex);
            if (FOutage && !FOutageTold) {
                FNotes.push_back(*FOutage);
                FOutageTold = true;
            }
        }
        FWork.Set();
        return true;
    }

    std::int64_t AddAll(const std::vector<TRecord>& records) override
    {
        if (FUse == TStoreUse::Record)
            return TRecordStore::AddAll(records);
        // A few hundred rows a statement: one round trip for them, well within the server's
        // 65535 parameters of a statement.
        constexpr std::size_t kRows = 500;
        std::int64_t added = 0;
        for (std::size_t from = 0; from < records.size(); from += kRows) {
            const std::size_t rows = std::min(kRows, records.size() - from);
            TParams params;
            params.reserve(rows * std::size(kColumns));
            for (std::size_t i = from; i < from + rows; ++i) {
                TParams one = RecordParams(records[i]);
                params.insert(params.end(), std::make_move_iterator(one.begin()), std::make_move_iterator(one.end()));
            }
            added += std::atoll(PQcmdTuples(Query().Exec(InsertRowsSql(rows), params).get()));
        }
        return added;
    }

    std::vector<std::string> Notes() override
    {
        const std::lock_guard lock(FMutex);
        return std::exchange(FNotes, {});
    }

    void BeginBatch() override
    {
        if (FUse == TStoreUse::Record)
            return;
        Query().Exec("BEGIN");
        FBatch = true;
    }

    void EndBatch() override
    {
        if (FUse == TStoreUse::Record)
            return;
        TConnection& connection = Query();
        FBatch = false;
        // A transaction that failed ends in a rollback, which the server reports as no error.
        const TResult result = connection.Exec("COMMIT");
        if (result && std::string_view(PQcmdStatus(result.get())) != "COMMIT")
            throw EError(FShown + ": the batch was not kept (the transaction had failed)");
    }

    void ForEach(const std::function<void(const TRecord&)>& each, const TBadLine&) override
    {
        Query().Rows(SelectSql(), {}, [&](const PGresult* row) { each(RecordOf(row)); });
    }

    TReport Report(const TReportQuery& query, const TBadLine&) override
    {
        std::string keys;
        std::string keyNames;
        std::string order;
        for (std::size_t i = 0; i < query.By.size(); ++i) {
            const std::string name = "k" + std::to_string(i);
            keys += std::string(KeyExpression(query.By[i])) + " AS " + name + ", ";
            keyNames += (i ? ", " : "") + name;
            // Byte order, as the other stores sort their keys, with an unknown value first.
            order += (i ? ", " : "") + name + " COLLATE \"C\" NULLS FIRST";
        }
        const std::string selected =
            "(SELECT " + keys + "outcome, elapsed, pages_requested_again" + kSelected + ") AS s";
        const std::string lead = keyNames.empty() ? "" : keyNames + ", ";
        // percentile_disc is the nearest rank: the first time at or past the fraction of the runs.
        const std::string figures =
            "SELECT " + lead +
            "count(*), count(*) FILTER (WHERE outcome = 'done'), avg(pages_requested_again)::double precision, "
            "percentile_disc(0.5) WITHIN GROUP (ORDER BY elapsed), "
            "percentile_disc(0.95) WITHIN GROUP (ORDER BY elapsed) FROM " +
            selected + (keyNames.empty() ? "" : " GROUP BY " + keyNames + " ORDER BY " + order);
        TReport report;
        std::map<std::vector<std::optional<std::string>>, std::size_t> index;
        const int width = static_cast<int>(query.By.size());
        TResult result = Query().Exec(figures, QueryParams(query));
        for (int row = 0; result && row < PQntuples(result.get()); ++row) {
            TReportGroup group;
            for (int i = 0; i < width; ++i)
                group.Keys.push_back(TextOrNull(result.get(), row, i));
            group.Runs = Whole(result.get(), row, width);
            if (group.Runs == 0)
                continue;  // no keys and no runs: no group
            group.Done = Whole(result.get(), row, width + 1);
            group.PagesRequestedAgain = Real(result.get(), row, width + 2);
            group.ElapsedP50 = Real(result.get(), row, width + 3);
            group.ElapsedP95 = Real(result.get(), row, width + 4);
            index[group.Keys] = report.size();
            report.push_back(std::move(group));
        }
        result = Query().Exec("SELECT " + lead + "outcome, count(*) FROM " + selected + " GROUP BY " + lead + "outcome",
                              QueryParams(query));
        for (int row = 0; result && row < PQntuples(result.get()); ++row) {
            std::vector<std::optional<std::string>> keysOf;
            for (int i = 0; i < width; ++i)
                keysOf.push_back(TextOrNull(result.get(), row, i));
            const auto found = index.find(keysOf);
            if (found != index.end())
                report[found->second].Outcomes[Text(result.get(), row, width)] = Whole(result.get(), row, width + 1);
        }
        return report;
    }

    std::vector<std::int64_t> ElapsedCounts(const TReportQuery& query, double binSeconds, int bins,
                                            const TBadLine&) override
    {
        std::vector<std::int64_t> counts(static_cast<std::size_t>(bins));
        TParams params = QueryParams(query);
        params.push_back(Number(binSeconds));
        params.push_back(Number(std::int64_t{bins}));
        const TResult result = Query().Exec(
            "SELECT greatest(0, least(floor(elapsed / $5::double precision), $6::bigint - 1))::bigint AS bin, "
            "count(*)" + std::string(kSelected) + " GROUP BY bin",
            params);
        for (int row = 0; result && row < PQntuples(result.get()); ++row)
            counts[static_cast<std::size_t>(Whole(result.get(), row, 0))] += Whole(result.get(), row, 1);
        return counts;
    }

    std::int64_t CountHint() override
    {
        return std::atoll(Single(Query().Exec("SELECT count(*) FROM runs"), FShown).c_str());
    }

private:
    enum class TRound {
        Empty,      // nothing to deliver
        Delivered,  // some delivered: there may be more
        Busy,       // another process delivers the spool
        Failed,     // the server or the spool failed; the records stay
    };

    // The connection of the store's own queries: made on open, or (Record use) at the first.
    TConnection& Query()
    {
        if (!FQuery.Connected()) {
            // A batch is one transaction: a new connection would carry on outside it.
            if (FBatch)
                throw EError(FShown + ": the connection was lost in the middle of a batch");
            FQuery.Connect();
            if (!FPrepared)
                Prepare(FQuery, FUse, FShown);
            FPrepared = true;
        }
        return FQuery;
    }

    std::string Kept(const std::string& failure) const
    {
        return failure + "; the record is kept in " + FSpool->Path() + " and delivered when the server is back";
    }

    void Note(std::string note)
    {
        const std::lock_guard lock(FMutex);
        FNotes.push_back(std::move(note));
    }

    // The delivery thread: a round whenever a record is added, again after a failure with a growing
    // pause, and a last one when the store closes; ends at once when stopped.
    void Deliver(bool failedAtOpen)
    {
        auto pause = kFirstRetry;
        bool closingTried = false;
        TRound round = failedAtOpen ? TRound::Failed : Round();
        for (;;) {
            int woke;
            if (round == TRound::Delivered) {
                pause = kFirstRetry;
                round = Round();
                continue;
            }
            if (round == TRound::Failed) {
                // A closing store tries once more (the server may be back since the last try),
                // within the time its owner gives it; after that the next upk delivers.
                if (FClose.IsSet() && closingTried)
                    break;
                woke = FClose.IsSet() ? 1 : WaitForEvents({&FStop, &FClose}, Milliseconds(pause));
                pause = std::min(pause * 2, kLongestRetry);
                if (woke == 1) {
                    closingTried = true;
                    woke = 2;  // one more round
                }
            } else {
                if (round == TRound::Empty)
                    pause = kFirstRetry;
                // A record added since the round began is still delivered before the end.
                if (FClose.IsSet() && !FWork.IsSet())
                    break;
                woke = round == TRound::Busy ? WaitForEvents({&FStop, &FClose}, Milliseconds(kFirstRetry))
                                             : WaitForEvents({&FStop, &FClose, &FWork}, kInfinite);
            }
            if (woke == 0 || woke == kWaitFailed)
                break;
            round = Round();
        }
        FDelivery.Close();
        FFinished.Set();
    }

    static int Milliseconds(std::chrono::milliseconds time) { return static_cast<int>(time.count()); }

    // One round, and what it tells: an outage once, until a round succeeds.
    TRound Round()
    {
        FWork.Reset();
        std::string failure;
        const TRound round = DeliverSpool(failure);
        const std::lock_guard lock(FMutex);
        if (round == TRound::Failed) {
            FOutage = Kept(failure);
            if (!FOutageTold)
                FNotes.push_back(*FOutage);
            FOutageTold = true;
        } else if (round != TRound::Busy) {
            FOutage.reset();
            FOutageTold = false;
        }
        return round;
    }

    // Delivers what the spool holds, as far as the server takes it, and cuts that from the spool.
    TRound DeliverSpool(std::string& failure)
    {
        try {
            const std::optional<TRecordSpool::TDelivery> deliverer = FSpool->TryDelivery();
            if (!deliverer)
                return TRound::Busy;
            std::uint64_t done = 0;
            try {
                for (;;) {
                    const std::vector<TSpoolLine> lines = FSpool->Lines(done, kRoundLines, FStop);
                    if (lines.empty())
                        break;
                    if (!FDelivery.Connected()) {
                        FDelivery.Connect();
                        Prepare(FDelivery, TStoreUse::Record, FShown);
                    }
                    DeliverLines(lines, done);
                }
            } catch (const EError&) {
                if (done > 0) {
                    try {
                        FSpool->Cut(done, FStop);
                    } catch (const EError&) {
                        // Left in the spool: delivered again, and taken once, next time.
                    }
                }
                throw;
            }
            if (done == 0)
                return TRound::Empty;
            FSpool->Cut(done, FStop);
            return TRound::Delivered;
        } catch (const EError& e) {
            failure = e.Message();
            return TRound::Failed;
        } catch (const std::exception& e) {
            failure = FShown + ": " + e.what();
            return TRound::Failed;
        }
    }

    // Inserts the records of `lines` in one transaction; `done` moves past what the server has.
    // When the server refuses a record's values, each is tried in a transaction of its own, and the
    // ones refused are set aside with a note, so that they hold up no other.
    void DeliverLines(const std::vector<TSpoolLine>& lines, std::uint64_t& done)
    {
        struct TLine {
            const TSpoolLine* Line;
            std::optional<TRecord> Record;
            std::string Refused;  // why it is no record, or why the server did not take it
        };
        std::vector<TLine> parsed;
        for (const TSpoolLine& line : lines) {
            TLine entry{&line, std::nullopt, {}};
            if (line.Text.find_first_not_of(" \t") == std::string::npos) {
                parsed.push_back(std::move(entry));
                continue;
            }
            const TJson json = TJson::parse(line.Text, nullptr, false);
            try {
                if (json.is_discarded())
                    throw EError("not JSON");
                entry.Record = RecordFromJson(json, line.Text);
            } catch (const EError& e) {
                entry.Refused = FSpool->Path() + ": a line that is no record (" + e.Message() + ")";
            }
            parsed.push_back(std::move(entry));
        }
        bool alone = false;  // each record in a transaction of its own
        try {
            FDelivery.Exec("BEGIN", {}, kAnswerTime);
            for (const TLine& entry : parsed)
                if (entry.Record)
                    FDelivery.Exec(InsertSql(), RecordParams(*entry.Record), kAnswerTime);
            FDelivery.Exec("COMMIT", {}, kAnswerTime);
        } catch (const EPostgres& e) {
            if (FDelivery.Connected()) {
                try {
                    FDelivery.Exec("ROLLBACK", {}, kAnswerTime);
                } catch (const EError&) {
                    FDelivery.Close();
                }
            }
            if (!e.RefusedValues())
                throw;
            alone = true;
        }
        for (TLine& entry : parsed) {
            if (alone && entry.Record) {
                try {
                    FDelivery.Exec(InsertSql(), RecordParams(*entry.Record), kAnswerTime);
                } catch (const EPostgres& refused) {
                    if (!refused.RefusedValues())
                        throw;
                    entry.Refused = refused.Message();
                }
            }
            if (!entry.Refused.empty())
                SetAside(entry.Line->Text, entry.Refused);
            done = entry.Line->End;
        }
    }

    void SetAside(const std::string& line, const std::string& reason)
    {
        FSpool->Refuse(line);
        Note(reason + "; it is kept in " + FSpool->RefusedPath());
    }

    std::string FShown;
    TStoreUse FUse;
    int FConnectSeconds;
    TEvent FStop;      // the delivery thread ends at once
    TEvent FClose;     // the store closes: a last round, then the end
    TEvent FWork;      // a record was added to the spool
    TEvent FFinished;  // the delivery thread has ended
    TConnection FQuery;
    TConnection FDelivery;  // the delivery thread's, once it runs
    bool FPrepared = false;
    bool FBatch = false;
    std::unique_ptr<TRecordSpool> FSpool;
    std::mutex FMutex;
    std::vector<std::string> FNotes;     // under FMutex
    std::optional<std::string> FOutage;  // under FMutex: the note of the outage there is
    bool FOutageTold = false;            // under FMutex
    std::thread FThread;
};

}  // namespace

std::unique_ptr<TRecordStore> OpenPostgresStore(const std::string& uri, TStoreUse use)
{
    return std::make_unique<TPostgresStore>(uri, use);
}

bool PostgresBuilt()
{
    return true;
}

std::string PostgresSpoolPath(const std::string& uri)
{
    const std::string folder = SpoolFolder();
    if (folder.empty())
        return {};
    // The query may name the host and port (a Unix socket's folder): it tells databases apart too.
    const auto query = uri.find('?');
    const std::string key = ShownUri(uri) + (query == std::string::npos ? "" : uri.substr(query));
    const std::string digest = Sha256Hex(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
    return folder + "/spool-" + digest.substr(0, 16) + ".jsonl";
}
