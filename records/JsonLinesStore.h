#pragma once

#include "records/Store.h"

// The file of JSON lines: one record a line, appended under the file's lock (AppendToFile),
// so several processes share one file.
std::unique_ptr<TRecordStore> OpenJsonLinesStore(const std::string& path, TStoreUse use);

// Each line of the file as a record, in the file's order; a line that is no record is told to
// `bad` as "PATH:LINE: reason" and skipped. Raises EError("PATH: not a file of records ...") when
// no line of a file that has some is a record, and EError("PATH: reason") when it cannot be read.
void ReadJsonLines(const std::string& path, const std::function<void(const TRecord&)>& each, const TBadLine& bad);
// The records of the whole lines from byte `offset` on, for a file others are appending to: a last
// line without its end is left for the next call. Returns the offset after the last whole line.
std::uint64_t ReadJsonLinesFrom(const std::string& path, std::uint64_t offset,
                                const std::function<void(const TRecord&)>& each, const TBadLine& bad);
