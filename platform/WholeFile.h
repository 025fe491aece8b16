#pragma once

#include "platform/Types.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

// Reads and writes of the small files the tools handle (update files, raw images).
// Plain functions and a single-owner reader; safe from any thread on different objects.

// What a file named by the operator may be. Every kind but Any is opened without
// waiting (a FIFO without its other end, a terminal without carrier) and then judged;
// what it may not be raises EError("<path>: not a regular file").
enum class TFileKind {
    Regular,          // a file on disk
    RegularOrDevice,  // also a character device (a terminal, /dev/null, NUL), written as a stream
    Any,              // whatever the name leads to, opened as the system opens it
};

// A file opened for reading from the front. Raises EError("<path>: <system reason>").
class TFileReader {
public:
    explicit TFileReader(const std::string& path, TFileKind kind = TFileKind::Any);
    ~TFileReader();
    TFileReader(const TFileReader&) = delete;
    TFileReader& operator=(const TFileReader&) = delete;

    // Appends up to `count` bytes to `out`, fewer only at the end of the file; returns
    // how many. Memory grows with what is read, not with `count`.
    std::size_t ReadInto(TBytes& out, std::size_t count);
    // The next read begins `offset` bytes from the file's start.
    void SeekTo(std::uint64_t offset);

private:
    std::string FPath;
    std::intptr_t FFile;  // the system's descriptor (POSIX) or handle (Windows)
};

// The complete contents of a regular file. Raises EError("<path>: <reason>").
TBytes ReadWholeFile(const std::string& path);

// The complete contents of a regular file of at most `maxBytes`, or nothing when
// there is no such file. Raises EError("<path>: <reason>") when it exists but
// cannot be read, is no regular file (a FIFO or a device is never read, so
// neither blocks nor runs without end) or is larger.
std::optional<TBytes> ReadWholeFileIfExists(const std::string& path, std::size_t maxBytes);

// Writes `bytes` to a temporary file beside `path`, flushes it to disk and renames
// it over `path`, so a failure never leaves a half-written file under that name.
// A symbolic link is followed: the file it leads to is replaced, the link stays. An
// existing file this user may not write, or one without any write permission, is
// left as it is. Raises EError("<path>: <system reason>").
void WriteWholeFile(const std::string& path, const TBytes& bytes);

// Appends `text` to the end of the regular file `path` (created when missing) under a
// lock that every appender takes, so the texts of processes sharing the file never
// interleave. A text is whole or absent: after a write that ends short its bytes are cut
// off again, and a text after an unfinished line (a writer that died) starts on a line
// of its own. An empty text only finds out whether the file takes appends.
// Raises EError("<path>: <reason>").
void AppendToFile(const std::string& path, const std::string& text);

// Bytes this user may still write on the file system that holds `path`, or its folder
// when `path` does not exist yet. Raises EError("<path>: <system reason>").
std::uint64_t FreeSpaceAt(const std::string& path);

// Raises EError("<path>: <the system's text for a full disk>") when `available` bytes
// leave no room for `needed`.
void RequireRoom(const std::string& path, std::uint64_t needed, std::uint64_t available);

// A text stream into a file, written as it goes (a trace): Open creates or empties it
// without waiting and raises EError("<path>: <reason>"). A failed write leaves the
// stream bad, with errno set where the system sets it.
class TOutputFile : public std::ostream {
public:
    TOutputFile();
    ~TOutputFile() override;
    TOutputFile(const TOutputFile&) = delete;
    TOutputFile& operator=(const TOutputFile&) = delete;

    void Open(const std::string& path, TFileKind kind);
    bool is_open() const { return FBuffer != nullptr; }

private:
    class TBuffer;
    std::unique_ptr<TBuffer> FBuffer;
};
