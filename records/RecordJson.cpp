/*
 * Formats a time point as UTC text and a JSON object as a single line.
 */
#include "records/RecordJson.h"

#include <cstdio>

std::string IsoTime(std::chrono::system_clock::time_point time)
{
    using namespace std::chrono;
    // Floor, not truncation, keeps times before 1970 right: -1 ms falls on 1969-12-31 at
    // 23:59:59.999.
    const auto ms = floor<milliseconds>(time);
    const auto day = floor<days>(ms);
    const year_month_day date{day};
    const hh_mm_ss clock{ms - day};
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
    return text;
}

std::string JsonLine(const TJson& object)
{
    // The default handler would throw on invalid UTF-8.
    return object.dump(-1, ' ', false, TJson::error_handler_t::replace);
}
