#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <utility>

// `--trace`: every frame in and out, in hex with its meaning, one line each,
// stamped with the milliseconds since the trace began.
class TFrameTrace {
public:
    using TReport = std::function<void(const std::string&)>;

    // A trace that cannot be written is given up: `reportFailure` hears of it once
    // ("<path>: <reason> (the trace stops here)") and the run goes on without it.
    explicit TFrameTrace(std::ostream* out, std::string path = {}, TReport reportFailure = {})
        : FOut(out), FPath(std::move(path)), FReportFailure(std::move(reportFailure)),
          FStart(std::chrono::steady_clock::now())
    {
    }

    void Received(const std::uint8_t* frame, std::size_t size) { Line("<", frame, size, true); }
    void Sent(const std::uint8_t* frame, std::size_t size) { Line(">", frame, size, false); }

private:
    void Line(const char* direction, const std::uint8_t* frame, std::size_t size, bool incoming);

    std::ostream* FOut;  // null: no trace, or no more of it
    std::string FPath;
    TReport FReportFailure;
    std::chrono::steady_clock::time_point FStart;
};
