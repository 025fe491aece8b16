#pragma once

#include "cli/ExitCodes.h"

#include <CLI/CLI.hpp>

#include <functional>
#include <string>

// A subcommand registers its options on `app` and, when it is the one chosen,
// stores in `run` what main() calls after parsing; run returns the exit code.
using TCommandRun = std::function<int()>;

void AddInfoCommand(CLI::App& app, TCommandRun& run);
void AddPackCommand(CLI::App& app, TCommandRun& run);
void AddFlashCommand(CLI::App& app, TCommandRun& run);
void AddPortsCommand(CLI::App& app, TCommandRun& run);
void AddSimulateCommand(CLI::App& app, TCommandRun& run);
void AddReportCommand(CLI::App& app, TCommandRun& run);
void AddRecordsCommand(CLI::App& app, TCommandRun& run);

// What --version prints: "upk 1.0.0".
std::string VersionLine();

// Where the window's settings file is, for the help of `upk` and `upk ports`.
std::string SettingsHelp();
