/*
 * Flattens what a run knows of itself into the record its stores keep: times become text, the
 * outcome becomes its name and the counters become signed 64-bit integers.
 */
#include "cli/RunRecord.h"

#include "updatefile/UpdateFile.h"

#include <cmath>

TRecord TRunRecord::Stored() const
{
    TRecord stored;
    stored.RunId = RunId;
    stored.Station = Station;
    stored.Start = IsoTime(Start);
    stored.End = IsoTime(End);
    stored.Port = Port;
    stored.File = File;
    stored.Sha256 = Sha256;
    stored.Pages = Pages;
    stored.PageSize = PageSize;
    // Without an instrument's versions there is nothing to convert, so both fields stay as TRecord
    // initialises them.
    if (Instrument) {
        stored.Hardware = Instrument->Hardware();
        stored.Software = Instrument->Software();
    }
    stored.WaiverHardware = HwCheckWaived;
    stored.WaiverSoftware = SwCheckWaived;
    stored.PageFramesSent = static_cast<std::int64_t>(PageFramesSent);
    stored.PagesRequestedAgain = static_cast<std::int64_t>(PagesRequestedAgain);
    stored.NoiseBytes = static_cast<std::int64_t>(NoiseBytes);
    stored.BytesIn = static_cast<std::int64_t>(BytesIn);
    stored.BytesOut = static_cast<std::int64_t>(BytesOut);
    stored.Elapsed = std::round(Elapsed * 1000) / 1000;  // to the millisecond in every store
    stored.Outcome = OutcomeName(Outcome);
    stored.ExitCode = ExitCode;
    stored.Message = Message;
    stored.Updater = Updater;
    // An empty identity string means the system did not know the value; it becomes nullopt so that
    // stores can keep unknown apart from a real text.
    const auto known = [](const std::string& value) {
        return value.empty() ? std::nullopt : std::optional<std::string>(value);
    };
    stored.Serial = known(Identity.Serial);
    stored.VendorId = known(Identity.VendorId);
    stored.ProductId = known(Identity.ProductId);
    stored.Location = known(Identity.Location);
    return stored;
}
