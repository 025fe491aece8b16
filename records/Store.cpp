/*
 * Decides from a store's name which kind of store it is and opens it. StoreKindOf looks at the URI
 * scheme first and at the file ending after that, and refuses a scheme it does not know or a
 * PostgreSQL URI in which it finds a password. OpenStore picks the opening function by that
 * answer, and StoreKindBuilt tells whether this build has the kind.
 */
#include "records/Store.h"

#include "records/JsonLinesStore.h"
#include "records/PostgresStore.h"
#include "records/SqliteStore.h"
#include "records/StoreUri.h"

#include "platform/Error.h"

#include <algorithm>

namespace {

bool EndsWith(const std::string& text, const std::string& end)
{
    if (text.size() < end.size())
        return false;
    // Only the characters of `text` are lowered, so `end` must be given in lower case; "RUNS.DB"
    // then matches ".db".
    return std::equal(end.rbegin(), end.rend(), text.rbegin(),
                      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

// The scheme of a URI, "postgresql" of "postgresql://host/db"; "" for a name that is none.
std::string SchemeOf(const std::string& name)
{
    const auto colon = name.find("://");
    if (colon == std::string::npos || colon == 0)
        return {};
    const std::string scheme = name.substr(0, colon);
    // A name with other characters before "://", such as a slash, counts as a file's name and not
    // as a URI.
    const bool plain = std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
    return plain ? scheme : std::string();
}

// Whether a PostgreSQL URI names a password: user:password@ before the host, or a password
// parameter.
bool HoldsPassword(const std::string& uri)
{
    const auto start = uri.find("://") + 3;
    const auto end = uri.find_first_of("/?", start);
    const std::string authority = uri.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // What stands before the last @ is the user's part: "user:x@host" has a colon there and
    // counts, while the colon of "host:5432" marks a port and does not.
    const auto at = authority.rfind('@');
    if (at != std::string::npos && authority.substr(0, at).find(':') != std::string::npos)
        return true;
    const auto query = uri.find('?');
    if (query == std::string::npos)
        return false;
    // Appended, not "&" + a temporary: GCC 12 flags that with a false -Wrestrict.
    std::string parameters(1, '&');
    // The leading & lets one search find the parameter in first place as well as after others,
    // without matching a longer name that merely ends in "password".
    parameters.append(uri, query + 1);
    std::transform(parameters.begin(), parameters.end(), parameters.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    return parameters.find("&password=") != std::string::npos;
}

}  // namespace

TStoreKind StoreKindOf(const std::string& name)
{
    const std::string scheme = SchemeOf(name);
    if (scheme == "postgresql" || scheme == "postgres") {
        if (HoldsPassword(name))
            throw EError(ShownUri(name) +
                         ": the URI holds a password, which every user of this computer can read in the process "
                         "list; keep it in a password file (~/.pgpass, or PGPASSFILE) and leave it out of the URI");
        return TStoreKind::Postgres;
    }
    // The message repeats the scheme alone, since the rest of the name may hold a password.
    if (!scheme.empty())
        throw EError(name.substr(0, name.find("://") + 3) +
                     "…: no store of that kind; a record store is a file of JSON lines, an SQLite database "
                     "(NAME.db, NAME.sqlite) or a PostgreSQL server (postgresql://…)");
    if (EndsWith(name, ".db") || EndsWith(name, ".sqlite"))
        return TStoreKind::Sqlite;
    return TStoreKind::JsonLines;
}

bool StoreKindBuilt(TStoreKind kind)
{
    switch (kind) {
    case TStoreKind::JsonLines: return true;
    case TStoreKind::Sqlite: return SqliteBuilt();
    case TStoreKind::Postgres: return PostgresBuilt();
    }
    return false;
}

std::unique_ptr<TRecordStore> OpenStore(const std::string& name, TStoreUse use)
{
    // A refused name throws here, before any store is opened.
    const TStoreKind kind = StoreKindOf(name);
    switch (kind) {
    case TStoreKind::JsonLines:
        return OpenJsonLinesStore(name, use);
    case TStoreKind::Sqlite:
        return OpenSqliteStore(name, use);
    case TStoreKind::Postgres:
        return OpenPostgresStore(name, use);
    }
    throw EError(name + ": no store of that kind");
}
