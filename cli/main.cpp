#include "cli/Commands.h"
#include "platform/Console.h"

#include <algorithm>
#include <iostream>
#include <memory>

namespace {

// Help in the usual shape, "Usage: upk ..." first and the description under it, which
// manual page generators read too.
class TUsageFirst : public CLI::Formatter {
public:
    std::string make_description(const CLI::App*) const override { return {}; }
    std::string make_usage(const CLI::App* app, std::string name) const override
    {
        return CLI::Formatter::make_usage(app, std::move(name)) + CLI::Formatter::make_description(app);
    }
};

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"upk: update files, serial ports and instrument updates from the terminal", "upk"};
    app.set_version_flag("--version", VersionLine(), "Print the version and exit");
    app.formatter(std::make_shared<TUsageFirst>());
    app.footer(
        "Exit codes:\n"
        "  0  done (flash: the last page was reported written)\n"
        "  1  the update run ended incomplete (stopped, defective, incompatible, page error, time-out)\n"
        "  2  bad arguments or a bad update file\n"
        "  3  the port could not be opened");
    app.require_subcommand(1);

    TCommandRun run;
    AddInfoCommand(app, run);
    AddPackCommand(app, run);
    AddPortsCommand(app, run);
    AddFlashCommand(app, run);
    AddSimulateCommand(app, run);
    // Set after the subcommands took the exit codes over, so only the overview names the file.
    app.footer(SettingsHelp() + "\n\n" + app.get_footer());
    // A path such as /tmp/x.upk is an argument, never an option, on every system: CLI11 reads
    // "/name" as an option on Windows unless told not to, in the app and in each subcommand.
    app.allow_windows_style_options(false);
    for (CLI::App* command : app.get_subcommands({}))
        command->allow_windows_style_options(false);

    try {
        // CLI11 takes the arguments after the program's name, last first.
        std::vector<std::string> arguments = ProgramArguments(argc, argv);
        if (!arguments.empty())
            arguments.erase(arguments.begin());
        std::reverse(arguments.begin(), arguments.end());
        app.parse(arguments);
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
        std::cerr << "upk: " << e.what() << "\n\n";
        const CLI::App* failing = &app;
        for (const CLI::App* sub : app.get_subcommands())
            failing = sub;
        std::cerr << (failing == &app ? app.help() : failing->help("upk"));
        return kExitBadInput;
    }
    return run ? run() : kExitBadInput;
}
