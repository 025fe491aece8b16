/*
 * Reads an update file and prints its header facts and compatibility lists, as text or as one JSON
 * object. AddInfoCommand only registers the command and stores a job in run; the update file is
 * read when that job is called. The job finishes reading before it prints, so a file that cannot
 * be read yields a message on the error stream and nothing on standard output.
 */
#include "cli/Commands.h"

#include "updatefile/UpdateFile.h"

#include <nlohmann/json.hpp>

#include <iostream>
#include <memory>

namespace {

struct TInfoArgs {
    std::string Path;
    bool Json = false;
};

void PrintText(const TUpdateFile& file)
{
    std::cout << "File:       " << file.Path << "\n"
              << "Pages:      " << file.PageCount << "\n"
              << "Page size:  " << file.PageSize << " bytes\n"
              << "Hardware:   " << HardwareLine(file.HwMajor, file.HwMinor, file.HwRevision)
              << " (major.minor.revision)\n";
    std::cout << "Hardware list (" << file.HwRevisions.size() << "):\n";
    for (const std::string& line : HardwareLines(file.HwMajor, file.HwMinor, file.HwRevisions))
        std::cout << "  " << line << "\n";
    std::cout << "Software list (" << file.SwVersions.size() << "):\n";
    for (const std::string& line : SoftwareLines(file.SwVersions))
        std::cout << "  " << line << "\n";
}

void PrintJson(const TUpdateFile& file)
{
    // The ordered variant keeps the keys in the order written here; the default json type would
    // sort them by name.
    const nlohmann::ordered_json json = {
        {"path", file.Path},
        {"page_count", file.PageCount},
        {"page_size", file.PageSize},
        {"hw_major", file.HwMajor},
        {"hw_minor", file.HwMinor},
        {"hw_revision", file.HwRevision},
        {"hardware", HardwareLines(file.HwMajor, file.HwMinor, file.HwRevisions)},
        {"software", SoftwareLines(file.SwVersions)},
    };
    // A path need not be valid UTF-8; replace what JSON cannot carry rather than fail.
    std::cout << json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
}

int RunInfo(const TInfoArgs& args)
{
    try {
        const TUpdateFile file = ReadUpdateFile(args.Path);
        if (args.Json)
            PrintJson(file);
        else
            PrintText(file);
        return kExitOk;
    } catch (const EBadFormat& e) {
        std::cerr << e.Message() << "\n" << args.Path << ": " << e.Detail() << "\n";
    } catch (const EError& e) {
        std::cerr << e.Message() << "\n";
    }
    // Both handlers fall through to here, so a malformed file and other EError failures share one
    // exit code.
    return kExitBadInput;
}

}  // namespace

void AddInfoCommand(CLI::App& app, TCommandRun& run)
{
    // Shared ownership: CLI11 writes into these fields while parsing, after this function has
    // returned, and the stored job reads them later still.
    auto args = std::make_shared<TInfoArgs>();
    CLI::App* info = app.add_subcommand("info", "Show an update file: pages, hardware version, compatibility lists");
    info->add_flag("--json", args->Json, "Print one JSON object instead of text");
    info->add_option("FILE", args->Path, "The update file")->required();
    info->callback([&run, args] { run = [args] { return RunInfo(*args); }; });
}
