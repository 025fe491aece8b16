/*
 * Turns each protocol frame into one text line: elapsed milliseconds, direction, the bytes in hex
 * and a decoded meaning. Received and Sent both end in Line, which builds the text and flushes it
 * at once. The first failed write clears the stream pointer, so later frames cost only a null
 * check.
 */
#include "cli/FrameTrace.h"

#include "protocol/Frames.h"

#include <cerrno>
#include <iomanip>
#include <sstream>
#include <string>
#include <system_error>

namespace {

std::string Hex(const std::uint8_t* data, std::size_t size)
{
    std::ostringstream out;
    out << std::hex << std::uppercase << std::setfill('0');
    for (std::size_t i = 0; i < size; ++i)
        out << (i ? " " : "") << std::setw(2) << static_cast<int>(data[i]);
    return out.str();
}

// Takes no size, so frame must hold at least the bytes read here and by TStatusFrame::Decode.
std::string Meaning(const std::uint8_t* frame, bool incoming)
{
    const std::uint8_t type = frame[1];
    // Low byte first: bytes 05 01 give 0x0105, which is 261.
    const std::uint16_t pageWord = static_cast<std::uint16_t>(frame[2] | (frame[3] << 8));
    std::ostringstream out;
    if (!incoming) {
        out << "page frame " << (pageWord & kPageNumberMask);
        return out.str();
    }
    const TStatusFrame status = TStatusFrame::Decode(frame);
    switch (type) {
    case kFramePageRequest:
        out << "request page " << status.PageNumber() << " flags " << std::hex << std::uppercase
            << static_cast<int>(status.Flags());
        break;
    case kFrameProgress:
        out << "progress " << status.PageNumber();
        break;
    case kFrameDefective:
        out << "defective";
        break;
    default:
        out << "type " << static_cast<int>(type) << " (ignored)";
    }
    return out.str();
}

}  // namespace

void TFrameTrace::Line(const char* direction, const std::uint8_t* frame, std::size_t size, bool incoming)
{
    if (!FOut)
        return;
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - FStart).count();
    // A stale errno would be reported as this write's reason; zero selects the plain "cannot be
    // written" text.
    errno = 0;
    *FOut << std::setw(8) << ms << " " << direction << " " << Hex(frame, size) << "  " << Meaning(frame, incoming)
          << "\n";
    // Without the flush a failure could stay hidden in the buffer until a later frame.
    FOut->flush();
    if (*FOut)
        return;
    // errno as the failed write left it.
    const int error = errno;
    FOut = nullptr;
    if (FReportFailure)
        FReportFailure(FPath + ": " + (error ? std::generic_category().message(error) : "cannot be written") +
                       " (the trace stops here)");
}
