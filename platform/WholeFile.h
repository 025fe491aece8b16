#pragma once

#include "platform/Types.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// Reads and writes of the small files the tools handle (update files, raw images).
// Plain functions and a single-owner reader; safe from any thread on different objects.

// A file opened for reading from the front. Raises EError("<path>: <system reason>").
class TFileReader {
public:
    explicit TFileReader(const std::string& path);
    ~TFileReader();
    TFileReader(const TFileReader&) = delete;
    TFileReader& operator=(const TFileReader&) = delete;

    // Appends up to `count` bytes to `out`, fewer only at the end of the file; returns
    // how many. Memory grows with what is read, not with `count`.
    std::size_t ReadInto(TBytes& out, std::size_t count);

private:
    std::string FPath;
    std::intptr_t FFile;  // the system's descriptor (POSIX) or handle (Windows)
};

// The file's complete contents. Raises EError("<path>: <system reason>").
TBytes ReadWholeFile(const std::string& path);

// The complete contents of a regular file of at most `maxBytes`, or nothing when
// there is no such file. Raises EError("<path>: <reason>") when it exists but
// cannot be read, is no regular file (a FIFO or a device is never read, so
// neither blocks nor runs without end) or is larger.
std::optional<TBytes> ReadWholeFileIfExists(const std::string& path, std::size_t maxBytes);

// Writes `bytes` to a temporary file beside `path`, flushes it to disk and renames
// it over `path`, so a failure never leaves a half-written file under that name.
// Raises EError("<path>: <system reason>").
void WriteWholeFile(const std::string& path, const TBytes& bytes);

// Appends `text` to the end of `path` (created when missing) in one write to a file
// opened for appending, so the texts of processes sharing the file never interleave.
// Raises EError("<path>: <system reason>"), also for a write that ends short.
void AppendToFile(const std::string& path, const std::string& text);
