#pragma once

#include "platform/Error.h"
#include "platform/WholeFile.h"

#include <cstddef>
#include <cstdint>
#include <string>

// What WholeFile.cpp asks of each system's files (WholeFile_posix.cpp, WholeFile_win.cpp);
// for no other caller.
namespace whole_file {

// A file opened for writing from the front, emptied, as `kind` allows. Raises EError.
std::intptr_t OpenOutput(const std::string& path, TFileKind kind);
// Writes all of `data`; 0 or the system's error code.
int WriteOutput(std::intptr_t file, const char* data, std::size_t size);
void CloseOutput(std::intptr_t file);

// The system's error for a full disk, on `path`.
EError DiskFull(const std::string& path);

}  // namespace whole_file
