#include "cli/StationWatch.h"

#include "cli/PortChildren.h"
#include "cli/PortTable.h"
#include "cli/PortsOutput.h"
#include "cli/PortsScreen.h"

#include "platform/Error.h"
#include "platform/PortRegistry.h"

#include <algorithm>
#include <iostream>
#include <iterator>

TWatchReader::TWatchReader(TPortWatchPlace place, std::function<void(const std::string&)> onStarted,
                           std::function<void(const std::vector<TPortChange>&)> onChanges,
                           std::function<void(const std::string&)> onFailed)
    : TThread(true), FPlace(std::move(place)), FOnStarted(std::move(onStarted)), FOnChanges(std::move(onChanges)),
      FOnFailed(std::move(onFailed))
{
    // The thread is created suspended and let go only here, once the callbacks Execute uses are in
    // place.
    Resume();
}

TWatchReader::~TWatchReader()
{
    // Ends the wait in Execute, which then gets an empty batch and returns; the thread must be
    // over before the members it uses are destroyed.
    FStop.Set();
    TerminateAndWait();
}

void TWatchReader::Execute()
{
    try {
        TPortWatcher watcher(FPlace);
        std::vector<TPortChange> present;
        for (const TPortEntry& port : watcher.Ports())
            present.push_back({TPortChange::TKind::Appeared, port});
        const std::string place = watcher.Place();
        // The lambda borrows this thread's locals, so it relies on Synchronize returning only
        // after the main thread has run it.
        Synchronize([&] {
            FOnStarted(place);
            FOnChanges(present);
        });
        for (;;) {
            const std::vector<TPortChange> changes = watcher.Wait(FStop);
            if (changes.empty())
                return;
            Synchronize([&] { FOnChanges(changes); });
        }
    } catch (const EError& e) {
        const std::string why = e.Message();
        Synchronize([&] { FOnFailed(why); });
    }
}

TStationWatch::TStationWatch(const TFlashOptions& options, TPortChildren& children, TPortsScreen& screen)
    : FOptions(options), FChildren(children), FScreen(screen)
{
    for (const std::string& text : options.Match)
        if (std::optional<TPortSelector> selector = ParsePortSelector(text))
            FSelectors.push_back(std::move(*selector));
    FReader = std::make_unique<TWatchReader>(
        TPortWatchPlace{options.DevDir, options.SysfsRoot}, [this](const std::string& place) { OnWatching(place); },
        [this](const std::vector<TPortChange>& changes) { OnChanges(changes); },
        [this](const std::string& why) { OnFailed(why); });
}

int TStationWatch::StopOverdue()
{
    int wait = kInfinite;
    for (TChildPort& port : FChildren.Ports()) {
        if (!port.GoneDeadline)
            continue;
        // Rounded up: 0.4 ms left counts as 1, so the caller does not wake just short of the
        // deadline.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*port.GoneDeadline - TChildPort::TClock::now()).count();
        if (left <= 0) {
            port.GoneDeadline.reset();
            FChildren.Stop(port);
        } else {
            // kInfinite is a marker here, not a number to compare: the first deadline replaces it,
            // then the nearest wins, so 1200 and 300 ms give 300.
            wait = wait == kInfinite ? static_cast<int>(left) : std::min(wait, static_cast<int>(left));
        }
    }
    return wait;
}

bool TStationWatch::Matches(const TPortEntry& entry) const
{
    // Without selectors a USB serial name or a USB identity is enough; with them only the identity
    // counts, and one match will do.
    if (FSelectors.empty())
        return UsbSerialName(entry.Name) || entry.Identity.Usb();
    return std::any_of(FSelectors.begin(), FSelectors.end(),
                       [&](const TPortSelector& selector) { return selector.Matches(entry.Identity); });
}

void TStationWatch::OnWatching(const std::string& place)
{
    if (FOptions.Json)
        std::cout << JsonText(WatchEventJson("watching", nullptr, place)) << std::endl;
    else
        FScreen.Print("Watching " + TerminalText(place) + " for ports ...");
}

// Ports that came and went, in order: a matching port that appears starts a series; one that
// goes ends its series, a run under way first ending as its line hangs up.
void TStationWatch::OnChanges(const std::vector<TPortChange>& changes)
{
    std::deque<TChildPort>& ports = FChildren.Ports();
    for (const TPortChange& change : changes) {
        const TPortEntry& entry = change.Port;
        if (!Matches(entry))
            continue;
        auto found = std::find_if(ports.begin(), ports.end(),
                                  [&](const TChildPort& port) { return port.Port == entry.Port; });
        const bool appeared = change.Kind == TPortChange::TKind::Appeared;
        if (appeared && FChildren.Stopping())
            continue;
        if (found == ports.end()) {
            if (!appeared)
                continue;
            FChildren.Add(entry.Port);
            found = std::prev(ports.end());
        }
        TChildPort& port = *found;
        Watched(appeared ? "appeared" : "disappeared", entry);
        FScreen.Changed();
        if (appeared) {
            port.Identity = entry.Identity;
            port.Present = true;
            if (port.Live)
                port.Restart = true;
            else
                FChildren.Start(static_cast<std::size_t>(found - ports.begin()));
            FChildren.PortChanged(port);
            continue;
        }
        port.Present = false;
        port.Restart = false;
        if (!port.Live)
            port.State = TPortState::Gone;
        else if (port.Instrument && port.AwaitingEnd)
            port.GoneDeadline = TChildPort::TClock::now() + kHangUpGrace;
        else
            FChildren.Stop(port);
        FChildren.PortChanged(port);
    }
}

void TStationWatch::OnFailed(const std::string& why)
{
    std::cerr << "upk flash: " << TerminalText(why) << std::endl;
    FFailed = true;
    FChildren.StopAll();
}

// A port that came or went, as `upk ports --watch` tells it.
void TStationWatch::Watched(const char* event, const TPortEntry& entry)
{
    // In text mode on a terminal nothing is printed here; OnChanges tells the screen of the change
    // itself.
    if (FOptions.Json) {
        std::cout << JsonText(WatchEventJson(event, &entry)) << std::endl;
    } else if (!FScreen.OnTerminal()) {
        const std::string identity = IdentityText(entry.Identity);
        std::cout << TerminalText(entry.Port) << ": " << event
                  << (identity.empty() ? "" : " (" + TerminalText(identity) + ")") << std::endl;
    }
}
