#pragma once

#include "sim/SimOptions.h"
#include "sim/SimReport.h"

#include <memory>
#include <string>

// An instrument in its boot mode on a serial line or pseudo-terminal: it asks
// for its pages with status frames, checks every page frame the updater sends
// strictly, reports each page written, and judges the result.
//
// Each Run is one run of the instrument from power-on, with a report of its
// own; Run may be called again once it has returned, any number of times, on
// the same port. On its own pty a run serves one session of the updater (from
// its open to its close): the updater closing the line ends the run, and the
// next run serves the updater's next open.
//
// Threading contract: construct, attach and Run from one thread at a time
// (never two Runs at once); Stop may be called from any thread, and from a
// signal handler.
class TSimulator {
public:
    explicit TSimulator(TSimOptions options);  // raises EError for options that cannot work
    ~TSimulator();
    TSimulator(const TSimulator&) = delete;
    TSimulator& operator=(const TSimulator&) = delete;

    // Whether this system has pseudo-terminals for OpenPty (POSIX only).
    static bool CanCreatePty();
    // Creates the pseudo-terminal (and the link of the options); returns the
    // path the updater opens. Raises EError("<object>: <reason>").
    std::string OpenPty();
    // Opens an existing port or pty. Raises EError("<path>: <reason>").
    void AttachPort(const std::string& path);

    // Blocks until every page has been asked for and reported written, the
    // instrument gives up, the updater closes the line, the port goes away,
    // or Stop(). Raises EError without a port, or while another Run is going on.
    TSimReport Run();
    // Ends the run in progress at once. Before the first run it ends that run
    // as soon as it starts, so a Stop racing a fresh simulator's start is not
    // lost. Between two runs it does nothing: a caller that stops whatever may
    // still be going after a run ended by itself does not spoil the next run.
    void Stop() noexcept;

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};
