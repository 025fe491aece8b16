/*
 * Builds, checks and decodes the frames that updater and instrument exchange, with 16-bit fields
 * low byte first. Both builders append fields in wire order and the checksum last, since it covers
 * what the buffer already holds. Received bytes must pass IsValidStatusFrame before Decode, which
 * checks nothing itself.
 */
#include "protocol/Frames.h"

#include <algorithm>

namespace {

std::uint16_t ReadU16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

void AppendU16(TBytes& out, std::uint16_t value)
{
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void AppendChecksum(TBytes& frame)
{
    // Over every byte after the sync byte; a page frame is bounded so the count fits 16 bits.
    AppendU16(frame, CalcCrc(0, frame.data() + 1, static_cast<std::uint16_t>(frame.size() - 1)));
}

}  // namespace

// No zero bits are run through after the data, so results differ from common CRC-16 routines with
// this polynomial: from start 0, bytes 0x12 0x34 give 0x1234.
std::uint16_t CalcCrc(std::uint16_t start, const std::uint8_t* data, std::uint16_t count)
{
    std::uint16_t r = start;
    for (std::uint16_t i = 0; i < count; ++i) {
        for (int bit = 7; bit >= 0; --bit) {
            const bool top = (r & 0x8000) != 0;
            r = static_cast<std::uint16_t>((r << 1) | ((data[i] >> bit) & 1));
            if (top)
                r ^= 0x1021;
        }
    }
    return r;
}

std::size_t StatusFrameBytesMissing(const TBytes& buffer)
{
    // Two stray bytes, the sync byte and four more make `have` 5, so 7 are missing. With 12 or
    // more from the sync byte on, the answer is again 12, not 0.
    const auto sync = std::find(buffer.begin(), buffer.end(), kSync);
    const auto have = static_cast<std::size_t>(buffer.end() - sync);
    return have < kStatusFrameSize ? kStatusFrameSize - have : kStatusFrameSize;
}

bool IsValidStatusFrame(const std::uint8_t* frame)
{
    return frame[0] == kSync && ReadU16(frame + 10) == CalcCrc(0, frame + 1, 9);
}

TStatusFrame TStatusFrame::Decode(const std::uint8_t* frame)
{
    TStatusFrame f;
    f.Type = frame[1];
    f.SwVersion = ReadU16(frame + 2);
    f.HwMinor = ReadU16(frame + 4);
    f.HwRevision = frame[6];
    f.HwMajor = frame[7];
    // Flags stay in the top four bits: 0x3005 is page 5 with flags 3.
    f.PageWord = ReadU16(frame + 8);
    return f;
}

TBytes BuildStatusFrame(const TStatusFrame& fields)
{
    TBytes frame;
    frame.reserve(kStatusFrameSize);
    frame.push_back(kSync);
    frame.push_back(fields.Type);
    AppendU16(frame, fields.SwVersion);
    AppendU16(frame, fields.HwMinor);
    frame.push_back(fields.HwRevision);
    frame.push_back(fields.HwMajor);
    AppendU16(frame, fields.PageWord);
    AppendChecksum(frame);
    return frame;
}

TBytes BuildPageFrame(std::uint16_t pageWord, const TVarLoadPage& page)
{
    TBytes frame;
    // 14 is sync, type, page word (2), header (8) and checksum (2).
    frame.reserve(14 + 2 * page.Words.size());
    frame.push_back(kSync);
    frame.push_back(kFramePage);
    AppendU16(frame, pageWord);
    frame.insert(frame.end(), page.Header.begin(), page.Header.end());
    for (std::uint16_t w : page.Words)
        AppendU16(frame, w);
    AppendChecksum(frame);
    return frame;
}
