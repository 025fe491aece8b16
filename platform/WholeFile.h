#pragma once

#include "platform/Types.h"

#include <string>

// Whole-file reads and writes for the small files the tools handle (update files,
// raw images). Plain functions, safe to call from any thread on different paths.

// The file's complete contents. Raises EError("<path>: <system reason>").
TBytes ReadWholeFile(const std::string& path);

// Writes `bytes` to a temporary file beside `path`, flushes it to disk and renames
// it over `path`, so a failure never leaves a half-written file under that name.
// Raises EError("<path>: <system reason>").
void WriteWholeFile(const std::string& path, const TBytes& bytes);
