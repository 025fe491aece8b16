#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The table of ports that `upk flash` rewrites in place on a terminal (several ports, a station),
// laid out for the terminal's width, and the text of outside strings on a terminal line.
// Plain functions of their arguments: any thread.

// Outside text (port names, a device's own strings, messages that quote them) as a terminal line
// shows it: control characters, the C1 controls (U+0080..U+009F) and every byte that begins no
// UTF-8 character become \xNN, so that nothing in it acts on the terminal and each character
// takes one column.
std::string TerminalText(const std::string& text);

// The characters (not bytes) of UTF-8 text.
std::size_t TextWidth(const std::string& text);

// At most `width` characters of UTF-8 text: a longer one keeps its start and, longer, its end
// (where names differ: /dev/ttyUSB0, /dev/ttyUSB1) around "…".
std::string Elided(const std::string& text, std::size_t width);

// A transfer rate in at most 9 characters: "950 B/s", "11.5 kB/s", "230 kB/s", "1.2 MB/s".
std::string RateText(double bytesPerSecond);

enum class TPortTableKind {
    Ports,    // port, state, pages, %, rate, time left, result
    Station,  // port, adapter, state, pages, %, done and failed runs, result
};

// What the table shows of one port, its strings as they came (the table escapes them).
struct TPortRow {
    std::string Port;
    std::string Adapter;  // a station's: the adapter's identity; empty when unknown
    std::string State;
    int Page = 0;
    int Pages = 0;              // 0: not known yet
    double Rate = 0;            // bytes a second; 0: none to show
    double SecondsLeft = -1;    // below 0: none to show
    int Done = 0;               // a station's runs
    int Failed = 0;
    std::string Result;         // the outcome of the last run; empty: none yet
};

// The header, then a line per row in the rows' order, each at most `width` characters (0: no
// limit). Columns keep one width for every row. Where the width is short, the % gives way first
// (the pages tell it too), then port names and adapters are elided, then the time left, the
// space between columns and the rate give way, so that from 80 columns up every row shows its
// state and its result.
std::vector<std::string> PortTableLines(TPortTableKind kind, const std::vector<TPortRow>& rows, int width);
