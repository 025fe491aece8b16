#pragma once

#include "platform/PortIdentity.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace CLI {
class App;
class Option;
}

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
    std::string Trace;
    std::vector<std::string> Records;  // the stores that keep one record per run (records/Store.h)
    std::string Station;               // the station's name in the records; "": this computer's name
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
    // A station or several ports: the live page's address ("8080", "0.0.0.0:8080"; empty: none)
    // and the file of the token it asks for (required beyond loopback).
    std::string Serve;
    std::string ServeTokenFile;
    // What each port's child of a several-port run or station is given of the options above, as
    // their declarations say (TChildForward::AsGiven, AsPath); what is its own the parent adds.
    std::vector<std::string> ChildOptions;
};

// How a several-port run or a station hands one option of `upk flash` to each port's child.
enum class TChildForward {
    AsGiven,   // as this process was given it
    AsPath,    // as given, a relative path made absolute
    Parent,    // this process's own: the ports to serve, its own output; no child sees it
    PerChild,  // each child gets a value of its own from this process (its port, its identity, the file)
};

// One option of `upk flash` as declared.
struct TFlashOption {
    const CLI::Option* Option;
    TChildForward Forward;
};

// Declares `upk flash` on `app`, every option with the way a child gets it (an option declared
// without one is a logic_error here). Parsing fills `options`, refuses what CLI11 alone cannot,
// then calls `parsed`. Returns the declarations in the order of the help.
std::vector<TFlashOption> AddFlashOptions(CLI::App& app, const std::shared_ptr<TFlashOptions>& options,
                                          std::function<void()> parsed);

// What every run needs before a port is touched: a readable, well-formed update file (its absolute
// path goes to `path`) and the record stores, each able to take a record. Returns kExitOk, or the
// exit code after the reason has gone to standard error.
int CheckFlashInputs(const TFlashOptions& options, std::string& path);

// One port, in this process. Returns the exit code.
int RunFlash(const TFlashOptions& options);
// Several ports, one `upk flash --json` child process each; with Watch, every matching port
// as it comes and goes. Returns the exit code.
int RunFlashPorts(const TFlashOptions& options);
