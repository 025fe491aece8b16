#pragma once

#include "cli/FlashOptions.h"

#include "platform/Event.h"
#include "platform/PortSelector.h"
#include "platform/PortWatcher.h"
#include "platform/Thread.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class TPortChildren;
class TPortsScreen;

// How long a port gone mid-run is given to end that run as a hung-up line before it is stopped.
constexpr auto kHangUpGrace = std::chrono::seconds(3);

// Follows the device folder on a thread of its own (the watcher lives there) and hands the main
// thread the folder watched, then the ports present as appeared, then each batch of changes as
// it comes; a watcher that fails hands over the reason and ends.
// Threading contract: constructed and destroyed on the main thread, whose steps it runs on.
class TWatchReader : public TThread {
public:
    TWatchReader(TPortWatchPlace place, std::function<void(const std::string&)> onStarted,
                 std::function<void(const std::vector<TPortChange>&)> onChanges,
                 std::function<void(const std::string&)> onFailed);
    ~TWatchReader() override;

protected:
    void Execute() override;

private:
    TPortWatchPlace FPlace;
    TEvent FStop;
    std::function<void(const std::string&)> FOnStarted;
    std::function<void(const std::vector<TPortChange>&)> FOnChanges;
    std::function<void(const std::string&)> FOnFailed;
};

// A station's watch (`upk flash --watch`): a matching port that is there or appears gets a series
// of runs, one that goes has its series ended, a run under way first given kHangUpGrace to end as
// its line hangs up. Watching starts on construction and ends on destruction.
// Threading contract: main thread only; the watcher's thread reaches it through Synchronize.
class TStationWatch {
public:
    TStationWatch(const TFlashOptions& options, TPortChildren& children, TPortsScreen& screen);

    // Stops every port gone mid-run whose grace is over. Returns the milliseconds until the next
    // such deadline, or kInfinite.
    int StopOverdue();
    // The watcher failed: the station stopped for it.
    bool Failed() const { return FFailed; }

private:
    bool Matches(const TPortEntry& entry) const;
    void OnWatching(const std::string& place);
    void OnChanges(const std::vector<TPortChange>& changes);
    void OnFailed(const std::string& why);
    void Watched(const char* event, const TPortEntry& entry);

    const TFlashOptions& FOptions;
    TPortChildren& FChildren;
    TPortsScreen& FScreen;
    std::vector<TPortSelector> FSelectors;
    bool FFailed = false;
    std::unique_ptr<TWatchReader> FReader;  // last: goes first
};
