#pragma once

#include "cli/FlashOptions.h"
#include "cli/PortChildren.h"

#include <deque>
#include <memory>
#include <string>

// The live page of a station or several-port run (--serve): the ports' events and states, taken
// in as the parent takes them, handed to the page's server. Progress is passed on at most every
// kPageTick per port; everything else at once.
// Threading contract: main thread only; the server's threads see only what Flush has published.
class TStationPage : public TPortListener {
public:
    // Publishes what is due. Returns the milliseconds until the next publication falls due, or kInfinite.
    virtual int Flush() = 0;
    virtual int Port() const = 0;  // the port the server listens on
};

// The page the options ask for (none without --serve), listening when returned: `path` is the
// update file, `ports` the parent's. Raises EError ("127.0.0.1:8080: Address already in use", a
// token file that cannot be read).
std::unique_ptr<TStationPage> OpenStationPage(const TFlashOptions& options, const std::string& path,
                                              const std::deque<TChildPort>& ports);
