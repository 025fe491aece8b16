#include "cli/Commands.h"

#include "platform/Console.h"
#include "platform/Error.h"
#include "records/Store.h"

#include <iostream>
#include <memory>

namespace {

struct TCopyArgs {
    std::string Source;
    std::string Destination;
};

// Records are committed to a database this many at a time: a copy that is stopped keeps what
// it committed, and a second copy adds only what is missing.
constexpr std::int64_t kBatch = 10000;

int RunCopy(const TCopyArgs& args)
{
    try {
        if (args.Source == args.Destination)
            throw EError(args.Source + ": the source and the destination are one store");
        const std::unique_ptr<TRecordStore> source = OpenStore(args.Source, TStoreUse::Read);
        const std::unique_ptr<TRecordStore> destination = OpenStore(args.Destination, TStoreUse::Copy);
        const bool bar = IsTerminal(TStdStream::Error);
        const std::int64_t total = bar ? source->CountHint() : -1;
        std::int64_t seen = 0;
        std::int64_t added = 0;
        std::int64_t skipped = 0;
        const auto progress = [&](bool last) {
            if (!bar)
                return;
            std::cerr << "\rcopied " << seen;
            if (total > 0)
                std::cerr << " of " << total << " (" << seen * 100 / total << "%)";
            std::cerr << (last ? "\n" : "") << std::flush;
        };
        destination->BeginBatch();
        source->ForEach(
            [&](const TRecord& record) {
                (destination->Add(record) ? added : skipped) += 1;
                if (++seen % kBatch == 0) {
                    destination->EndBatch();
                    progress(false);
                    destination->BeginBatch();
                }
            },
            [&](const std::string& text) {
                if (bar)
                    std::cerr << "\n";
                std::cerr << "upk records copy: skipped " << text << std::endl;
            });
        destination->EndBatch();
        progress(true);
        std::cout << "copied " << added << " records into " << args.Destination;
        if (skipped > 0)
            std::cout << "; " << skipped << " were there already";
        std::cout << std::endl;
        return kExitOk;
    } catch (const EError& e) {
        std::cerr << "upk records copy: " << e.Message() << std::endl;
        return kExitBadInput;
    }
}

}  // namespace

void AddRecordsCommand(CLI::App& app, TCommandRun& run)
{
    CLI::App* records = app.add_subcommand("records", "Move recorded runs between stores");
    records->require_subcommand(1);
    auto args = std::make_shared<TCopyArgs>();
    CLI::App* copy = records->add_subcommand(
        "copy", "Copy the records of SOURCE into DEST, each run once: a run already in DEST is left as it is");
    copy->add_option("SOURCE", args->Source, "A file of JSON lines or an SQLite database")->required();
    copy->add_option("DEST", args->Destination, "A file of JSON lines or an SQLite database (created when missing)")
        ->required();
    copy->footer("Exit codes: 0 copied, 2 bad arguments or a store that cannot be read or written.");
    copy->callback([&run, args] { run = [args] { return RunCopy(*args); }; });
}
