#pragma once

#include "cli/FlashOptions.h"
#include "cli/PortChildren.h"

#include <deque>
#include <string>
#include <vector>

// A message of the core on one line: its line breaks are layout only.
std::string OneLine(std::string text);

// A port's pages as "page/pages", or "-" before it knows them.
std::string PagesText(const TChildPort& port);

// What a several-port run or a station shows people (nothing of it with --json): off a terminal a
// line per step of each port; on one, the table of ports rewritten in place with the parent's own
// lines above it; at the end, every port's result.
// Threading contract: main thread only.
class TPortsScreen {
public:
    explicit TPortsScreen(const TFlashOptions& options);

    // The table is rewritten in place (standard output is a terminal, and no --json).
    bool OnTerminal() const { return FTty; }
    // Something the table shows has changed; it is drawn again when next due.
    void Changed() { FDirty = true; }
    bool Dirty() const { return FDirty; }

    // A step of a port, as a line off a terminal; on a terminal the table shows it.
    void Line(const TChildPort& port, const std::string& text);
    // A line of the parent's own, outside strings in it escaped; on a terminal over the table.
    void Print(const std::string& text);
    // The table of ports, rewritten in place.
    void Draw(const std::deque<TChildPort>& ports);
    // Every port's result, whole port names and messages (escaped) for the log of the session.
    void Summary(const std::deque<TChildPort>& ports);

private:
    std::vector<std::string> TableLines(const std::deque<TChildPort>& ports, int room, int width) const;

    const TFlashOptions& FOptions;
    bool FTty;
    bool FStation;
    bool FDirty = true;
    int FDrawn = 0;  // lines of the table now on the terminal
};
