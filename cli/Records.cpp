#include "cli/Commands.h"

#include "platform/Console.h"
#include "platform/Error.h"
#include "records/Store.h"

#include <condition_variable>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

struct TCopyArgs {
    std::string Source;
    std::string Destination;
};

// Records are committed to a database this many at a time: a copy that is stopped keeps what
// it committed, and a second copy adds only what is missing.
constexpr std::int64_t kBatch = 10000;

// Records handed from the thread that reads the source to the one that writes the destination,
// a batch at a time; at most a few batches wait, so memory stays small whatever the source's size.
class TRecordQueue {
public:
    // Waits while the queue is full; false when the writer has given up.
    bool Push(std::vector<TRecord> batch)
    {
        std::unique_lock lock(FMutex);
        FRoom.wait(lock, [this] { return FBatches.size() < kWaiting || FClosed; });
        if (FClosed)
            return false;
        FBatches.push_back(std::move(batch));
        FReady.notify_one();
        return true;
    }
    // The next batch; nothing once the reader has finished and everything was taken.
    std::optional<std::vector<TRecord>> Pop()
    {
        std::unique_lock lock(FMutex);
        FReady.wait(lock, [this] { return !FBatches.empty() || FFinished; });
        if (FBatches.empty())
            return std::nullopt;
        std::vector<TRecord> batch = std::move(FBatches.front());
        FBatches.pop_front();
        FRoom.notify_one();
        return batch;
    }
    void Finish()
    {
        std::lock_guard lock(FMutex);
        FFinished = true;
        FReady.notify_all();
    }
    void Close()
    {
        std::lock_guard lock(FMutex);
        FClosed = true;
        FRoom.notify_all();
    }

private:
    static constexpr std::size_t kWaiting = 8;
    std::mutex FMutex;
    std::condition_variable FReady;
    std::condition_variable FRoom;
    std::deque<std::vector<TRecord>> FBatches;
    bool FFinished = false;
    bool FClosed = false;
};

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

        // The source is read (and its lines parsed) on a thread of its own while the records
        // before go into the destination.
        TRecordQueue queue;
        std::optional<EError> readFailed;
        std::thread reader([&] {
            try {
                std::vector<TRecord> batch;
                source->ForEach(
                    [&](const TRecord& record) {
                        batch.push_back(record);
                        if (batch.size() == 1000) {
                            if (!queue.Push(std::move(batch)))
                                throw EError(args.Source + ": the copy was given up");
                            batch.clear();
                        }
                    },
                    [&](const std::string& text) { std::cerr << "upk records copy: skipped " << text << std::endl; });
                if (!batch.empty())
                    queue.Push(std::move(batch));
            } catch (const EError& e) {
                readFailed = e;
            }
            queue.Finish();
        });
        try {
            destination->BeginBatch();
            while (const std::optional<std::vector<TRecord>> batch = queue.Pop()) {
                const std::int64_t count = static_cast<std::int64_t>(batch->size());
                const std::int64_t now = destination->AddAll(*batch);
                added += now;
                skipped += count - now;
                const bool batchFull = (seen + count) / kBatch > seen / kBatch;
                seen += count;
                if (batchFull) {
                    destination->EndBatch();
                    progress(false);
                    destination->BeginBatch();
                }
            }
            destination->EndBatch();
        } catch (...) {
            queue.Close();
            reader.join();
            throw;
        }
        reader.join();
        if (readFailed)
            throw *readFailed;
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
    copy->add_option("SOURCE", args->Source,
                     "A file of JSON lines, an SQLite database or a PostgreSQL server (postgresql://...)")
        ->required();
    copy->add_option("DEST", args->Destination,
                     "A file of JSON lines, an SQLite database (created when missing) or a PostgreSQL server")
        ->required();
    copy->footer("Exit codes: 0 copied, 2 bad arguments or a store that cannot be read or written.");
    copy->callback([&run, args] { run = [args] { return RunCopy(*args); }; });
}
