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
    // Closes every store (one that delivers in the background gets a moment to finish) and gives
    // what they had still to tell.
    std::vector<std::string> Close();

private:
    std::vector<std::pair<std::string, std::unique_ptr<TRecordStore>>> FStores;
};

// Whether every store named can take a run's record, found before any port is touched: a file
// with room for a line, a database opened and at this upk's schema (a server that is away is no
// failure: the records wait in its spool). `serversChecked`: a port's process of a run whose parent
// checked the servers already, which leaves them to the stores' own threads. Raises
// EError("NAME: reason").
void CheckRecordStores(const std::vector<std::string>& names, bool serversChecked);

// The station a record names: --station, else this computer's name.
std::string StationName(const std::string& given);
