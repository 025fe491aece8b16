#include "cli/App.h"

#include <algorithm>
#include <memory>
#include <sstream>

namespace {

// Columns a piece of UTF-8 text takes: one per character, continuation bytes add none.
std::size_t Columns(const std::string& text)
{
    std::size_t columns = 0;
    for (const char c : text)
        columns += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return columns;
}

std::vector<std::string> WrapLine(const std::string& line, std::size_t width)
{
    std::vector<std::string> lines;
    std::string current;
    std::istringstream words(line);
    for (std::string word; words >> word;) {
        if (!current.empty() && Columns(current) + 1 + Columns(word) > width) {
            lines.push_back(current);
            current.clear();
        }
        current += (current.empty() ? "" : " ") + word;
    }
    lines.push_back(current);
    return lines;
}

// Help in the usual shape, "Usage: upk ..." first and the description under it, which manual
// page generators read too; every description broken to fit kHelpWidth columns.
class THelpFormat : public CLI::Formatter {
public:
    std::string make_description(const CLI::App*) const override { return {}; }

    std::string make_usage(const CLI::App* app, std::string name) const override
    {
        const std::string description = app->get_description();
        return CLI::Formatter::make_usage(app, std::move(name)) +
               (description.empty() ? "" : WrapText(description, kHelpWidth, 0) + "\n");
    }

    std::string make_option(const CLI::Option* option, bool positional) const override
    {
        return Entry(make_option_name(option, positional) + make_option_opts(option), make_option_desc(option));
    }

    std::string make_subcommand(const CLI::App* sub) const override
    {
        return Entry(sub->get_display_name(true), sub->get_description());
    }

    // Footers are written as lines already; one too long for the width goes on at its own indent.
    std::string make_footer(const CLI::App* app) const override
    {
        const std::string footer = app->get_footer();
        if (footer.empty())
            return {};
        std::string out;
        std::istringstream lines(footer);
        for (std::string line; std::getline(lines, line);) {
            const std::size_t indent = std::min(line.find_first_not_of(' '), line.size());
            out += Columns(line) <= kHelpWidth
                       ? line + "\n"
                       : std::string(indent, ' ') + WrapText(line.substr(indent), kHelpWidth, indent) + "\n";
        }
        return out;
    }

private:
    // "  name" in the left column, the description beside it or, for a long name, under it.
    std::string Entry(const std::string& name, const std::string& description) const
    {
        const std::size_t column = get_column_width();
        std::string out = "  " + name;
        if (!description.empty()) {
            if (Columns(out) + 1 > column)
                out += "\n" + std::string(column, ' ');
            else
                out += std::string(column - Columns(out), ' ');
            out += WrapText(description, kHelpWidth, column);
        }
        return out + "\n";
    }
};

std::string SubcommandNames(const CLI::App& app)
{
    std::string names;
    const std::vector<const CLI::App*> subs = app.get_subcommands([](const CLI::App*) { return true; });
    for (std::size_t i = 0; i < subs.size(); ++i)
        names += (i == 0 ? "" : i + 1 == subs.size() ? " and " : ", ") + subs[i]->get_name();
    return names;
}

}  // namespace

std::string WrapText(const std::string& text, std::size_t width, std::size_t indent)
{
    const std::size_t room = width > indent ? width - indent : 1;
    std::string out;
    std::istringstream paragraphs(text);
    bool first = true;
    for (std::string paragraph; std::getline(paragraphs, paragraph);) {
        for (const std::string& line : WrapLine(paragraph, room)) {
            out += (first ? "" : "\n" + std::string(indent, ' ')) + line;
            first = false;
        }
    }
    return out;
}

void SetUpUpk(CLI::App& app, TCommandRun& run)
{
    app.name("upk");
    app.description("upk: update files, serial ports and instrument updates from the terminal");
    app.set_version_flag("--version", VersionLine(), "Print the version and exit");
    app.formatter(std::make_shared<THelpFormat>());
    app.footer(
        "Exit codes:\n"
        "  0  done (flash: the last page was reported written)\n"
        "  1  the update run ended incomplete (stopped, defective, incompatible,\n"
        "     page error, time-out)\n"
        "  2  bad arguments or a bad update file\n"
        "  3  the port could not be opened\n"
        "  4  flash --record: a run's record line could not be written");
    app.require_subcommand(1);

    AddInfoCommand(app, run);
    AddPackCommand(app, run);
    AddPortsCommand(app, run);
    AddFlashCommand(app, run);
    AddSimulateCommand(app, run);
    AddReportCommand(app, run);
    AddRecordsCommand(app, run);
    // Set after the subcommands took the exit codes over, so only the overview names the file.
    app.footer(SettingsHelp() + "\n\n" + app.get_footer());
    // A path such as /tmp/x.upk is an argument, never an option, on every system: CLI11 reads
    // "/name" as an option on Windows unless told not to, in the app and in each subcommand.
    app.allow_windows_style_options(false);
    for (CLI::App* command : app.get_subcommands({}))
        command->allow_windows_style_options(false);
}

std::string ArgumentErrorText(CLI::App& app, const CLI::ParseError& error, const std::vector<std::string>& arguments)
{
    const std::vector<CLI::App*> chosen = app.get_subcommands();
    if (!chosen.empty()) {
        const std::string command = "upk " + chosen.back()->get_name();
        return command + ": " + error.what() + "\nRun '" + command + " --help' for its options.\n";
    }
    const std::string help = "\nRun 'upk --help' for what each does.\n";
    if (arguments.empty())
        return "upk: a subcommand is required: " + SubcommandNames(app) + help;
    // Nothing chosen: the first argument is neither a subcommand nor an option of upk's own.
    const std::string& first = arguments.front();
    if (!first.empty() && first[0] == '-')
        return "upk: \"" + first + "\" is not an option of upk; a subcommand comes first: " + SubcommandNames(app) +
               help;
    return "upk: \"" + first + "\" is not a subcommand; the subcommands are " + SubcommandNames(app) + help;
}
