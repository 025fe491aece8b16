#pragma once

#include "records/Store.h"

#include <string>

// A PostgreSQL database of runs, named by a libpq URI ("postgresql://db.factory/records"): table
// `runs`, one row a run, unique by run_id; the schema's version in the one-row table `upk_schema`,
// brought up to this upk's on open under an advisory lock, a newer one refused with nothing touched.
// The password comes from libpq's own means (PGPASSFILE, ~/.pgpass, PGPASSWORD), never from the URI.
//
// Record use never waits for the server: Add appends the record to this database's spool (a file
// of JSON lines in the user's state folder, shared by every upk process of the computer) and a
// delivery thread of the store inserts what the spool holds, each run once, and takes it out. While
// the server is away the records stay there, Notes() says so once an outage, and the thread tries
// again later; what is left at the end is delivered by the next upk that uses the database.
// Copy and Read use talk to the server directly; a copy's Add inserts at once and says whether it did.
//
// Threading contract: one thread calls the store's methods; the delivery thread is the store's own
// and ends in the destructor, which gives it at most the connect time-out to finish its work.
std::unique_ptr<TRecordStore> OpenPostgresStore(const std::string& uri, TStoreUse use);

bool PostgresBuilt();

// The schema version this upk writes into a PostgreSQL database.
inline constexpr int kPostgresSchemaVersion = 1;

// The spool of the database at `uri`: $XDG_STATE_HOME/upk/spool-<digest>.jsonl (by default under
// ~/.local/state/upk/), the digest being of the URI without its user. Empty when this user has no
// home folder.
std::string PostgresSpoolPath(const std::string& uri);
