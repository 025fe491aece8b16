// The simulator's page scanner on any byte stream.
//
// Input: bytes 0-1 the line speed in baud (0: not paced), bytes 2-3 the frame
// size looked for (0..1023); then records of a length byte n, a pause byte (ms
// since the read before), the page word asked for (2 bytes, low first) and n
// bytes. Each record is one read: fed, then judged until the scanner needs more.
//
// Properties: no crash or hang; the scanner agrees with a plain model of the
// receiver it documents: which bytes it skips, what each verdict consumes, the
// frame and line time it returns, and what it still holds.

#include "FuzzSupport.h"

#include "protocol/Frames.h"
#include "sim/PageScanner.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>

namespace {

// The receiver as its header describes it, byte by byte.
struct TModel {
    TSimClock::duration ByteTime{};
    TSimTime LastAt{};
    std::deque<std::uint8_t> Bytes;
    std::deque<TSimTime> Times;
    std::uint64_t Skipped = 0;

    void Feed(const std::uint8_t* data, std::size_t count, TSimTime readAt)
    {
        for (std::size_t i = 0; i < count; ++i) {
            LastAt = std::max(readAt, LastAt) + ByteTime;
            Bytes.push_back(data[i]);
            Times.push_back(LastAt);
        }
    }
    void Drop(std::size_t count)
    {
        Bytes.erase(Bytes.begin(), Bytes.begin() + static_cast<std::ptrdiff_t>(count));
        Times.erase(Times.begin(), Times.begin() + static_cast<std::ptrdiff_t>(count));
    }
};

using TVerdict = TPageScanner::TVerdict;

void Judge(TPageScanner& scanner, TModel& model, std::uint16_t pageWord, std::size_t frameSize)
{
    // Every verdict but NeedMore consumes at least one byte, so this ends.
    const std::size_t rounds = model.Bytes.size() + 1;
    for (std::size_t round = 0;; ++round) {
        FUZZ_REQUIRE(round < rounds);
        const TPageScanner::TFound found = scanner.Next(pageWord, frameSize);

        const auto sync = std::find(model.Bytes.begin(), model.Bytes.end(), kSync);
        const auto skipped = static_cast<std::size_t>(sync - model.Bytes.begin());
        model.Skipped += skipped;
        model.Drop(skipped);
        FUZZ_REQUIRE(scanner.SkippedBytes() == model.Skipped);

        if (found.Verdict == TVerdict::NeedMore) {
            FUZZ_REQUIRE(frameSize < 4 || model.Bytes.size() < frameSize);
            FUZZ_REQUIRE(found.Frame.empty());
            FUZZ_REQUIRE(scanner.Buffered() == model.Bytes.size());
            return;
        }
        FUZZ_REQUIRE(frameSize >= 4 && model.Bytes.size() >= frameSize);
        const TBytes candidate(model.Bytes.begin(), model.Bytes.begin() + static_cast<std::ptrdiff_t>(frameSize));
        const auto sent = static_cast<std::uint16_t>(candidate[frameSize - 2] | candidate[frameSize - 1] << 8);
        TVerdict expected = TVerdict::Valid;
        if (sent != CalcCrc(0, candidate.data() + 1, static_cast<std::uint16_t>(frameSize - 3)))
            expected = TVerdict::BadChecksum;
        else if (candidate[1] != kFramePage)
            expected = TVerdict::WrongType;
        else if (static_cast<std::uint16_t>(candidate[2] | candidate[3] << 8) != pageWord)
            expected = TVerdict::WrongPageWord;
        FUZZ_REQUIRE(found.Verdict == expected);

        if (expected == TVerdict::Valid) {
            FUZZ_REQUIRE(found.Frame == candidate);
            FUZZ_REQUIRE(found.CompleteAt == model.Times[frameSize - 1]);
        } else {
            FUZZ_REQUIRE(found.Frame.empty());
        }
        // A broken frame may hide the start of a good one: only its sync byte goes.
        model.Drop(expected == TVerdict::BadChecksum ? 1 : frameSize);
        FUZZ_REQUIRE(scanner.Buffered() == model.Bytes.size());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 4)
        return 0;
    const unsigned baud = static_cast<unsigned>(data[0] | data[1] << 8);
    const std::size_t frameSize = static_cast<std::size_t>(data[2] | data[3] << 8) & 0x3FF;

    TPageScanner scanner(baud);
    TModel model;
    model.ByteTime = baud == 0 ? TSimClock::duration::zero()
                               : std::chrono::duration_cast<TSimClock::duration>(
                                     std::chrono::nanoseconds(10'000'000'000LL / baud));
    TSimTime readAt = TSimTime{} + std::chrono::hours(1);

    std::size_t pos = 4;
    while (pos + 4 <= size) {
        const std::size_t n = std::min<std::size_t>(data[pos], size - pos - 4);
        readAt += std::chrono::milliseconds(data[pos + 1]);
        const auto pageWord = static_cast<std::uint16_t>(data[pos + 2] | data[pos + 3] << 8);
        const std::uint8_t* bytes = data + pos + 4;
        pos += 4 + n;

        scanner.Feed(bytes, n, readAt);
        model.Feed(bytes, n, readAt);
        FUZZ_REQUIRE(scanner.Buffered() == model.Bytes.size());
        Judge(scanner, model, pageWord, frameSize);
    }
    FUZZ_REQUIRE(scanner.Discard() == model.Bytes.size());
    FUZZ_REQUIRE(scanner.Buffered() == 0);
    return 0;
}
