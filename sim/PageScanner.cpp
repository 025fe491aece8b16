#include "sim/PageScanner.h"

#include "protocol/Frames.h"

#include <algorithm>

TPageScanner::TPageScanner(unsigned baud)
    : FByteTime(baud == 0 ? TSimClock::duration::zero()
                          : std::chrono::duration_cast<TSimClock::duration>(std::chrono::nanoseconds(10'000'000'000LL / baud)))
{
}

void TPageScanner::Feed(const std::uint8_t* data, std::size_t count, TSimTime readAt)
{
    for (std::size_t i = 0; i < count; ++i) {
        // A byte takes its own time on the line after it was handed over, or after the byte before it.
        FLastAt = std::max(readAt, FLastAt) + FByteTime;
        FBytes.push_back(data[i]);
        FTimes.push_back(FLastAt);
    }
}

TPageScanner::TFound TPageScanner::Next(std::uint16_t pageWord, std::size_t frameSize)
{
    const auto sync = std::find(FBytes.begin(), FBytes.end(), kSync);
    const auto skipped = static_cast<std::size_t>(sync - FBytes.begin());
    FSkipped += skipped;
    DropFront(skipped);
    if (FBytes.size() < frameSize || frameSize < 4)
        return {};

    TFound found;
    const std::uint8_t* f = FBytes.data();
    const auto sent = static_cast<std::uint16_t>(f[frameSize - 2] | f[frameSize - 1] << 8);
    if (sent != CalcCrc(0, f + 1, static_cast<std::uint16_t>(frameSize - 3)))
        found.Verdict = TVerdict::BadChecksum;
    else if (f[1] != kFramePage)
        found.Verdict = TVerdict::WrongType;
    else if (static_cast<std::uint16_t>(f[2] | f[3] << 8) != pageWord)
        found.Verdict = TVerdict::WrongPageWord;
    else
        found.Verdict = TVerdict::Valid;

    if (found.Verdict == TVerdict::BadChecksum) {
        DropFront(1);
        return found;
    }
    if (found.Verdict != TVerdict::Valid) {
        // A sound frame, just not the one asked for: its bounds are known, so it goes whole.
        DropFront(frameSize);
        return found;
    }
    found.Frame.assign(FBytes.begin(), FBytes.begin() + static_cast<std::ptrdiff_t>(frameSize));
    found.CompleteAt = FTimes[frameSize - 1];
    DropFront(frameSize);
    return found;
}

std::size_t TPageScanner::Discard()
{
    const std::size_t n = FBytes.size();
    DropFront(n);
    return n;
}

void TPageScanner::DropFront(std::size_t count)
{
    FBytes.erase(FBytes.begin(), FBytes.begin() + static_cast<std::ptrdiff_t>(count));
    FTimes.erase(FTimes.begin(), FTimes.begin() + static_cast<std::ptrdiff_t>(count));
}
