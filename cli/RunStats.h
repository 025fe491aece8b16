#pragma once

#include "cli/RunRecord.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>

// The figures of one run, as its frames pass: what the progress lines, the
// time limits and the record read.
class TRunStats {
public:
    using TClock = std::chrono::steady_clock;

    void Begin(TClock::time_point now);
    void PortOpened(TClock::time_point now);
    // Returns true for the run's first valid frame, which names the instrument.
    bool FrameReceived(const std::uint8_t* frame, std::size_t size, TClock::time_point now);
    void FrameSent(std::size_t size, TClock::time_point now);
    void NoiseSkipped(std::size_t bytes);

    TClock::time_point OpenedAt() const { return FOpenedAt; }
    TClock::time_point LastFrame() const { return FLastFrame; }
    // The run's last step forward: the port opened, a page frame sent, a page reported
    // written. Requests left unanswered while earlier page frames wait do not count.
    TClock::time_point LastProgress() const { return FLastProgress; }
    const std::optional<TInstrumentVersions>& Instrument() const { return FInstrument; }
    std::uint64_t PageFramesSent() const { return FPageFramesSent; }
    std::uint64_t PagesRequestedAgain() const { return FPagesRequestedAgain; }
    std::uint64_t NoiseBytes() const { return FNoiseBytes; }
    std::uint64_t BytesIn() const { return FBytesIn; }
    std::uint64_t BytesOut() const { return FBytesOut; }

private:
    TClock::time_point FOpenedAt;
    TClock::time_point FLastFrame;
    TClock::time_point FLastProgress;
    std::optional<TInstrumentVersions> FInstrument;
    std::uint64_t FPageFramesSent = 0;
    std::uint64_t FPagesRequestedAgain = 0;
    std::uint64_t FNoiseBytes = 0;
    std::uint64_t FBytesIn = 0;
    std::uint64_t FBytesOut = 0;
    std::unordered_map<std::uint16_t, int> FRequests;  // page requests per page
};
