#include "cli/PortTable.h"

#include <algorithm>
#include <cstdio>

namespace {

// The length of the UTF-8 character at `i`, or 0 when no well-formed one begins there (a stray
// continuation byte, an overlong form, a surrogate, past U+10FFFF, cut short).
std::size_t CharacterLength(const std::string& text, std::size_t i)
{
    const auto byte = [&text](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    unsigned char low = 0x80;  // the second byte's bounds
    unsigned char high = 0xBF;
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (i + length > text.size() || byte(i + 1) < low || byte(i + 1) > high)
        return 0;
    for (std::size_t k = 2; k < length; ++k)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF)
            return 0;
    return length;
}

// The byte where character `n` of valid UTF-8 text begins (its size past the last).
std::size_t ByteOfCharacter(const std::string& text, std::size_t n)
{
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && characters++ == n)
            return i;
    return text.size();
}

std::string Padded(std::string text, std::size_t width)
{
    const std::size_t shown = TextWidth(text);
    if (shown < width)
        text.append(width - shown, ' ');
    return text;
}

std::string Fixed(double value, int decimals)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::size_t Digits(int value)
{
    return std::to_string(value).size();
}

// The widths the other columns keep whatever the terminal's.
constexpr std::size_t kStateWidth = 15;   // "next, switch on"
constexpr std::size_t kRateWidth = 9;     // RateText's longest
constexpr std::size_t kLeftWidth = 6;     // "9999 s"
// Port names and adapters: elided to no less than this while other columns can give way, and
// an adapter to no more than kAdapterMost however wide the terminal (a serial may be 126 long).
constexpr std::size_t kElidedLeast = 12;
constexpr std::size_t kAdapterMost = 48;
// Below this even they give way, to what is left of the width.
constexpr std::size_t kElidedFloor = 5;

struct TColumn {
    std::string Header;
    std::vector<std::string> Cells;  // terminal text
    std::size_t Natural = 0;         // the width it takes when there is room
    bool Elidable = false;
    std::size_t Least = 0;           // the width it keeps at the present step of giving way
    std::size_t Width = 0;           // as laid out
    bool Kept = true;
};

TColumn Column(std::string header, std::vector<std::string> cells, std::size_t atLeast = 0)
{
    TColumn column;
    column.Natural = std::max(TextWidth(header), atLeast);
    for (const std::string& cell : cells)
        column.Natural = std::max(column.Natural, TextWidth(cell));
    column.Header = std::move(header);
    column.Cells = std::move(cells);
    column.Least = column.Natural;
    return column;
}

TColumn ElidableColumn(std::string header, std::vector<std::string> cells, std::size_t most)
{
    TColumn column = Column(std::move(header), std::move(cells));
    column.Elidable = true;
    column.Natural = std::min(column.Natural, most);
    column.Least = column.Natural;
    return column;
}

// One step of giving way: a column dropped, or one of these.
constexpr std::size_t kElideNames = static_cast<std::size_t>(-1);  // port names and adapters elided
constexpr std::size_t kNarrowGaps = static_cast<std::size_t>(-2);  // one space between columns, not two

}  // namespace

std::string TerminalText(const std::string& text)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string shown;
    const auto escape = [&shown](unsigned char c) {
        shown += "\\x";
        shown += kHex[c >> 4];
        shown += kHex[c & 0xF];
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t length = CharacterLength(text, i);
        const bool c1 = length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (length == 0 || c < 0x20 || c == 0x7F || c1) {
            for (std::size_t k = 0; k < std::max<std::size_t>(length, 1); ++k)
                escape(static_cast<unsigned char>(text[i + k]));
            i += std::max<std::size_t>(length, 1);
        } else {
            shown.append(text, i, length);
            i += length;
        }
    }
    return shown;
}

std::size_t TextWidth(const std::string& text)
{
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string Elided(const std::string& text, std::size_t width)
{
    const std::size_t characters = TextWidth(text);
    if (characters <= width)
        return text;
    if (width == 0)
        return {};
    const std::size_t head = (width - 1) / 3;
    const std::size_t tail = width - 1 - head;
    return text.substr(0, ByteOfCharacter(text, head)) + "…" + text.substr(ByteOfCharacter(text, characters - tail));
}

std::string RateText(double bytesPerSecond)
{
    if (bytesPerSecond < 999.5)
        return Fixed(bytesPerSecond, 0) + " B/s";
    if (bytesPerSecond < 99950)
        return Fixed(bytesPerSecond / 1e3, 1) + " kB/s";
    if (bytesPerSecond < 999500)
        return Fixed(bytesPerSecond / 1e3, 0) + " kB/s";
    return Fixed(bytesPerSecond / 1e6, 1) + " MB/s";
}

std::vector<std::string> PortTableLines(TPortTableKind kind, const std::vector<TPortRow>& rows, int width)
{
    const bool station = kind == TPortTableKind::Station;
    const auto cells = [&rows](auto cell) {
        std::vector<std::string> texts;
        for (const TPortRow& row : rows)
            texts.push_back(cell(row));
        return texts;
    };
    std::size_t pagesWidth = 0;  // a count's digits on both sides: no shift as pages go by
    for (const TPortRow& row : rows)
        if (row.Pages > 0)
            pagesWidth = std::max(pagesWidth, 2 * Digits(row.Pages) + 1);

    std::vector<TColumn> columns;
    columns.push_back(ElidableColumn("Port", cells([](const TPortRow& r) { return TerminalText(r.Port); }),
                                     static_cast<std::size_t>(-1)));
    if (station)
        columns.push_back(ElidableColumn(
            "Adapter", cells([](const TPortRow& r) { return r.Adapter.empty() ? "-" : TerminalText(r.Adapter); }),
            kAdapterMost));
    columns.push_back(Column("State", cells([](const TPortRow& r) { return TerminalText(r.State); }), kStateWidth));
    columns.push_back(Column("Pages", cells([](const TPortRow& r) {
                                 return r.Pages > 0 ? std::to_string(r.Page) + "/" + std::to_string(r.Pages) : "-";
                             }),
                             pagesWidth));
    const std::size_t percent = columns.size();
    columns.push_back(Column("%", cells([](const TPortRow& r) {
                                 return r.Pages > 0 ? std::to_string(r.Page * 100 / r.Pages) + "%" : "-";
                             }),
                             4));
    // The % first (the pages tell it too), then names are elided before anything else goes.
    std::vector<std::size_t> givingWay{percent, kElideNames};
    if (station) {
        columns.push_back(Column("Done", cells([](const TPortRow& r) { return std::to_string(r.Done); })));
        columns.push_back(Column("Failed", cells([](const TPortRow& r) { return std::to_string(r.Failed); })));
        givingWay.push_back(kNarrowGaps);
    } else {
        const std::size_t rate = columns.size();
        columns.push_back(Column("Rate", cells([](const TPortRow& r) { return r.Rate > 0 ? RateText(r.Rate) : "-"; }),
                                 kRateWidth));
        const std::size_t left = columns.size();
        columns.push_back(Column("Left", cells([](const TPortRow& r) {
                                     return r.SecondsLeft >= 0
                                                ? std::to_string(static_cast<long>(r.SecondsLeft + 0.5)) + " s"
                                                : "-";
                                 }),
                                 kLeftWidth));
        givingWay.insert(givingWay.end(), {left, kNarrowGaps, rate});
    }
    // The last column: only as wide as the results there are, so that the others may be wider.
    columns.push_back(Column("Result", cells([](const TPortRow& r) { return TerminalText(r.Result); })));

    std::size_t gap = 2;
    const auto least = [&] {
        std::size_t total = 0;
        std::size_t kept = 0;
        for (const TColumn& column : columns)
            if (column.Kept) {
                total += column.Least;
                ++kept;
            }
        return total + gap * (kept - 1);
    };
    if (width <= 0) {
        for (TColumn& column : columns)
            column.Width = column.Natural;
    } else {
        const auto room = static_cast<std::size_t>(width);
        for (std::size_t step = 0; step < givingWay.size() && least() > room; ++step) {
            if (givingWay[step] == kElideNames) {
                for (TColumn& column : columns)
                    if (column.Elidable)
                        column.Least = std::min(column.Natural, kElidedLeast);
            } else if (givingWay[step] == kNarrowGaps) {
                gap = 1;
            } else {
                columns[givingWay[step]].Kept = false;
            }
        }
        // The adapter first, then the port, down to a few characters each.
        for (auto it = columns.rbegin(); it != columns.rend(); ++it)
            if (it->Elidable && least() > room)
                it->Least = std::max(std::min(kElidedFloor, it->Least),
                                     it->Least - std::min(it->Least, least() - room));
        // What is left goes to them a character at a time, the port first, as far as they need.
        std::size_t spare = room > least() ? room - least() : 0;
        for (TColumn& column : columns)
            column.Width = column.Least;
        for (bool more = true; spare > 0 && more;) {
            more = false;
            for (TColumn& column : columns)
                if (column.Elidable && column.Kept && column.Width < column.Natural && spare > 0) {
                    ++column.Width;
                    --spare;
                    more = true;
                }
        }
    }

    const auto line = [&](auto cell) {
        std::string text;
        std::size_t last = 0;
        for (std::size_t i = 0; i < columns.size(); ++i)
            if (columns[i].Kept)
                last = i;
        for (std::size_t i = 0; i < columns.size(); ++i) {
            const TColumn& column = columns[i];
            if (!column.Kept)
                continue;
            const std::string shown = column.Elidable ? Elided(cell(column), column.Width) : cell(column);
            text += i == last ? shown : Padded(shown, column.Width) + std::string(gap, ' ');
        }
        while (!text.empty() && text.back() == ' ')
            text.pop_back();
        // Where even the fewest columns do not fit, the end goes.
        if (width > 0 && TextWidth(text) > static_cast<std::size_t>(width))
            text.resize(ByteOfCharacter(text, static_cast<std::size_t>(width)));
        return text;
    };
    std::vector<std::string> lines{line([](const TColumn& column) { return column.Header; })};
    for (std::size_t r = 0; r < rows.size(); ++r)
        lines.push_back(line([r](const TColumn& column) { return column.Cells[r]; }));
    return lines;
}
