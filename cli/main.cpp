#include "cli/App.h"
#include "platform/Console.h"

#include <iostream>

int main(int argc, char** argv)
{
    CLI::App app;
    TCommandRun run;
    SetUpUpk(app, run);

    std::vector<std::string> arguments = ProgramArguments(argc, argv);
    if (!arguments.empty())
        arguments.erase(arguments.begin());
    try {
        // CLI11 takes the arguments after the program's name, last first.
        std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return kExitOk;
    } catch (const CLI::CallForAllHelp&) {
        std::cout << app.help("", CLI::AppFormatMode::All);
        return kExitOk;
    } catch (const CLI::ParseError& e) {
        // Help asked of a subcommand is also reported this way by CLI11.
        if (e.get_exit_code() == 0)
            return app.exit(e);
        // The reason and where help is: the whole help would scroll the reason away.
        std::cerr << ArgumentErrorText(app, e, arguments);
        return kExitBadInput;
    }
    return run ? run() : kExitBadInput;
}
