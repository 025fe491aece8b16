#pragma once

#include <chrono>
#include <optional>
#include <string>

// The times a report is bounded by, as the operator writes them: an ISO date or time in UTC
// ("2027-01-03", "2027-01-03T14:30", "2027-01-03T14:30:05Z") or a span back from now ("24h",
// "7d", "90m"). Returned as IsoTime text, which orders as the records' start times do.
// `untilDay`: a bare date stands for the end of that day (the whole day is in), not its start.
// Raises EError naming what could not be read.
std::string ReportBound(const std::string& text, std::chrono::system_clock::time_point now, bool untilDay);
