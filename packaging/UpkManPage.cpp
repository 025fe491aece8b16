// Writes upk(1) from the command's own definition, so the manual page lists every subcommand
// with every option it has, in the words of its help.
//   upk_man_page OUT SECTIONS
// SECTIONS is troff text (FILES, NOTES, SEE ALSO ...) put at the end of the page.

#include "cli/App.h"

#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace {

// Text as troff prints it: backslashes and hyphens kept, and a line never read as a request.
std::string Escape(const std::string& text)
{
    std::string out;
    bool lineStart = true;
    for (const char c : text) {
        if (lineStart && (c == '.' || c == '\''))
            out += "\\&";
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
        lineStart = c == '\n';
    }
    return out;
}

// Footers are laid out as lines: prose lines fill a paragraph, an indented line (a list
// entry) starts a line of its own, and a blank line starts a new paragraph.
std::string Paragraphs(const std::string& text)
{
    std::string out = ".PP\n";
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        out += line.empty() ? ".PP\n" : Escape(line) + "\n";
    return out;
}

std::string OptionEntries(const CLI::App& app, const CLI::Formatter& format)
{
    std::string out;
    for (const bool positional : {false, true}) {
        for (const CLI::Option* option : app.get_options()) {
            if (option->get_group().empty() || option->nonpositional() == positional)
                continue;
            out += ".TP\n";
            if (positional)
                out += "\\fI" + Escape(format.make_option_name(option, true)) + "\\fR\n";
            else
                out += "\\fB" + Escape(format.make_option_name(option, false)) + "\\fR" +
                       Escape(format.make_option_opts(option)) + "\n";
            out += Escape(option->get_description()) + "\n";
        }
    }
    return out;
}

std::string Usage(const CLI::App& app, const CLI::Formatter& format)
{
    std::string usage = format.CLI::Formatter::make_usage(&app, "upk " + app.get_name());
    usage = usage.substr(usage.find(':') + 2);
    while (!usage.empty() && usage.back() == '\n')
        usage.pop_back();
    return usage;
}

std::string ManPage(CLI::App& app, const std::string& sections)
{
    const auto* format = dynamic_cast<const CLI::Formatter*>(app.get_formatter().get());
    if (format == nullptr)
        throw std::runtime_error("upk's help has no formatter of options");
    std::string description = app.get_description();
    if (description.rfind("upk: ", 0) == 0)
        description.erase(0, 5);
    std::vector<CLI::App*> subcommands = app.get_subcommands({});

    // No hyphenation: an option split at a line end could not be searched for.
    std::string page = ".TH UPK 1 \"\" \"" + VersionLine() + "\" \"User Commands\"\n.nh\n";
    page += ".SH NAME\nupk \\- " + Escape(description) + "\n";
    page += ".SH SYNOPSIS\n.B upk\n.I SUBCOMMAND\n.RI [ OPTIONS ]\n.br\n.B upk\n.I SUBCOMMAND\n.B \\-\\-help\n";
    page += ".SH DESCRIPTION\nThe subcommands:\n";
    for (const CLI::App* sub : subcommands)
        page += ".TP\n.B " + Escape(sub->get_name()) + "\n" + Escape(sub->get_description()) + "\n";
    page += Paragraphs(app.get_footer());
    page += ".SH OPTIONS\n" + OptionEntries(app, *format);
    page += ".SH SUBCOMMANDS\n";
    for (CLI::App* sub : subcommands) {
        // The page describes the program, not the copy that made it: no help that names this build's files.
        sub->footer(std::function<std::string()>{});
        page += ".SS \"" + Escape(Usage(*sub, *format)) + "\"\n" + Escape(sub->get_description()) + "\n";
        page += OptionEntries(*sub, *format);
        // A subcommand without notes of its own repeats the overview's exit codes: said once above.
        const std::string footer = sub->get_footer();
        if (app.get_footer().find(footer) == std::string::npos)
            page += Paragraphs(footer);
    }
    return page + sections;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: upk_man_page OUT SECTIONS\n";
        return 2;
    }
    try {
        std::ifstream in(argv[2], std::ios::binary);
        std::stringstream sections;
        sections << in.rdbuf();
        if (!in)
            throw std::runtime_error(std::string(argv[2]) + ": cannot be read");
        CLI::App app;
        TCommandRun run;
        SetUpUpk(app, run);
        std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
        out << ManPage(app, sections.str());
        out.close();
        if (!out)
            throw std::runtime_error(std::string(argv[1]) + ": cannot be written");
    } catch (const std::exception& e) {
        std::cerr << "upk_man_page: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
