#pragma once

#include "cli/Schema.h"
#include "platform/PortIdentity.h"
#include "protocol/RunObserver.h"
#include "records/Record.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

// Everything one run leaves in its record stores, as the run knows it.
struct TRunRecord {
    std::string RunId;    // made when the run starts
    std::string Station;  // the host's name, or --station
    std::chrono::system_clock::time_point Start;
    std::chrono::system_clock::time_point End;
    std::string Port;
    std::string File;
    std::string Sha256;
    int Pages = 0;
    std::uint32_t PageSize = 0;
    std::optional<TInstrumentVersions> Instrument;
    bool HwCheckWaived = false;
    bool SwCheckWaived = false;
    std::uint64_t PageFramesSent = 0;
    std::uint64_t PagesRequestedAgain = 0;  // pages asked for more than once
    std::uint64_t NoiseBytes = 0;           // received bytes that were no valid frame
    std::uint64_t BytesIn = 0;
    std::uint64_t BytesOut = 0;
    double Elapsed = 0;
    TOutcome Outcome = TOutcome::Stopped;
    int ExitCode = 0;
    std::string Message;
    std::string Updater = kProjectVersion;
    // What the system knew of the port's device when it appeared; written after the fields
    // above (serial, vendor_id, product_id, location; null where unknown).
    TPortIdentity Identity;

    // As the stores keep it.
    TRecord Stored() const;
};
