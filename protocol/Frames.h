#pragma once

#include "platform/Types.h"
#include "updatefile/UpdateFile.h"

#include <cstdint>

constexpr std::uint8_t kSync = 0x55;
constexpr std::size_t kStatusFrameSize = 12;

// Frame types (second byte of every frame).
constexpr std::uint8_t kFrameProgress = 1;     // instrument: page written
constexpr std::uint8_t kFramePageRequest = 2;  // instrument: send me a page
constexpr std::uint8_t kFramePage = 3;         // updater: one page
constexpr std::uint8_t kFrameDefective = 4;    // instrument: cannot be programmed

constexpr std::uint16_t kPageNumberMask = 0x0FFF;

// Bit-serial checksum, polynomial 0x1021, data bits shifted in at the bottom.
std::uint16_t CalcCrc(std::uint16_t start, const std::uint8_t* data, std::uint16_t count);

// Twelve bytes: sync 0x55 and the checksum over bytes 1..9 at bytes 10..11 (low first).
bool IsValidStatusFrame(const std::uint8_t* frame);

// How many more bytes complete the status frame that would begin at the buffer's
// first sync byte; a whole frame's size when there is no sync byte. Never 0.
std::size_t StatusFrameBytesMissing(const TBytes& buffer);

// The fields of a status frame.
struct TStatusFrame {
    std::uint8_t Type = 0;
    std::uint16_t SwVersion = 0;
    std::uint16_t HwMinor = 0;
    std::uint8_t HwRevision = 0;
    std::uint8_t HwMajor = 0;
    std::uint16_t PageWord = 0;

    std::uint16_t PageNumber() const { return PageWord & kPageNumberMask; }
    std::uint8_t Flags() const { return static_cast<std::uint8_t>(PageWord >> 12); }

    static TStatusFrame Decode(const std::uint8_t* frame);  // 12 bytes, checksum not tested
    bool operator==(const TStatusFrame&) const = default;
};

// The 12 bytes of a status frame with its checksum (the instrument's side).
TBytes BuildStatusFrame(const TStatusFrame& fields);

// The page frame answering a request: the request's page word unchanged, the
// page's header and words, the checksum. 14 + 2 * W bytes.
TBytes BuildPageFrame(std::uint16_t pageWord, const TVarLoadPage& page);
