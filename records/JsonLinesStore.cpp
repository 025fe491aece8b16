#include "records/JsonLinesStore.h"

#include "platform/Error.h"
#include "platform/WholeFile.h"

#include <filesystem>
#include <unordered_set>

#include "platform/Utf8Path.h"

namespace {

class TJsonLinesStore : public TRecordStore {
public:
    TJsonLinesStore(std::string path, TStoreUse use) : FPath(std::move(path)), FUse(use)
    {
        if (use == TStoreUse::Read) {
            // Opened without waiting and judged: a FIFO or a device is no file of records.
            TFileReader check(FPath, TFileKind::Regular);
            return;
        }
        AppendToFile(FPath, "");
        if (use == TStoreUse::Copy)
            ReadJsonLines(
                FPath, [this](const TRecord& record) { FIds.insert(record.RunId); }, [](const std::string&) {});
    }

    bool Add(const TRecord& record) override
    {
        if (FUse == TStoreUse::Copy && !FIds.insert(record.RunId).second)
            return false;
        AppendToFile(FPath, JsonLine(RecordToJson(record)) + "\n");
        return true;
    }

    void ForEach(const std::function<void(const TRecord&)>& each, const TBadLine& bad) override
    {
        ReadJsonLines(FPath, each, bad);
    }

    TReport Report(const TReportQuery& query, const TBadLine& bad) override
    {
        TReportBuilder builder(query);
        ReadJsonLines(FPath, [&](const TRecord& record) { builder.Add(record); }, bad);
        return builder.Finish();
    }

    std::vector<std::int64_t> ElapsedCounts(const TReportQuery& query, double binSeconds, int bins,
                                            const TBadLine& bad) override
    {
        std::vector<std::int64_t> counts(static_cast<std::size_t>(bins));
        ReadJsonLines(
            FPath,
            [&](const TRecord& record) {
                if (Selected(query, record))
                    ++counts[static_cast<std::size_t>(ElapsedBin(record.Elapsed, binSeconds, bins))];
            },
            bad);
        return counts;
    }

private:
    std::string FPath;
    TStoreUse FUse;
    std::unordered_set<std::string> FIds;
};

}  // namespace

std::unique_ptr<TRecordStore> OpenJsonLinesStore(const std::string& path, TStoreUse use)
{
    return std::make_unique<TJsonLinesStore>(path, use);
}

namespace {

// `whole`: the file is read to its end, its last line with or without an end, and one without any
// record at all is refused. Otherwise from `offset` to the end of its last whole line.
std::uint64_t ReadLines(const std::string& path, std::uint64_t offset, bool whole,
                        const std::function<void(const TRecord&)>& each, const TBadLine& bad)
{
    TFileReader reader(path, TFileKind::Regular);
    if (offset > 0)
        reader.SeekTo(offset);
    TBytes buffer;
    std::size_t from = 0;
    std::int64_t number = 0;
    std::int64_t records = 0;
    std::int64_t lines = 0;
    std::string firstError;
    const auto line = [&](const char* begin, const char* end) {
        ++number;
        if (end > begin && end[-1] == '\r')
            --end;
        if (begin == end)
            return;
        ++lines;
        const std::string_view text(begin, static_cast<std::size_t>(end - begin));
        std::string reason;
        const TJson json = TJson::parse(text.begin(), text.end(), nullptr, false);
        if (json.is_discarded()) {
            reason = "not JSON";
        } else {
            try {
                each(RecordFromJson(json, text));
                ++records;
                return;
            } catch (const EError& e) {
                reason = e.Message();
            }
        }
        const std::string told = path + ":" + std::to_string(number) + ": " + reason;
        if (firstError.empty())
            firstError = told;
        bad(told);
    };
    // The buffer holds an unfinished line at its front (no line end in its first `from` bytes), then
    // what was read after it.
    for (;;) {
        const std::size_t got = reader.ReadInto(buffer, 1 << 20);
        const char* data = reinterpret_cast<const char*>(buffer.data());
        std::size_t start = 0;
        for (std::size_t i = from; i < buffer.size(); ++i) {
            if (data[i] == '\n') {
                line(data + start, data + i);
                start = i + 1;
            }
        }
        if (got == 0) {
            if (whole && start < buffer.size())
                line(data + start, data + buffer.size());
            offset += start;
            break;
        }
        offset += start;
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(start));
        from = buffer.size();
    }
    if (whole && lines > 0 && records == 0)
        throw EError(path + ": not a file of records (" + firstError.substr(path.size() + 1) + ")");
    return offset;
}

}  // namespace

void ReadJsonLines(const std::string& path, const std::function<void(const TRecord&)>& each, const TBadLine& bad)
{
    ReadLines(path, 0, true, each, bad);
}

std::uint64_t ReadJsonLinesFrom(const std::string& path, std::uint64_t offset,
                                const std::function<void(const TRecord&)>& each, const TBadLine& bad)
{
    return ReadLines(path, offset, false, each, bad);
}
