#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ostream>

// `--trace`: every frame in and out, in hex with its meaning, one line each,
// stamped with the milliseconds since the trace began.
class TFrameTrace {
public:
    explicit TFrameTrace(std::ostream* out) : FOut(out), FStart(std::chrono::steady_clock::now()) {}

    void Received(const std::uint8_t* frame, std::size_t size) { Line("<", frame, size, true); }
    void Sent(const std::uint8_t* frame, std::size_t size) { Line(">", frame, size, false); }

private:
    void Line(const char* direction, const std::uint8_t* frame, std::size_t size, bool incoming);

    std::ostream* FOut;  // null: no trace
    std::chrono::steady_clock::time_point FStart;
};
