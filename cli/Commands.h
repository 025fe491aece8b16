#pragma once

#include <CLI/CLI.hpp>

#include <functional>

// Exit codes of upk.
constexpr int kExitOk = 0;          // done; for flash: the last page reported written
constexpr int kExitIncomplete = 1;  // the run ended incomplete
constexpr int kExitBadInput = 2;    // bad arguments or a bad update file
constexpr int kExitPortFailed = 3;  // the port could not be opened
constexpr int kExitNoRecord = 4;    // the run ended, but its line could not be added to the record file

// A subcommand registers its options on `app` and, when it is the one chosen,
// stores in `run` what main() calls after parsing; run returns the exit code.
using TCommandRun = std::function<int()>;

void AddInfoCommand(CLI::App& app, TCommandRun& run);
void AddPackCommand(CLI::App& app, TCommandRun& run);
void AddFlashCommand(CLI::App& app, TCommandRun& run);
void AddPortsCommand(CLI::App& app, TCommandRun& run);
void AddSimulateCommand(CLI::App& app, TCommandRun& run);
