#pragma once

#include <ostream>
#include <string>

// Asks `question` on `out` and reads the answer from standard input; only an
// answer that starts with y or Y is yes. Without a terminal on standard input
// nothing is read: the answer is No, and `out` says why.
bool AskYesNoOnTerminal(std::ostream& out, const std::string& question);
