/*
 * Collects the figures of a run from the observer calls and hands them out through plain getters.
 * The calls only add to counters or set a value, and RunStarted clears everything, so the getters
 * tell of the latest run alone.
 */
#pragma once

#include "protocol/RunObserver.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

// The figures of one run, as the core tells it: what the progress lines and the
// record read. A new run (RunStarted) starts them afresh.
class TRunStats : public TRunObserver {
public:
    using TClock = std::chrono::steady_clock;

    void RunStarted() override { *this = TRunStats{}; }
    void PortOpened() override { FOpenedAt = TClock::now(); }
    void InstrumentAnswered(const TInstrumentVersions& versions) override { FInstrument = versions; }
    void FrameReceived(const std::uint8_t*, std::size_t size) override { FBytesIn += size; }
    // Noise counts as received bytes too: a frame of 20 bytes and 3 bytes of noise give BytesIn 23
    // and NoiseBytes 3.
    void NoiseSkipped(std::size_t bytes) override
    {
        FNoiseBytes += bytes;
        FBytesIn += bytes;
    }
    void PageRequested(std::uint16_t, int times) override
    {
        // Exactly 2, not 2 or more: calls with 1, 2 and 3 for one page add one in all.
        if (times == 2)
            ++FPagesRequestedAgain;
    }
    void PageSent(std::uint16_t, const TBytes& frame) override
    {
        // A page sent again counts again, in bytes and in frames.
        FBytesOut += frame.size();
        ++FPageFramesSent;
    }

    TClock::time_point OpenedAt() const { return FOpenedAt; }
    const std::optional<TInstrumentVersions>& Instrument() const { return FInstrument; }
    std::uint64_t PageFramesSent() const { return FPageFramesSent; }
    std::uint64_t PagesRequestedAgain() const { return FPagesRequestedAgain; }
    std::uint64_t NoiseBytes() const { return FNoiseBytes; }
    std::uint64_t BytesIn() const { return FBytesIn; }
    std::uint64_t BytesOut() const { return FBytesOut; }

private:
    // The clock's epoch until PortOpened is called.
    TClock::time_point FOpenedAt;
    std::optional<TInstrumentVersions> FInstrument;
    std::uint64_t FPageFramesSent = 0;
    std::uint64_t FPagesRequestedAgain = 0;  // pages asked for more than once
    std::uint64_t FNoiseBytes = 0;
    std::uint64_t FBytesIn = 0;
    std::uint64_t FBytesOut = 0;
};
