/*
 * Asks a yes-or-no question and takes everything but a clear yes as No.
 */
#include "cli/Prompt.h"

#include "platform/Console.h"

#include <iostream>

bool AskYesNoOnTerminal(std::ostream& out, const std::string& question)
{
    out << question << " [y/N] " << std::flush;
    if (!IsTerminal(TStdStream::Input)) {
        out << "n (standard input is not a terminal)" << std::endl;
        return false;
    }
    std::string answer;
    // End of input and an empty line both give No.
    return std::getline(std::cin, answer) && !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
}
