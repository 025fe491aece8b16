#pragma once

#include "sim/SimOptions.h"
#include "sim/SimReport.h"

#include <memory>
#include <string>

// An instrument in its boot mode on a serial line or pseudo-terminal: it asks
// for its pages with status frames, checks every page frame the updater sends
// strictly, reports each page written, and judges the result.
//
// Threading contract: construct, attach and Run from one thread; Stop may be
// called from any thread, and from a signal handler, and makes Run return at
// once. A simulator serves one run; after Run the report is final.
class TSimulator {
public:
    explicit TSimulator(TSimOptions options);  // raises EError for options that cannot work
    ~TSimulator();
    TSimulator(const TSimulator&) = delete;
    TSimulator& operator=(const TSimulator&) = delete;

    // Creates the pseudo-terminal (and the link of the options); returns the
    // path the updater opens. Raises EError("<object>: <reason>").
    std::string OpenPty();
    // Opens an existing port or pty. Raises EError("<path>: <reason>").
    void AttachPort(const std::string& path);

    // Blocks until every page has been asked for and reported written, the
    // instrument gives up, the port goes away, or Stop().
    TSimReport Run();
    void Stop() noexcept;

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};
