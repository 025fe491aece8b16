#include "cli/PortsScreen.h"

#include "cli/PortTable.h"

#include "platform/Console.h"
#include "platform/PortIdentity.h"
#include "platform/TerminalSize.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <utility>

namespace {

const char* PortStateText(TPortState state)
{
    switch (state) {
    case TPortState::Starting: return "starting";
    case TPortState::NotStarted: return "not started";
    case TPortState::SwitchOn: return "switch on";
    case TPortState::NoPort: return "no port";
    case TPortState::Updating: return "updating";
    case TPortState::Done: return "done";
    case TPortState::Failed: return "failed";
    case TPortState::NextSwitchOn: return "next, switch on";
    case TPortState::AdapterAway: return "adapter away";
    case TPortState::Gone: return "gone";
    case TPortState::Stopped: return "stopped";
    }
    return "?";
}

std::string Fixed(double value, int decimals)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Padded to `width` characters (not bytes).
std::string Padded(std::string text, std::size_t width)
{
    const std::size_t shown = TextWidth(text);
    if (shown < width)
        text.append(width - shown, ' ');
    return text;
}

// At most `width` characters of a line (none or less: all of it), cut between characters.
std::string Clipped(const std::string& line, int width)
{
    if (width <= 0)
        return line;
    int characters = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        // A UTF-8 character begins at every byte that does not continue one.
        if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80 && ++characters > width)
            return line.substr(0, i);
    }
    return line;
}

// What the table shows of a port: on a station, the identity's selector fields (usb=, serial=,
// location=) as its adapter.
TPortRow Row(const TChildPort& port)
{
    TPortRow row;
    row.Port = port.Port;
    row.Adapter = IdentityText(port.Identity, true);
    row.State = PortStateText(port.State);
    row.Page = port.Page;
    row.Pages = port.Pages;
    if (port.Pages > 0 && port.Elapsed > 0 && !port.Ended) {
        row.Rate = static_cast<double>(port.BytesSent) / port.Elapsed;
        if (port.Page > 0)
            row.SecondsLeft = port.Elapsed / port.Page * (port.Pages - port.Page);
    }
    row.Done = port.Done;
    row.Failed = port.Failed;
    row.Result = port.Result;
    return row;
}

}  // namespace

std::string OneLine(std::string text)
{
    for (char& c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    std::string out;
    for (char c : text)
        if (!(c == ' ' && !out.empty() && out.back() == ' '))
            out += c;
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

std::string PagesText(const TChildPort& port)
{
    return port.Pages > 0 ? std::to_string(port.Page) + "/" + std::to_string(port.Pages) : "-";
}

TPortsScreen::TPortsScreen(const TFlashOptions& options)
    : FOptions(options), FTty(!options.Json && IsTerminal(TStdStream::Output)), FStation(options.Watch)
{
}

void TPortsScreen::Line(const TChildPort& port, const std::string& text)
{
    if (FTty || FOptions.Json)
        return;
    std::cout << TerminalText(port.Port) << ": " << TerminalText(OneLine(text)) << std::endl;
}

void TPortsScreen::Print(const std::string& text)
{
    if (FTty && FDrawn > 0) {
        std::cout << "\033[" << FDrawn << "A\r" << TerminalText(text) << "\033[K\n";
        FDrawn = 0;
        FDirty = true;
    } else {
        std::cout << TerminalText(text) << std::endl;
    }
}

// The table keeps off the terminal's last row and out of its last column: a line more, or one
// that wraps, would scroll its top into the scroll-back at every redraw. The size is read each
// time, so a resized terminal gets a table that fits.
void TPortsScreen::Draw(const std::deque<TChildPort>& ports)
{
    const TTerminalSize size = TerminalSize();
    const std::vector<std::string> lines =
        TableLines(ports, size.Rows > 0 ? std::max(size.Rows - 1, 1) : 0, std::max(size.Columns - 1, 0));
    std::ostringstream out;
    if (FDrawn > 0)
        out << "\033[" << FDrawn << "A";
    for (const std::string& line : lines)
        out << "\r" << Clipped(line, size.Columns - 1) << "\033[K\n";
    if (static_cast<int>(lines.size()) < FDrawn)
        out << "\033[J";  // what a longer table left below
    std::cout << out.str() << std::flush;
    FDrawn = static_cast<int>(lines.size());
    FDirty = false;
}

// The header and a line per port in at most `room` lines and `width` columns (none or less: no
// limit). Without room for every port, the ones to watch come first (under way, then failed,
// then done), shown in their order, and one line counts the others by state. The columns fit
// every port seen, shown or not, so that they keep their place as ports change.
std::vector<std::string> TPortsScreen::TableLines(const std::deque<TChildPort>& ports, int room, int width) const
{
    const std::size_t count = ports.size();
    const bool all = room <= 0 || count + 1 <= static_cast<std::size_t>(room);
    const std::size_t shown = all ? count : static_cast<std::size_t>(std::max(room - 2, 0));
    std::vector<std::size_t> order(count);
    for (std::size_t i = 0; i < count; ++i)
        order[i] = i;
    auto rank = [](const TChildPort& port) {
        return port.State == TPortState::Done ? 2 : port.State == TPortState::Failed || port.Ended ? 1 : 0;
    };
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return rank(ports[a]) < rank(ports[b]); });
    std::vector<bool> visible(count, false);
    for (std::size_t i = 0; i < shown; ++i)
        visible[order[i]] = true;

    std::vector<TPortRow> rows;
    for (const TChildPort& port : ports)
        rows.push_back(Row(port));
    const std::vector<std::string> table =
        PortTableLines(FStation ? TPortTableKind::Station : TPortTableKind::Ports, rows, width);
    std::vector<std::string> lines;
    if (all || room >= 2)
        lines.push_back(table.front());
    std::vector<std::pair<TPortState, int>> hidden;  // state, ports in it; in the order first met
    for (std::size_t i = 0; i < count; ++i) {
        if (visible[i]) {
            lines.push_back(table[i + 1]);
            continue;
        }
        auto it = std::find_if(hidden.begin(), hidden.end(),
                               [&](const auto& entry) { return entry.first == ports[i].State; });
        if (it == hidden.end())
            hidden.emplace_back(ports[i].State, 1);
        else
            ++it->second;
    }
    if (count > shown) {
        std::string rest = std::to_string(count - shown) + (shown > 0 ? " more" : "") +
                           (count - shown == 1 ? " port: " : " ports: ");
        for (std::size_t i = 0; i < hidden.size(); ++i)
            rest += (i > 0 ? ", " : "") + std::to_string(hidden[i].second) + " " + PortStateText(hidden[i].first);
        lines.push_back(rest);
    }
    return lines;
}

void TPortsScreen::Summary(const std::deque<TChildPort>& ports)
{
    std::size_t portWidth = 4;
    for (const TChildPort& port : ports)
        portWidth = std::max(portWidth, TextWidth(TerminalText(port.Port)));
    std::cout << "\n"
              << Padded("Port", portWidth) << "  " << Padded("Result", 16) << "  " << Padded("Pages", 11) << "  "
              << Padded("Time", 9) << "  Exit  Message\n";
    bool refused = false;
    int done = 0;
    int failed = 0;
    for (const TChildPort& port : ports) {
        std::cout << Padded(TerminalText(port.Port), portWidth) << "  "
                  << Padded(port.Result.empty() ? "-" : port.Result, 16) << "  " << Padded(PagesText(port), 11)
                  << "  " << Padded(port.Elapsed > 0 ? Fixed(port.Elapsed, 1) + " s" : "-", 9) << "  "
                  << Padded(std::to_string(port.ExitCode), 4) << "  " << TerminalText(OneLine(port.Message)) << "\n";
        refused = refused || port.VersionRefused;
        done += port.Done;
        failed += port.Failed;
    }
    if (refused)
        std::cout << "\nIncompatible versions are not asked about with several ports: the questions counted as No.\n"
                     "To update such instruments, run again with --skip-hw-check and/or --skip-sw-check.\n";
    if (FOptions.Repeat || FStation)
        std::cout << "\nInstruments updated: " << done << " done, " << failed << " failed.\n";
    std::cout << std::flush;
}
