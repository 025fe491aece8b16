#pragma once

#include "records/Record.h"
#include "records/Report.h"

#include <functional>
#include <memory>
#include <string>

// Where runs are recorded, behind one interface. The name says which store it is:
//   NAME.db, NAME.sqlite             an SQLite database (where this build has SQLite)
//   postgresql://..., postgres://... a PostgreSQL server, in libpq's URI syntax (where this build has libpq)
//   anything else                    a file of JSON lines, one record a line
// Errors are EError with the store's name and the reason: "runs.db: database is locked".

enum class TStoreKind { JsonLines, Sqlite, Postgres };

// The kind a name stands for; raises EError for a URI of a scheme no store has, and for a
// PostgreSQL URI that holds a password (it would show in the process list: a password file keeps
// it), without opening anything.
TStoreKind StoreKindOf(const std::string& name);

// A line of a JSON-lines store that was no record, told with its number and skipped.
using TBadLine = std::function<void(const std::string& text)>;

class TRecordStore {
public:
    virtual ~TRecordStore() = default;
    // Keeps the record; false when a record of its run_id is there already (nothing is added).
    virtual bool Add(const TRecord& record) = 0;
    // Keeps each of the records as Add does (a copy's batch; a store may send them together);
    // how many were new.
    virtual std::int64_t AddAll(const std::vector<TRecord>& records)
    {
        std::int64_t added = 0;
        for (const TRecord& record : records)
            added += Add(record);
        return added;
    }
    // The store's records, oldest first as kept.
    virtual void ForEach(const std::function<void(const TRecord&)>& each, const TBadLine& bad) = 0;
    // The figures of the selected runs, worked out where the records are.
    virtual TReport Report(const TReportQuery& query, const TBadLine& bad) = 0;
    // How the selected runs' times spread (the query's grouping is not used): element i counts the
    // runs of floor(elapsed / binSeconds) == i; the last also those beyond it. binSeconds > 0, bins > 0.
    virtual std::vector<std::int64_t> ElapsedCounts(const TReportQuery& query, double binSeconds, int bins,
                                                    const TBadLine& bad) = 0;
    // What the store has to tell since the last call that is no failure of a record: a record
    // kept in a local spool while its server is away, and where. Called from the thread that Adds.
    virtual std::vector<std::string> Notes() { return {}; }
    // Many Adds as one transaction, where the store has them (a copy): faster, and all or none.
    virtual void BeginBatch() {}
    virtual void EndBatch() {}
    // How many records the store holds, for a progress bar; -1 when it cannot tell cheaply.
    virtual std::int64_t CountHint() { return -1; }
};

enum class TStoreUse {
    // Whether a run's records can go there, found before any port is touched: opened (created,
    // brought to this upk's schema) and closed again. A server that cannot be reached is no
    // failure (the records will wait in the spool); a schema newer than this upk's is.
    Check,
    // A run's records: a JSON-lines file only appends (its runs' ids are fresh); a server is
    // reached from a thread of the store's, never while the store is opened or written.
    Record,
    Copy,    // a copy's destination: a JSON-lines file first reads the ids it holds
    Read,    // a report's or a copy's source: must exist
};

// Opens (and for writing creates, and brings to this upk's schema) the store of that name.
std::unique_ptr<TRecordStore> OpenStore(const std::string& name, TStoreUse use);

// Whether this build keeps records of that kind (upk.exe keeps JSON lines only).
bool StoreKindBuilt(TStoreKind kind);
