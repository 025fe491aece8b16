#include "cli/StationPage.h"

#include "cli/ExitCodes.h"
#include "cli/Schema.h"

#include "platform/Event.h"
#include "platform/Thread.h"
#include "records/JsonLinesStore.h"
#include "records/ReportTime.h"
#include "records/Store.h"
#include "platform/Sha256.h"
#include "platform/Utf8Path.h"
#include "platform/WholeFile.h"
#include "updatefile/UpdateFile.h"
#include "web/EventHub.h"
#include "web/Metrics.h"
#include "web/StationServer.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace {

using TClock = std::chrono::steady_clock;
using TWallClock = std::chrono::system_clock;

// At most ten updates a second of one port's progress, whatever the number of ports.
constexpr auto kPageTick = std::chrono::milliseconds(100);
// The state for a page's first paint and the metrics are built at most this often.
constexpr auto kStateTick = std::chrono::milliseconds(250);
constexpr std::size_t kRunsKept = 50;

const char* StateName(TPortState state)
{
    switch (state) {
    case TPortState::Starting:
        return "starting";
    case TPortState::NotStarted:
        return "not-started";
    case TPortState::SwitchOn:
        return "switch-on";
    case TPortState::NoPort:
        return "no-port";
    case TPortState::Updating:
        return "updating";
    case TPortState::Done:
        return "done";
    case TPortState::Failed:
        return "failed";
    case TPortState::NextSwitchOn:
        return "next-switch-on";
    case TPortState::AdapterAway:
        return "adapter-away";
    case TPortState::Gone:
        return "gone";
    case TPortState::Stopped:
        return "stopped";
    }
    return "starting";
}

std::string Text(const TJson& value)
{
    return JsonLine(value);
}

// Today's runs (UTC) in a store of --record (its first database, else its first file), asked on a
// thread of its own so that a busy store never holds up the station's loop; each answer wakes the
// main thread. A file is read on from where the last count ended, and from its start each new day.
// Threading contract: constructed, asked and destroyed on the main thread; the store lives on its own.
class TTodayCounts {
public:
    using TCounts = std::pair<std::int64_t, std::int64_t>;  // {done, failed}

    explicit TTodayCounts(std::string store)
        : FStore(std::move(store)), FFile(StoreKindOf(FStore) == TStoreKind::JsonLines), FThread([this] { Run(); })
    {
    }
    ~TTodayCounts()
    {
        {
            std::lock_guard lock(FLock);
            FEnding = true;
        }
        FChanged.notify_all();
        FThread.join();
    }
    void Ask()
    {
        {
            std::lock_guard lock(FLock);
            FAsked = true;
        }
        FChanged.notify_all();
    }
    // The latest answer not yet taken.
    std::optional<TCounts> Take()
    {
        std::lock_guard lock(FLock);
        return std::exchange(FAnswer, std::nullopt);
    }

private:
    void Run()
    {
        std::unique_ptr<TRecordStore> store;
        for (;;) {
            {
                std::unique_lock lock(FLock);
                FChanged.wait(lock, [&] { return FAsked || FEnding; });
                if (FEnding)
                    return;
                FAsked = false;
            }
            TCounts counts{0, 0};
            try {
                const auto now = TWallClock::now();
                const std::string since = ReportBound(IsoTime(now).substr(0, 10), now, false);
                if (FFile) {
                    counts = CountFileOn(since);
                } else {
                    if (!store)
                        store = OpenStore(FStore, TStoreUse::Read);
                    TReportQuery query;
                    query.Since = since;
                    for (const TReportGroup& group : store->Report(query, [](const std::string&) {})) {
                        counts.first += group.Done;
                        counts.second += group.Runs - group.Done;
                    }
                }
            } catch (const std::exception&) {
                store.reset();  // the store is away; the header keeps its last figures
                continue;
            }
            {
                std::lock_guard lock(FLock);
                FAnswer = counts;
            }
            InterruptCheckSynchronize();
        }
    }

    TCounts CountFileOn(const std::string& since)
    {
        if (since != FSince) {
            FSince = since;
            FOffset = 0;
            FFileCounts = {0, 0};
        }
        FOffset = ReadJsonLinesFrom(
            FStore, FOffset,
            [&](const TRecord& record) {
                if (record.Start >= FSince)
                    ++(record.Outcome == "done" ? FFileCounts.first : FFileCounts.second);
            },
            [](const std::string&) {});
        return FFileCounts;
    }

    const std::string FStore;
    const bool FFile;
    std::string FSince;  // the file's counts: the thread's own
    std::uint64_t FOffset = 0;
    TCounts FFileCounts{0, 0};
    std::mutex FLock;
    std::condition_variable FChanged;
    bool FAsked = true;
    bool FEnding = false;
    std::optional<TCounts> FAnswer;
    std::thread FThread;  // last: starts once the rest is there
};

// What the page keeps of a port beside what the parent keeps.
struct TTile {
    const TChildPort* Port = nullptr;
    bool Dirty = true;
    std::optional<TFlashEvent> PendingProgress;  // the latest progress event not yet passed on
    TClock::time_point LastProgress{};
    TClock::time_point LastSnapshot{};
    // The last run with an instrument failed: the tile stays, greyed once unplugged, until the
    // next instrument on the socket.
    bool Failure = false;
    std::optional<TClock::time_point> InstrumentAt;  // the run's instrument spoke
    std::string ResultTime;                         // when the last run ended
    bool RecordDue = false;                         // a run ended; its record is being written
};

class TStationPageImpl final : public TStationPage {
public:
    TStationPageImpl(const TFlashOptions& options, const std::string& path, const std::deque<TChildPort>& ports)
        : FPorts(ports)
    {
        const TBytes bytes = ReadWholeFile(path);
        FFile = TJson{{"name", Utf8Text(Utf8Path(path).filename())},
                      {"sha256", Sha256Hex(bytes.data(), bytes.size())},
                      {"pages", ReadUpdateFile(path).PageCount}};
        const std::string token = options.ServeTokenFile.empty() ? "" : ReadServeToken(options.ServeTokenFile);
        FServer = std::make_unique<TStationServer>(ParseServeAddress(options.Serve), token, FHub);
        // A database answers a count at once; a file only once read through.
        const auto database = std::find_if(options.Records.begin(), options.Records.end(), [](const std::string& store) {
            return StoreKindOf(store) != TStoreKind::JsonLines;
        });
        if (database != options.Records.end())
            FToday = std::make_unique<TTodayCounts>(*database);
        else if (!options.Records.empty())
            FToday = std::make_unique<TTodayCounts>(options.Records.front());
        Rebuild();
    }

    // What the ticks still held back goes out first: the server gives its streams a moment for it.
    ~TStationPageImpl() override
    {
        for (auto& [name, tile] : FTiles) {
            if (tile.PendingProgress)
                FHub.Publish("run", Text(EventToJson(*tile.PendingProgress)), false);
            if (tile.Dirty)
                FHub.Publish("port", Text(Snapshot(tile)), false);
        }
        FServer.reset();
        FToday.reset();
    }

    int Port() const override { return FServer->Port(); }

    void OnEvent(const TChildPort& port, const TFlashEvent& event) override
    {
        TTile& tile = TileOf(port);
        AskTodayAfterRecord(tile);
        const auto now = TClock::now();
        if (std::holds_alternative<TProgressEvent>(event.Body)) {
            tile.PendingProgress = event;
            tile.Dirty = true;
            return;
        }
        // Whatever came first goes first.
        if (tile.PendingProgress) {
            FHub.Publish("run", Text(EventToJson(*tile.PendingProgress)));
            tile.PendingProgress.reset();
            tile.LastProgress = now;
        }
        if (std::holds_alternative<TInstrumentEvent>(event.Body)) {
            tile.Failure = false;
            tile.InstrumentAt = now;
        }
        FHub.Publish("run", Text(EventToJson(event)));
        if (const auto* end = std::get_if<TEndEvent>(&event.Body))
            Ended(tile, event, *end, now);
        tile.Dirty = true;
        tile.LastSnapshot = {};  // a step other than progress shows at once
        FChanged = true;
    }

    void OnPortChanged(const TChildPort& port) override
    {
        TTile& tile = TileOf(port);
        AskTodayAfterRecord(tile);
        tile.Dirty = true;
        tile.LastSnapshot = {};
        FChanged = true;
    }

    int Flush() override
    {
        const auto now = TClock::now();
        bool published = false;
        if (FToday)
            if (const auto today = FToday->Take()) {
                FTodayCounts = TJson{{"done", today->first}, {"failed", today->second}};
                FHub.Publish("totals", Text(Totals()));
                FChanged = true;
            }
        auto next = TClock::time_point::max();
        for (auto& [name, tile] : FTiles) {
            // A tile's progress and its snapshot go out in the same tick, so the page draws a page
            // count when its event arrives.
            const bool progressDue = tile.PendingProgress && now - tile.LastProgress >= kPageTick;
            if (progressDue) {
                FHub.Publish("run", Text(EventToJson(*tile.PendingProgress)), false);
                published = true;
                tile.PendingProgress.reset();
                tile.LastProgress = now;
            } else if (tile.PendingProgress) {
                next = std::min(next, tile.LastProgress + kPageTick);
            }
            if (tile.Dirty) {
                if (progressDue || (!tile.PendingProgress && now - tile.LastSnapshot >= kPageTick)) {
                    FHub.Publish("port", Text(Snapshot(tile)), false);
                    published = true;
                    tile.Dirty = false;
                    tile.LastSnapshot = now;
                    FChanged = true;
                } else if (!tile.PendingProgress) {
                    next = std::min(next, tile.LastSnapshot + kPageTick);
                }
            }
        }
        if (published)
            FHub.Wake();
        if (FChanged) {
            if (now - FLastState >= kStateTick)
                Rebuild();
            else
                next = std::min(next, FLastState + kStateTick);
        }
        if (next == TClock::time_point::max())
            return kInfinite;
        return static_cast<int>(
            std::max<long long>(1, std::chrono::ceil<std::chrono::milliseconds>(next - now).count()));
    }

private:
    TTile& TileOf(const TChildPort& port)
    {
        TTile& tile = FTiles[port.Port];
        tile.Port = &port;
        return tile;
    }

    static std::string LocationOf(const TChildPort& port)
    {
        return port.Identity.Location.empty() ? port.Port : port.Identity.Location;
    }

    void Ended(TTile& tile, const TFlashEvent& event, const TEndEvent& end, TClock::time_point now)
    {
        const TChildPort& port = *tile.Port;
        tile.ResultTime = event.Time;
        tile.Failure = end.ExitCode != kExitOk && port.Instrument.has_value();
        const double seconds =
            tile.InstrumentAt ? std::chrono::duration<double>(now - *tile.InstrumentAt).count() : -1;
        tile.InstrumentAt.reset();
        FMetrics.RunEnded(OutcomeName(end.Outcome), LocationOf(port), seconds, port.BytesSent);
        TJson row{{"run_id", event.RunId.empty() ? event.Port + "@" + event.Time : event.RunId},
                  {"time", event.Time},
                  {"port", port.Port},
                  {"location", port.Identity.Location},
                  {"serial", port.Identity.Serial},
                  {"outcome", OutcomeName(end.Outcome)},
                  {"exit_code", end.ExitCode},
                  {"message", end.Message}};
        FHub.Publish("row", Text(row));
        FRuns.insert(FRuns.begin(), std::move(row));
        if (FRuns.size() > kRunsKept)
            FRuns.pop_back();
        FHub.Publish("totals", Text(Totals()));
        // The run's process writes its record after its end: today's count is asked at its next step.
        tile.RecordDue = true;
    }

    void AskTodayAfterRecord(TTile& tile)
    {
        if (tile.RecordDue && FToday)
            FToday->Ask();
        tile.RecordDue = false;
    }

    TJson Totals() const
    {
        int done = 0;
        int failed = 0;
        for (const TChildPort& each : FPorts) {
            done += each.Done;
            failed += each.Failed;
        }
        TJson totals{{"done", done}, {"failed", failed}};
        if (!FTodayCounts.is_null())
            totals["today"] = FTodayCounts;
        return totals;
    }

    TJson Snapshot(const TTile& tile) const
    {
        const TChildPort& port = *tile.Port;
        const TPortIdentity& id = port.Identity;
        const bool updating = port.State == TPortState::Updating;
        const double rate = updating && port.Elapsed > 0 ? static_cast<double>(port.BytesSent) / port.Elapsed : 0;
        const double eta = updating && port.Page > 0 && port.Pages > port.Page
                               ? port.Elapsed * (port.Pages - port.Page) / port.Page
                               : -1;
        return TJson{{"port", port.Port},
                     {"shown", port.Present || tile.Failure},
                     {"present", port.Present},
                     {"state", StateName(port.State)},
                     {"identity",
                      {{"vendor_id", id.VendorId},
                       {"product_id", id.ProductId},
                       {"manufacturer", id.Manufacturer},
                       {"product", id.Product},
                       {"serial", id.Serial},
                       {"location", id.Location}}},
                     {"page", port.Page},
                     {"pages", port.Pages},
                     {"bytes_sent", port.BytesSent},
                     {"elapsed", port.Elapsed},
                     {"rate", rate},
                     {"eta", eta},
                     {"hardware", port.Instrument ? port.Instrument->Hardware : ""},
                     {"software", port.Instrument ? port.Instrument->Software : ""},
                     {"result", port.Result},
                     {"message", port.Message},
                     {"result_time", tile.ResultTime},
                     {"done", port.Done},
                     {"failed", port.Failed},
                     {"run_id", port.RunId}};
    }

    // The state a page loads first, consistent with the id it resumes the stream after.
    void Rebuild()
    {
        TJson ports = TJson::array();
        int inProgress = 0;
        int sockets = 0;
        for (const TChildPort& port : FPorts) {
            inProgress += port.State == TPortState::Updating ? 1 : 0;
            sockets += port.Present ? 1 : 0;
            ports.push_back(Snapshot(TileOf(port)));
        }
        FMetrics.SetGauges(inProgress, sockets);
        const TJson state{{"last_id", FHub.IdText(FHub.LastId())},
                          {"file", FFile},
                          {"ports", std::move(ports)},
                          {"totals", Totals()},
                          {"runs", FRuns}};
        FHub.SetState(Text(state), FMetrics.Text());
        FLastState = TClock::now();
        FChanged = false;
    }

    const std::deque<TChildPort>& FPorts;
    TJson FFile;
    TEventHub FHub;
    TStationMetrics FMetrics;
    std::map<std::string, TTile> FTiles;
    std::vector<TJson> FRuns;  // newest first
    bool FChanged = true;
    TClock::time_point FLastState{};
    TJson FTodayCounts;  // null until the store has answered
    std::unique_ptr<TTodayCounts> FToday;
    std::unique_ptr<TStationServer> FServer;  // last: goes first, before what it reads
};

}  // namespace

std::unique_ptr<TStationPage> OpenStationPage(const TFlashOptions& options, const std::string& path,
                                              const std::deque<TChildPort>& ports)
{
    if (options.Serve.empty())
        return nullptr;
    return std::make_unique<TStationPageImpl>(options, path, ports);
}
