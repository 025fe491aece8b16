#pragma once

#include "records/Store.h"

// An SQLite database of runs: table `runs`, one row a run, unique by run_id. Written in WAL mode,
// one transaction a record, with a busy time-out, so the processes of a station and several upk
// share one file. The schema's version is the database's user_version; an older one is brought
// up to this upk's on open, a newer one is refused with nothing touched.
std::unique_ptr<TRecordStore> OpenSqliteStore(const std::string& path, TStoreUse use);

bool SqliteBuilt();

// The schema version this upk writes.
inline constexpr int kRecordSchemaVersion = 1;
