/*
 * Adds up the bytes, frames and repeated requests of one run and notes when a frame last came and
 * when the run last moved on. Begin clears it all before a run.
 */
#include "cli/RunStats.h"

#include "protocol/Frames.h"

void TRunStats::Begin(TClock::time_point now)
{
    *this = TRunStats{};
    FLastFrame = now;
    FLastProgress = now;
}

void TRunStats::PortOpened(TClock::time_point now)
{
    FOpenedAt = now;
    FLastFrame = now;
    FLastProgress = now;
}

bool TRunStats::FrameReceived(const std::uint8_t* frame, std::size_t size, TClock::time_point now)
{
    FLastFrame = now;
    FBytesIn += size;
    const TStatusFrame status = TStatusFrame::Decode(frame);
    if (status.Type == kFrameProgress)
        FLastProgress = now;
    // Counted at exactly the second request, so a page asked for five times adds one.
    if (status.Type == kFramePageRequest && ++FRequests[status.PageNumber()] == 2)
        ++FPagesRequestedAgain;
    // Only the first frame after Begin gives true and sets the versions.
    if (FInstrument)
        return false;
    FInstrument = TInstrumentVersions{status.HwMajor, status.HwMinor, status.HwRevision, status.SwVersion};
    return true;
}

void TRunStats::FrameSent(std::size_t size, TClock::time_point now)
{
    FLastProgress = now;
    FBytesOut += size;
    ++FPageFramesSent;
}

void TRunStats::NoiseSkipped(std::size_t bytes)
{
    FNoiseBytes += bytes;
    FBytesIn += bytes;
}
