#pragma once

#include "records/Store.h"

#include <memory>
#include <string>
#include <vector>

// The record stores that `upk flash --record` names, each run's record written to every one.
// Threading contract: main thread only.
class TRecordWriter {
public:
    // Opens every store (creating a file or a database, bringing a database to this upk's
    // schema); raises EError("NAME: reason") for the first that cannot be.
    explicit TRecordWriter(const std::vector<std::string>& names);

    bool Empty() const { return FStores.empty(); }
    // Writes the record to every store; the reasons, "NAME: reason", of those that failed.
    std::vector<std::string> Write(const TRecord& record);
    // What the stores have to tell that is no failure (a record kept in a spool, and where).
    std::vector<std::string> Notes();

private:
    std::vector<std::pair<std::string, std::unique_ptr<TRecordStore>>> FStores;
};

// Whether every store named can take a run's record, found before any port is touched: a file
// with room for a line, a database opened and at this upk's schema. Raises EError("NAME: reason").
void CheckRecordStores(const std::vector<std::string>& names);

// The station a record names: --station, else this computer's name.
std::string StationName(const std::string& given);
