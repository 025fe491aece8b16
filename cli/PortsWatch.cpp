/*
 * Prints the ports present and then each change, until an interrupt or an error ends the loop. The
 * interrupt handler reaches the wait only through GStop, which points at an event on
 * RunPortsWatch's own stack while that function runs.
 */
#include "cli/PortsWatch.h"

#include "cli/ExitCodes.h"
#include "cli/PortTable.h"
#include "cli/PortsOutput.h"
#include "platform/Console.h"
#include "platform/Error.h"
#include "platform/Event.h"

#include <atomic>
#include <iostream>

namespace {

std::atomic<TEvent*> GStop{nullptr};

// Setting an event is one write to its descriptor (POSIX) or SetEvent (Windows): safe in a
// signal handler and in the console's control thread.
void OnInterrupt()
{
    if (TEvent* stop = GStop.load())
        stop->Set();
}

void Print(bool json, const char* event, const TPortEntry* port, const std::string& dir = {})
{
    if (json) {
        std::cout << JsonText(WatchEventJson(event, port, dir)) << std::endl;
    } else {
        std::cout << event << "\t" << (port ? PortLine(*port) : TerminalText(dir)) << std::endl;
    }
}

}  // namespace

int RunPortsWatch(const TPortWatchPlace& place, bool json)
{
    TEvent stop;
    // Set before the handler is installed, so the handler's first call already finds the event.
    GStop = &stop;
    SetInterruptHandler(OnInterrupt);
    // Declared after the event and so destroyed before it: the pointer is cleared on every way
    // out, return or exception, while the event still exists.
    struct TUnhook {
        ~TUnhook() { GStop = nullptr; }
    } unhook;
    try {
        TPortWatcher watcher(place);
        Print(json, "watching", nullptr, watcher.Place());
        for (const TPortEntry& port : watcher.Ports())
            Print(json, "present", &port);
        for (;;) {
            const std::vector<TPortChange> changes = watcher.Wait(stop);
            // An empty batch is taken as the stop, not as an error.
            if (changes.empty())
                return kExitOk;
            for (const TPortChange& change : changes)
                Print(json, change.Kind == TPortChange::TKind::Appeared ? "appeared" : "disappeared", &change.Port);
        }
    } catch (const EError& e) {
        std::cerr << "upk ports: " << e.Message() << std::endl;
        return kExitBadInput;
    }
}
