#pragma once

#include "records/Record.h"

#include <cstdint>
#include <string>
#include <vector>

// Records with every field set, and set differently from one record to the next, for the
// tests of every store.
inline TRecord FullRecord(int n)
{
    TRecord record;
    record.RunId = MakeRunId();
    record.Station = "station-" + std::to_string(n % 3);
    const std::string day = n % 2 ? "2027-01-02" : "2027-01-03";
    char time[32];
    std::snprintf(time, sizeof time, "T%02d:%02d:%02d.%03dZ", n % 24, n % 60, (n * 7) % 60, n % 1000);
    record.Start = day + time;
    record.End = day + "T23:59:59.999Z";
    record.Port = "/dev/ttyUSB" + std::to_string(n % 4);
    record.File = "/srv/firmware/Übung \"" + std::to_string(n) + "\".upk";
    record.Sha256 = n % 5 ? std::string(64, 'a') : std::string(64, 'b');
    record.Pages = 100 + n;
    record.PageSize = 264;
    if (n % 7) {
        record.Hardware = "2.105." + std::to_string(n % 4);
        record.Software = "1.2.0." + std::to_string(n % 3);
    }
    record.WaiverHardware = n % 2 == 0;
    record.WaiverSoftware = n % 3 == 0;
    record.PageFramesSent = 100 + 2 * n;
    record.PagesRequestedAgain = n % 4;
    record.NoiseBytes = n * 3;
    record.BytesIn = 12 * (100 + n);
    record.BytesOut = 270 * (100 + n);
    record.Elapsed = 10 + (n * 37 % 100) / 8.0;  // whole milliseconds
    static const char* const outcomes[] = {"done", "done", "done", "timeout", "defective", "port_error"};
    record.Outcome = outcomes[n % 6];
    record.ExitCode = record.Outcome == "done" ? 0 : 1;
    record.Message = "line one\nline two, «quoted»";
    record.Updater = "1.0.0";
    if (n % 3) {
        record.Serial = "A1B2C" + std::to_string(n);
        record.VendorId = "0403";
        record.ProductId = "6001";
        record.Location = "1-1." + std::to_string(n % 8);
    }
    return record;
}
