/*
 * Reduces a store URI to scheme, host and path for messages.
 */
#include "records/StoreUri.h"

std::string ShownUri(const std::string& uri)
{
    const auto start = uri.find("://") + 3;
    const auto end = uri.find_first_of("/?", start);
    // The last '@' before path or query counts, so a password holding '@' stays hidden whole.
    const auto at = uri.substr(start, end == std::string::npos ? std::string::npos : end - start).rfind('@');
    if (at == std::string::npos)
        return uri.substr(0, uri.find('?'));
    return uri.substr(0, start) + "…@" + uri.substr(start + at + 1, uri.find('?') - (start + at + 1));
}
