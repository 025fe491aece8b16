/*
 * Opens the named stores, hands each record to them in the order given, and collects failures and
 * notes as text for the caller to show. CheckRecordStores runs without a writer, so stores can be
 * tried before one is built.
 */
#include "cli/RecordWriter.h"

#include "platform/Error.h"
#include "platform/HostName.h"
#include "platform/WholeFile.h"

namespace {

// A record line is a few hundred bytes; a file with less room than this is full.
constexpr std::uint64_t kRecordRoom = 4096;

}  // namespace

TRecordWriter::TRecordWriter(const std::vector<std::string>& names)
{
    for (const std::string& name : names)
        FStores.emplace_back(name, OpenStore(name, TStoreUse::Record));
}

std::vector<std::string> TRecordWriter::Write(const TRecord& record)
{
    std::vector<std::string> failed;
    for (auto& [name, store] : FStores) {
        // Caught per store, so an EError from one doesn't keep the record from those after it.
        try {
            store->Add(record);
        } catch (const EError& e) {
            failed.push_back(e.Message());
        }
    }
    return failed;
}

std::vector<std::string> TRecordWriter::Notes()
{
    std::vector<std::string> notes;
    for (auto& [name, store] : FStores)
        for (std::string& note : store->Notes())
            notes.push_back(std::move(note));
    return notes;
}

std::vector<std::string> TRecordWriter::Close()
{
    std::vector<std::string> notes;
    for (auto& [name, store] : FStores) {
        // Notes are taken first, because the reset destroys the store.
        for (std::string& note : store->Notes())
            notes.push_back(std::move(note));
        // A store that delivers in the background finishes what it can now, or leaves it kept.
        store.reset();
    }
    // The reset left null pointers; without them, Empty() is true and a later Write or Notes loops
    // over nothing.
    FStores.clear();
    return notes;
}

void CheckRecordStores(const std::vector<std::string>& names, bool serversChecked)
{
    for (const std::string& name : names) {
        const TStoreKind kind = StoreKindOf(name);
        if (kind == TStoreKind::JsonLines) {
            RequireRoom(name, kRecordRoom, FreeSpaceAt(name));
            AppendToFile(name, "");
        } else if (kind != TStoreKind::Postgres || !serversChecked) {
            // The opened store is dropped at once; only an exception matters here.
            OpenStore(name, TStoreUse::Check);
        }
    }
}

std::string StationName(const std::string& given)
{
    return given.empty() ? HostName() : given;
}
