/*
 * Turns the figures of one run into a JSON object whose fields keep the order of the assignments
 * here, since TJson is an ordered type.
 */
#include "cli/RunRecord.h"

#include "updatefile/UpdateFile.h"

#include <cmath>

TJson TRunRecord::ToJson() const
{
    TJson line;
    line["start"] = IsoTime(Start);
    line["end"] = IsoTime(End);
    line[field::kPort] = Port;
    line["file"] = File;
    line["sha256"] = Sha256;
    line[field::kPages] = Pages;
    line["page_size"] = PageSize;
    // Without instrument versions both fields are still there, as null.
    line[field::kHardware] = Instrument ? TJson(Instrument->Hardware()) : TJson();
    line[field::kSoftware] = Instrument ? TJson(Instrument->Software()) : TJson();
    line["waivers"] = {{field::kHardware, HwCheckWaived}, {field::kSoftware, SwCheckWaived}};
    line["page_frames_sent"] = PageFramesSent;
    line["pages_requested_again"] = PagesRequestedAgain;
    line["noise_bytes"] = NoiseBytes;
    line["bytes_in"] = BytesIn;
    line["bytes_out"] = BytesOut;
    // Seconds, rounded to three decimals: 12.34567 becomes 12.346.
    line["elapsed"] = std::round(Elapsed * 1000) / 1000;
    line[field::kOutcome] = OutcomeName(Outcome);
    line[field::kExitCode] = ExitCode;
    line[field::kMessage] = Message;
    line[field::kUpdater] = Updater;
    // An empty string stands for unknown and becomes null, so the field itself is there in every
    // record.
    const auto known = [](const std::string& value) { return value.empty() ? TJson() : TJson(value); };
    line[field::kSerial] = known(Identity.Serial);
    line[field::kVendorId] = known(Identity.VendorId);
    line[field::kProductId] = known(Identity.ProductId);
    line[field::kLocation] = known(Identity.Location);
    return line;
}
