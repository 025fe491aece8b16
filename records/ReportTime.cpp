/*
 * Reads an operator's date, time or span back from now and returns it as IsoTime text in UTC.
 * ReportBound tries the span first, then the date, then an optional time of day, moving one
 * position through the text and checking digits before Number converts them. Text that fits none
 * of these forms is refused with an EError that quotes it.
 */
#include "records/ReportTime.h"

#include "records/RecordJson.h"

#include "platform/Error.h"

#include <cctype>
#include <cstdio>

namespace {

// Also false when the text ends before `count` digits, so callers may ask about positions past its
// end.
bool Digits(const std::string& text, std::size_t at, std::size_t count)
{
    if (at + count > text.size())
        return false;
    for (std::size_t i = at; i < at + count; ++i)
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            return false;
    return true;
}

int Number(const std::string& text, std::size_t at, std::size_t count)
{
    return std::stoi(text.substr(at, count));
}

}  // namespace

std::string ReportBound(const std::string& text, std::chrono::system_clock::time_point now, bool untilDay)
{
    using namespace std::chrono;
    const auto refuse = [&text]() -> EError {
        return EError("\"" + text +
                      "\" is no time: write a date or a UTC time (2027-01-03, 2027-01-03T14:30) or a span back from "
                      "now (24h, 7d, 90m)");
    };
    // A span: digits and a unit.
    if (text.size() >= 2 && Digits(text, 0, text.size() - 1) && text.size() <= 8) {
        // At most seven digits get here, so stoll cannot overflow. A bare "2027" gets here too and
        // is refused for its unit, '7'.
        const long long count = std::stoll(text.substr(0, text.size() - 1));
        switch (text.back()) {
        case 'm': return IsoTime(now - minutes(count));
        case 'h': return IsoTime(now - hours(count));
        case 'd': return IsoTime(now - days(count));
        default: throw refuse();
        }
    }
    if (!Digits(text, 0, 4) || text.size() < 10 || text[4] != '-' || !Digits(text, 5, 2) || text[7] != '-' ||
        !Digits(text, 8, 2))
        throw refuse();
    const year_month_day date{year(Number(text, 0, 4)), month(static_cast<unsigned>(Number(text, 5, 2))),
                              day(static_cast<unsigned>(Number(text, 8, 2)))};
    // Catches well-formed dates the calendar lacks, such as 2027-02-30.
    if (!date.ok())
        throw refuse();
    sys_time<milliseconds> time = sys_days(date);
    std::size_t at = 10;
    // With untilDay, 2027-01-03 becomes midnight at the start of 2027-01-04; as the upper bound is
    // exclusive, the whole of the 3rd is in.
    if (at == text.size())
        return IsoTime(untilDay ? time + days(1) : time);
    if (text[at] != 'T' && text[at] != ' ')
        throw refuse();
    ++at;
    // hh:mm, then :ss, then .mmm, then an optional Z.
    if (!Digits(text, at, 2) || at + 2 >= text.size() || text[at + 2] != ':' || !Digits(text, at + 3, 2))
        throw refuse();
    const int hour = Number(text, at, 2), minute = Number(text, at + 3, 2);
    at += 5;
    int second = 0, milli = 0;
    if (at < text.size() && text[at] == ':') {
        if (!Digits(text, at + 1, 2))
            throw refuse();
        second = Number(text, at + 1, 2);
        at += 3;
        if (at < text.size() && text[at] == '.') {
            if (!Digits(text, at + 1, 3))
                throw refuse();
            milli = Number(text, at + 1, 3);
            at += 4;
        }
    }
    if (at < text.size() && text[at] == 'Z')
        ++at;
    // Leftover text is refused as well, such as a zone offset or a fraction that follows the
    // minutes directly.
    if (at != text.size() || hour > 23 || minute > 59 || second > 59)
        throw refuse();
    time += hours(hour) + minutes(minute) + seconds(second) + milliseconds(milli);
    return IsoTime(time);
}
