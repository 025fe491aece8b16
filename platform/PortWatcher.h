#pragma once

#include "platform/PortRegistry.h"

#include <memory>
#include <string>
#include <vector>

class TEvent;

// A serial port that came or went, with what the system knew of it when it came.
struct TPortChange {
    enum class TKind { Appeared, Disappeared };
    TKind Kind = TKind::Appeared;
    TPortEntry Port;
};

// Where to watch. POSIX: the device folder and the sysfs tree that gives identities
// (empty: /dev and /sys). Windows: the system's list; both are ignored.
struct TPortWatchPlace {
    std::string DevDir;
    std::string SysfsRoot;
};

// Follows the system's serial ports as they come and go, without polling. POSIX: the
// device folder through inotify; an entry counts as a port when it is named like a USB
// serial device (ttyUSB<n>, ttyACM<n>, a link to a pty as well) or sysfs lists it.
// Windows: change notifications of the registry's list of serial ports.
// Threading contract: one thread constructs it and calls Ports and Wait; the stop event
// given to Wait may be set from any thread, or from a signal handler on POSIX.
class TPortWatcher {
public:
    // Raises EError naming the folder or key and the system's reason ("/dev: Permission denied").
    explicit TPortWatcher(const TPortWatchPlace& place);
    ~TPortWatcher();
    TPortWatcher(const TPortWatcher&) = delete;
    TPortWatcher& operator=(const TPortWatcher&) = delete;

    // What is watched: the device folder, or the registry key.
    std::string Place() const;
    // The ports there now, as far as Wait has seen, in name order.
    std::vector<TPortEntry> Ports() const;
    // Blocks until ports come or go, then returns the changes in the order they happened;
    // empty once `stop` is set. Raises EError when the watched folder or key goes away.
    std::vector<TPortChange> Wait(const TEvent& stop);

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};
