#pragma once

// Exit codes of upk.
constexpr int kExitOk = 0;          // done; for flash: the last page reported written
constexpr int kExitIncomplete = 1;  // the run ended incomplete
constexpr int kExitBadInput = 2;    // bad arguments or a bad update file
constexpr int kExitPortFailed = 3;  // the port could not be opened
constexpr int kExitNoRecord = 4;    // the run ended, but its line could not be added to the record file
