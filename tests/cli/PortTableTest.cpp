// The table of ports `upk flash` rewrites on a terminal: its layout at a terminal's width and the
// escaping of the outside strings in it.
#include "cli/PortTable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Two station cases put it in a row's adapter and demand that it not show whole, so elision has to
// break it.
const std::string kLongSerial(126, 'S');  // as long as a USB serial string can be

TEST(PortTableTest, TerminalTextEscapesWhatWouldActOnTheTerminal)
{
    struct TCase {
        const char* Name;
        std::string Text;
        std::string Shown;
    };
    // Well-formed UTF-8 passes unchanged; a control byte, or a byte that belongs to no complete
    // valid character, becomes \x and two upper-case hex digits. U+009B is valid as C2 9B, yet
    // both bytes are escaped, because a terminal may take it as the start of a control sequence.
    // Some literals are split in two because a hex escape runs on through the hex digits after it:
    // unsplit, \x9b would swallow the 31 of 31m.
    const TCase cases[] = {
        {"a plain name", "/dev/ttyUSB0", "/dev/ttyUSB0"},
        {"a screen-clearing sequence", "tty\x1b[2J", "tty\\x1B[2J"},
        {"a title sequence ended by BEL", "\x1b]0;owned\x07", "\\x1B]0;owned\\x07"},
        {"line breaks and DEL", "a\r\nb\x7f", "a\\x0D\\x0Ab\\x7F"},
        {"a C1 control sequence introducer", "a\xc2\x9b" "31m", "a\\xC2\\x9B31m"},
        {"UTF-8 text", "Pr\xc3\xbc" "fplatz \xe2\x80\xa6 \xf0\x9f\x94\x8c",
         "Pr\xc3\xbc" "fplatz \xe2\x80\xa6 \xf0\x9f\x94\x8c"},
        {"a Latin-1 byte", "lat\xe9.upk", "lat\\xE9.upk"},
        {"an overlong slash", "\xc0\xaf", "\\xC0\\xAF"},
        {"a surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80"},
        {"a character cut short", "ab\xe2\x80", "ab\\xE2\\x80"},
        {"a stray continuation byte", "\x80x", "\\x80x"},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(TerminalText(c.Text), c.Shown) << c.Name;
}

TEST(PortTableTest, ElidedKeepsStartAndEnd)
{
    struct TCase {
        const char* Name;
        std::string Text;
        std::size_t Width;
        std::string Shown;
    };
    // The ellipsis counts as one character of the width, and the end keeps more than the start. At
    // width 12 the long path keeps 3 characters, the ellipsis and 8 more; at width 5 the accented
    // text keeps 1 and 3. At width 1 only the ellipsis is left, and a text of exactly the width is
    // not touched.
    const TCase cases[] = {
        {"fits", "/dev/ttyUSB0", 12, "/dev/ttyUSB0"},
        {"a long path keeps the name at its end", "/tmp/upk-line-x1y2z3/ttyUSB0", 12, "/tm\xe2\x80\xa6/ttyUSB0"},
        {"characters, not bytes", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 5,
         "\xc3\xa9\xe2\x80\xa6\xc3\xa9\xc3\xa9\xc3\xa9"},
        {"one character", "abc", 1, "\xe2\x80\xa6"},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(Elided(c.Text, c.Width), c.Shown) << c.Name;
        EXPECT_LE(TextWidth(Elided(c.Text, c.Width)), c.Width) << c.Name;
    }
}

TEST(PortTableTest, RatesAreShort)
{
    // Units step by 1000, not 1024, and the larger values keep at most three digits: 11520 gives
    // 11.5 with one decimal, 230400 gives 230 with none.
    EXPECT_EQ(RateText(950), "950 B/s");
    EXPECT_EQ(RateText(11520), "11.5 kB/s");
    EXPECT_EQ(RateText(230400), "230 kB/s");
    EXPECT_EQ(RateText(2.5e6), "2.5 MB/s");
}

// The text of a line from its `column`th character on.
std::string From(const std::string& line, std::size_t column)
{
    // Only a byte that starts a character moves the count: UTF-8 continuation bytes have 10 as
    // their top bits, so the mask gives 0x80 for them and the && skips the increment. For an é
    // followed by x and column 1, the é's first byte raises the count to 1, its second is passed
    // over, and the rest begins at the x.
    std::size_t characters = 0;
    for (std::size_t i = 0; i < line.size(); ++i)
        if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80 && characters++ == column)
            return line.substr(i);
    // A line that ends before the column gives an empty string, which is what a row with an empty
    // result is compared with.
    return {};
}

// The column where a header's word begins.
std::size_t ColumnOf(const std::string& header, const std::string& word)
{
    const std::size_t at = header.find(word);
    // find gives a byte offset; the width of the text before it turns that into a character
    // column, the unit From takes.
    return at == std::string::npos ? std::string::npos : TextWidth(header.substr(0, at));
}

// Leaves the adapter and the done and failed counts at their defaults. Rate and time left can be
// omitted, as the rows that are not updating do.
TPortRow PortsRow(std::string port, std::string state, int page, int pages, std::string result, double rate = 0,
                  double left = -1)
{
    TPortRow row;
    row.Port = std::move(port);
    row.State = std::move(state);
    row.Page = page;
    row.Pages = pages;
    row.Rate = rate;
    row.SecondsLeft = left;
    row.Result = std::move(result);
    return row;
}

TPortRow StationRow(std::string port, std::string adapter, std::string state, int page, int pages, int done,
                    int failed, std::string result)
{
    TPortRow row;
    row.Port = std::move(port);
    row.Adapter = std::move(adapter);
    row.State = std::move(state);
    row.Page = page;
    row.Pages = pages;
    row.Done = done;
    row.Failed = failed;
    row.Result = std::move(result);
    return row;
}

// At a terminal's width every row shows its state and its result whole, under their headers,
// with nothing past the width and nothing in it that acts on the terminal.
TEST(PortTableTest, EveryRowShowsItsStateAndResultWithinTheWidth)
{
    // At 162 characters this is longer than either width tested, so it cannot fit uncut.
    const std::string longAdapter = "usb=0403:6001 serial=" + kLongSerial + " location=1-1.3";
    struct TCase {
        const char* Name;
        TPortTableKind Kind;
        int Width;
        std::vector<TPortRow> Rows;
        std::vector<std::string> Shown;     // texts the lines hold
        std::vector<std::string> NotShown;  // and do not
    };
    // The widths passed are one less than the columns in the case names. Percentages follow from
    // page over pages: 12 of 24 shows as 50%, and 3 of 24, which is 12.5, as 12%. An ellipsis
    // under NotShown means that nothing in that table may be cut.
    const std::vector<TCase> cases = {
        {"several ports at 80 columns: every column",
         TPortTableKind::Ports,
         79,
         {PortsRow("/dev/ttyUSB0", "updating", 12, 24, "", 11520, 3.2),
          PortsRow("/dev/ttyUSB10", "failed", 5, 24, "hw-incompatible"),
          PortsRow("/dev/ttyUSB2", "next, switch on", 24, 24, "defective")},
         {"/dev/ttyUSB10", "11.5 kB/s", "3 s", "50%", "Rate", "Left"},
         {"\xe2\x80\xa6"}},
        {"several ports at 80 columns with long names and many pages: the rest gives way",
         TPortTableKind::Ports,
         79,
         {PortsRow("/tmp/upk-line-x1y2z3/first-port", "updating", 512, 1024, "", 11520, 42),
          PortsRow("/tmp/upk-line-x1y2z3/second-port", "done", 1024, 1024, "timeout")},
         {"/first-port", "second-port", "512/1024"},
         {}},
        {"several ports at 120 columns: every column, names whole",
         TPortTableKind::Ports,
         119,
         {PortsRow("/tmp/upk-line-x1y2z3/first-port", "updating", 512, 1024, "", 11520, 42),
          PortsRow("/tmp/upk-line-x1y2z3/second-port", "done", 1024, 1024, "sw-incompatible")},
         {"/tmp/upk-line-x1y2z3/second-port", "11.5 kB/s", "42 s", "Left"},
         {"\xe2\x80\xa6"}},
        {"a station at 80 columns with a 126-character serial",
         TPortTableKind::Station,
         79,
         {StationRow("/dev/ttyUSB0", longAdapter, "updating", 3, 24, 2, 1, "defective"),
          StationRow("/dev/ttyACM0", "usb=2341:0043 serial=SN5 location=1-2", "next, switch on", 0, 0, 4, 0,
                     "hw-incompatible"),
          StationRow("/dev/ttyUSB1", "", "adapter away", 0, 0, 0, 0, "")},
         {"/dev/ttyUSB0", "/dev/ttyACM0", "usb=", "Done", "Failed"},
         {kLongSerial}},
        {"a station at 120 columns with a 126-character serial",
         TPortTableKind::Station,
         119,
         {StationRow("/dev/ttyUSB0", longAdapter, "updating", 3, 24, 2, 1, "defective"),
          StationRow("/dev/ttyACM0", "usb=2341:0043 serial=SN5 location=1-2", "done", 24, 24, 4, 0, "done")},
         {"usb=0403:6001 ", " location=1-1.3", "\xe2\x80\xa6", "usb=2341:0043 serial=SN5 location=1-2", "12%",
          "Done  Failed"},
         {kLongSerial}},
        {"a station with names and strings that hold escape sequences",
         TPortTableKind::Station,
         79,
         {StationRow("/dev/tty\x1b[2Jx", "usb=0403:6001 serial=\x1b]0;owned\x07", "updating", 1, 24, 0, 0, ""),
          StationRow("/dev/p\xc2\x9b", "", "done", 24, 24, 1, 0, "done")},
         {"/dev/tty\\x1B[2Jx", "/dev/p\\xC2\\x9B", "usb=", "owned\\x07"},
         {}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::vector<std::string> lines = PortTableLines(c.Kind, c.Rows, c.Width);
        ASSERT_EQ(lines.size(), c.Rows.size() + 1);
        std::string all;
        for (const std::string& line : lines) {
            all += line + "\n";
            EXPECT_LE(TextWidth(line), static_cast<std::size_t>(c.Width)) << line;
            // The cast matters where char is signed: bytes of UTF-8 text would be negative there
            // and fail the comparison.
            for (char ch : line)
                EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << line;
            // Both bytes of this introducer are above 0x20, so the check on single bytes lets it
            // through.
            EXPECT_EQ(line.find("\xc2\x9b"), std::string::npos) << line;
        }
        const std::size_t state = ColumnOf(lines[0], "State");
        const std::size_t result = ColumnOf(lines[0], "Result");
        ASSERT_NE(state, std::string::npos) << lines[0];
        ASSERT_NE(result, std::string::npos) << lines[0];
        for (std::size_t r = 0; r < c.Rows.size(); ++r) {
            const std::string& line = lines[r + 1];
            // The extra character asks for a space right after the state, so a state cut short or
            // run into the next column fails.
            EXPECT_EQ(From(line, state).substr(0, c.Rows[r].State.size() + 1), c.Rows[r].State + " ") << line;
            // No length is given here: the result is the last thing on the line, and trailing text
            // or padding would fail.
            EXPECT_EQ(From(line, result), c.Rows[r].Result) << line;
        }
        for (const std::string& text : c.Shown)
            EXPECT_NE(all.find(text), std::string::npos) << text << " in\n" << all;
        for (const std::string& text : c.NotShown)
            EXPECT_EQ(all.find(text), std::string::npos) << text << " in\n" << all;
    }
}

// Without a width (a terminal that does not tell it) no column is left out and only an adapter
// past its cap is elided.
TEST(PortTableTest, WithoutAWidthEverythingShows)
{
    const std::string adapter = "usb=0403:6001 serial=A1B2C3D4 location=1-1.3";
    const std::vector<std::string> lines = PortTableLines(
        TPortTableKind::Station,
        {StationRow("/tmp/upk-station-x1y2z3/dev/ttyUSB0", adapter, "done", 24, 24, 1, 0, "done")}, 0);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("/tmp/upk-station-x1y2z3/dev/ttyUSB0  " + adapter), std::string::npos) << lines[1];
    EXPECT_NE(lines[0].find("%"), std::string::npos) << lines[0];
}

}  // namespace
