#pragma once

#include "platform/Types.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

using TSimClock = std::chrono::steady_clock;
using TSimTime = TSimClock::time_point;

// The instrument's receiver. Bytes are stamped with the time the line would
// have delivered them: each one 10 bit times after it was read or after the
// byte before it, whichever is later. Page frames are then cut out the way a receiver on
// the line would: skip to the sync byte, wait for the whole frame, test it,
// and after a failed checksum resynchronise one byte further on.
// Not thread-safe; used by the simulator's run alone.
class TPageScanner {
public:
    explicit TPageScanner(unsigned baud);

    void Feed(const std::uint8_t* data, std::size_t count, TSimTime readAt);

    enum class TVerdict {
        NeedMore,       // no complete candidate yet
        Valid,          // the page frame asked for
        BadChecksum,    // a candidate of the expected length whose checksum fails
        WrongType,      // checksum right, but not a page frame
        WrongPageWord,  // a page frame answering some other request
    };
    struct TFound {
        TVerdict Verdict = TVerdict::NeedMore;
        TBytes Frame;          // the frame, when Valid
        TSimTime CompleteAt{};  // when its last byte was on the line, when Valid
    };
    // Looks for the page frame with this page word and total size. Every call
    // other than NeedMore consumes what it judged.
    TFound Next(std::uint16_t pageWord, std::size_t frameSize);

    // Drops everything buffered (a frame that never completed); returns the byte count.
    std::size_t Discard();
    std::size_t Buffered() const { return FBytes.size(); }
    std::uint64_t SkippedBytes() const { return FSkipped; }  // bytes before a sync byte

private:
    void DropFront(std::size_t count);

    TSimClock::duration FByteTime;
    TSimTime FLastAt{};
    TBytes FBytes;
    std::vector<TSimTime> FTimes;  // line time of each buffered byte
    std::uint64_t FSkipped = 0;
};
