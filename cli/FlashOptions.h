#pragma once

#include "platform/PortIdentity.h"

#include <string>
#include <vector>

// What `upk flash` was asked to do.
struct TFlashOptions {
    std::vector<std::string> Ports;  // one: a run in this process; several: one child process each
    std::string File;
    bool Yes = false;
    bool SkipHwCheck = false;
    bool SkipSwCheck = false;
    bool Quiet = false;
    bool LowLatency = false;
    bool Json = false;    // one JSON object per line on standard output instead of the human lines
    bool Repeat = false;  // one instrument after another on the same port
    int Count = 0;        // with Repeat: stop after this many runs; 0: until interrupted
    double Timeout = 30;
    double OpenTimeout = 10;
    std::string TimeoutText;      // Timeout as given, for the per-port children; empty: not given
    std::string OpenTimeoutText;  // OpenTimeout as given, likewise
    std::string Trace;
    std::string Record;   // append one JSON line per run to this file
    // Where a port selector (serial=, usb=, location=) looks; both empty: the system's own list.
    std::string SysfsRoot;
    std::string DevDir;
    unsigned long ParentPid = 0;  // a per-port child: the several-port parent that it must not outlive
    // A station: serve every port of the device folder that is there or appears, one child each.
    bool Watch = false;
    std::vector<std::string> Match;  // selectors, any of which a port must match; none: every USB serial port
    // A station's child: the port's identity for the record, and no time limit on the first
    // instrument (an adapter plugged in is not late for its instrument).
    TPortIdentity Identity;
    bool WaitForInstrument = false;
};

// What every run needs before a port is touched: a readable, well-formed update file (its absolute
// path goes to `path`) and, with Record, a record file that takes a line. Returns kExitOk, or the
// exit code after the reason has gone to standard error.
int CheckFlashInputs(const TFlashOptions& options, std::string& path);

// One port, in this process. Returns the exit code.
int RunFlash(const TFlashOptions& options);
// Several ports, one `upk flash --json` child process each; with Watch, every matching port
// as it comes and goes. Returns the exit code.
int RunFlashPorts(const TFlashOptions& options);
