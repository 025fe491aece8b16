#pragma once

#include "updatefile/UpdateFile.h"

#include <cstdint>
#include <optional>
#include <string>

// The order in which the instrument asks for its pages. The page that is
// reported written last ends the updater's run, so it always comes last.
enum class TPageOrder { Sequential, Random };

// The hardware version an instrument reports, in the order of a status frame.
struct THwVersion {
    std::uint16_t Minor = 0;
    std::uint8_t Revision = 0;
    std::uint8_t Major = 0;
    bool operator==(const THwVersion&) const = default;
};

// How the simulated instrument behaves. Every fault is off by default.
struct TSimOptions {
    // Attach
    std::string LinkPath;       // with a pty: a symbolic link to it, removed at the end
    bool StartOnOpen = false;   // with a pty: each run switches on when the updater opens it

    // What the instrument reports; unset: the first compatible entry of Expect, else 0.
    std::optional<std::uint16_t> SwVersion;
    std::optional<THwVersion> HwVersion;
    bool Loading = false;       // hardware major 0xFF
    std::uint8_t Flags = 0;     // flag nibble of every request
    bool RandomFlags = false;   // a random flag nibble per request instead

    // Timing (milliseconds) and the run
    int StartDelayMs = 0;
    int WriteMs = 0;
    int AnswerTimeoutMs = 1000;
    int Retries = 3;            // further requests for a page that got no valid answer
    int Pages = 0;              // 0: the page count of Expect
    int PageSize = 264;         // bytes per page with its header, when there is no Expect
    std::optional<TUpdateFile> Expect;
    unsigned Baud = 38400;      // 0: unpaced

    // Faults
    std::uint32_t Seed = 1;     // of the first run; each further run takes the next number
    double Garbage = 0;         // chance of a burst of noise before each frame sent
    double Split = 0;           // chance of a frame sent in two parts with a pause between them
    double Corrupt = 0;         // chance of a broken checksum per page request
    double Drop = 0;            // chance of ignoring a valid page frame
    int DefectiveAt = -1;       // send the device-defective report instead of asking for this page
    int BadPage = -1;           // the first request asks for this page (beyond the last one)
    int UnknownType = -1;       // one valid frame of this type before the first request
    TPageOrder Order = TPageOrder::Sequential;
    bool Silent = false;        // never send anything
    // Page requests sent back to back before the first page, for the pages in turn,
    // reading nothing until the last has gone out; what comes until one answer
    // time-out later is thrown away.
    int Flood = 0;
};

// "A.B.C.D", each 0..15, into the four nibbles of a software version word.
std::uint16_t ParseSwVersion(const std::string& text);
// "MAJOR.MINOR.REVISION": 0..255, 0..65535, 0..255.
THwVersion ParseHwVersion(const std::string& text);
// "0".."F" (hex nibble); "random" is the caller's business.
std::uint8_t ParseFlagNibble(const std::string& text);

// Raises EError naming the first option that cannot work.
void ValidateSimOptions(const TSimOptions& options);

// What the options come to once Expect has filled in what they leave open.
int SimPageCount(const TSimOptions& options);
std::size_t SimPageWords(const TSimOptions& options, int page);  // data words of that page's frame
std::uint16_t SimSwVersion(const TSimOptions& options);
THwVersion SimHwVersion(const TSimOptions& options);  // major 0xFF when Loading
