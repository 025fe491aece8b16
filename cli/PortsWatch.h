#pragma once

#include "platform/PortWatcher.h"

// `upk ports --watch`: a line (with `json`, a JSON object) for the folder watched, one for
// each port there, then one each time a port appears or disappears, until Ctrl-C (exit 0).
// Returns the exit code. Main thread only.
int RunPortsWatch(const TPortWatchPlace& place, bool json);
