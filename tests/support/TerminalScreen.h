#pragma once

// Enough of a terminal to tell where what a program draws lands.
#include <algorithm>
#include <cctype>
#include <regex>
#include <string>
#include <vector>

// Characters (UTF-8, one column each; wrapping after the last column), CR, LF, cursor up
// (ESC [ n A) and the erases (ESC [ K, ESC [ J). Lines that line feeds push off the top are kept;
// a shrink pushes lines off too, as terminals do, but those are not counted.
class TScreen {
public:
    TScreen(int rows, int columns) : FRows(rows), FColumns(columns), FLines(static_cast<std::size_t>(rows)) {}

    void Feed(const std::string& bytes)
    {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            const char c = bytes[i];
            if (c == '\033' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
                std::size_t j = i + 2;
                int n = 0;
                while (j < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[j])))
                    n = n * 10 + (bytes[j++] - '0');
                if (j == bytes.size())
                    break;
                if (bytes[j] == 'A')
                    FRow = std::max(0, FRow - std::max(n, 1));
                if (bytes[j] == 'K' || bytes[j] == 'J')
                    Line().resize(std::min(Line().size(), static_cast<std::size_t>(FColumn)));
                if (bytes[j] == 'J')
                    for (std::size_t below = static_cast<std::size_t>(FRow) + 1; below < FLines.size(); ++below)
                        FLines[below].clear();
                FPendingWrap = false;
                i = j;
            } else if (c == '\r') {
                FColumn = 0;
                FPendingWrap = false;
            } else if (c == '\n') {
                LineFeed();
                FPendingWrap = false;
            } else if (static_cast<unsigned char>(c) >= 0x20) {
                // A character: its first byte and the bytes that continue it.
                std::string character(1, c);
                while (i + 1 < bytes.size() && (static_cast<unsigned char>(bytes[i + 1]) & 0xC0) == 0x80)
                    character += bytes[++i];
                if (FPendingWrap) {
                    ++Wraps;
                    FColumn = 0;
                    LineFeed();
                    FPendingWrap = false;
                }
                std::vector<std::string>& line = Line();
                if (line.size() <= static_cast<std::size_t>(FColumn))
                    line.resize(static_cast<std::size_t>(FColumn) + 1, " ");
                line[static_cast<std::size_t>(FColumn)] = character;
                if (FColumn + 1 < FColumns)
                    ++FColumn;
                else
                    FPendingWrap = true;
            }
        }
    }

    void ShrinkTo(int rows)
    {
        while (FRow >= rows) {
            FLines.erase(FLines.begin());
            FLines.emplace_back();
            --FRow;
        }
        FLines.resize(static_cast<std::size_t>(rows));
        FRows = rows;
    }

    std::vector<std::string> Lines() const
    {
        std::vector<std::string> lines;
        for (const auto& line : FLines)
            lines.push_back(Joined(line));
        return lines;
    }
    std::string Text() const
    {
        std::string text;
        for (const auto& line : FLines)
            text += Joined(line) + "\n";
        return text;
    }

    std::vector<std::string> ScrolledOff;  // by line feeds, oldest first
    int Wraps = 0;

private:
    static std::string Joined(const std::vector<std::string>& cells)
    {
        std::string text;
        for (const std::string& cell : cells)
            text += cell;
        return text;
    }
    std::vector<std::string>& Line() { return FLines[static_cast<std::size_t>(FRow)]; }
    void LineFeed()
    {
        if (FRow + 1 < FRows) {
            ++FRow;
            return;
        }
        ScrolledOff.push_back(Joined(FLines.front()));
        FLines.erase(FLines.begin());
        FLines.emplace_back();
    }

    int FRows;
    int FColumns;
    std::vector<std::vector<std::string>> FLines;  // a character a column
    int FRow = 0;
    int FColumn = 0;
    bool FPendingWrap = false;
};

// What is left of `bytes` once the sequences TScreen knows are taken out: an escape character in
// it is one that a program let through.
inline std::string WithoutKnownSequences(const std::string& bytes)
{
    return std::regex_replace(bytes, std::regex("\033\\[[0-9]*[AKJ]"), "");
}
