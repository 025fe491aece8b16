// A build without SQLite (upk.exe): the name is known, the store is not there.
#include "records/SqliteStore.h"

#include "platform/Error.h"

std::unique_ptr<TRecordStore> OpenSqliteStore(const std::string& path, TStoreUse)
{
    throw EError(path + ": this upk keeps no SQLite databases (it was built without SQLite); record into a file "
                        "of JSON lines and copy it into a database with a upk that has one");
}

bool SqliteBuilt()
{
    return false;
}
