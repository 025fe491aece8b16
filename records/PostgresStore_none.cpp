// A build without libpq (upk.exe): the name is known, the store is not there.
#include "records/PostgresStore.h"

#include "platform/Error.h"
#include "records/StoreUri.h"

std::unique_ptr<TRecordStore> OpenPostgresStore(const std::string& uri, TStoreUse)
{
    throw EError(ShownUri(uri) + ": this upk keeps no records in PostgreSQL (it was built without libpq); record "
                                 "into a file of JSON lines and copy it into the database with a upk that has it");
}

bool PostgresBuilt()
{
    return false;
}
