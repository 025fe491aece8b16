#pragma once

#include "cli/Commands.h"

#include <cstddef>
#include <string>
#include <vector>

// Help fits a terminal of this many columns.
constexpr std::size_t kHelpWidth = 80;

// Gives `app` the upk command: its name, its subcommands and their help, laid out within
// kHelpWidth columns with "Usage: upk ..." first. Parsing stores the chosen subcommand's work
// in `run`.
void SetUpUpk(CLI::App& app, TCommandRun& run);

// What upk prints for an argument error: the reason, then one line on where help is, never the
// help itself. `arguments` are the command's arguments in the order given.
std::string ArgumentErrorText(CLI::App& app, const CLI::ParseError& error, const std::vector<std::string>& arguments);

// `text` broken at spaces to fit `width` columns where each line starts at column `indent`: the
// first where the caller has put it, the others after `indent` spaces (a word too long for the
// room stands alone). Line breaks in `text` are kept.
std::string WrapText(const std::string& text, std::size_t width, std::size_t indent);
