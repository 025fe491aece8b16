#pragma once

#include "cli/FlashOptions.h"
#include "cli/PortChildren.h"
#include "cli/Schema.h"

#include <chrono>
#include <string>

// The record line of a run whose port's process ended without telling it (`end`, told in its
// name at `now`), with what the parent saw of the run; the counts that only that process knew
// stay 0. Appended to options.Record; throws EError when the line cannot be written. `path`:
// the update file, as the children were given it. Main thread, like TPortChildren.
void WriteChildRecord(const TChildPort& port, const TEndEvent& end, std::chrono::system_clock::time_point now,
                      const TFlashOptions& options, const std::string& path);
