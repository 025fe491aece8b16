#pragma once

#include "cli/FlashOptions.h"
#include "cli/PortChildren.h"
#include "cli/RunRecord.h"
#include "cli/Schema.h"

#include <chrono>
#include <string>

// The record of a run whose port's process ended without telling it (`end`, told in its name at
// `now`), with what the parent saw of the run: its id as the process told it (a fresh one when it
// told none); the counts that only that process knew stay 0. `path`: the update file, as the
// children were given it. Main thread, like TPortChildren.
TRunRecord ChildRecord(const TChildPort& port, const TEndEvent& end, std::chrono::system_clock::time_point now,
                       const TFlashOptions& options, const std::string& path);
