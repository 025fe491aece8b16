#pragma once

#include <string>

// A store's URI as it may be shown in a message: what stands before the host, user and password
// both, is left out, and so is the query. "postgresql://upk@db.factory/records?sslmode=require"
// is shown as "postgresql://…@db.factory/records".
std::string ShownUri(const std::string& uri);
