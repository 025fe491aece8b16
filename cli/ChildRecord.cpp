/*
 * Builds a run's record from what the port's process had told before it ended, the run's options,
 * and the update file as read from disk at this point. The file and the instrument's versions are
 * parsed in separate try blocks, so an EError in one costs neither the other's fields nor the rest
 * of the record.
 */
#include "cli/ChildRecord.h"

#include "cli/RecordWriter.h"
#include "cli/RunRecord.h"

#include "platform/Error.h"
#include "platform/Sha256.h"
#include "platform/WholeFile.h"
#include "updatefile/UpdateFile.h"
#include "updatefile/VersionText.h"

TRunRecord ChildRecord(const TChildPort& port, const TEndEvent& end, std::chrono::system_clock::time_point now,
                       const TFlashOptions& options, const std::string& path)
{
    TRunRecord record;
    record.RunId = port.RunId.empty() ? MakeRunId() : port.RunId;
    record.Station = StationName(options.Station);
    record.Start = port.RunStart;
    record.End = now;
    record.Port = port.Port;
    record.Identity = port.Identity;
    record.File = path;
    record.HwCheckWaived = options.SkipHwCheck;
    record.SwCheckWaived = options.SkipSwCheck;
    record.BytesOut = port.BytesSent;
    // Seconds as a fraction: times 1500 ms apart give 1.5.
    record.Elapsed = std::chrono::duration<double>(now - port.RunStart).count();
    record.Outcome = end.Outcome;
    record.ExitCode = end.ExitCode;
    record.Message = end.Message;
    try {
        const TBytes bytes = ReadWholeFile(path);
        // Hashed before parsing, so a file that can be read but is malformed still leaves its
        // Sha256 in the record.
        record.Sha256 = Sha256Hex(bytes.data(), bytes.size());
        const TUpdateFile file = ParseUpdateFile(bytes.data(), bytes.size(), path);
        record.Pages = static_cast<int>(file.Pages.Count());
        record.PageSize = file.PageSize;
    } catch (const EError&) {
        // The line still tells of the run; the file's fields stay empty.
    }
    if (port.Instrument) {
        try {
            // Either parse can throw before the assignment, so Instrument is set whole or not at
            // all.
            const THardwareVersion hardware = ParseHardwareVersion(port.Instrument->Hardware);
            record.Instrument = TInstrumentVersions{hardware.Major, hardware.Minor, hardware.Revision,
                                                    ParseSoftwareVersion(port.Instrument->Software)};
        } catch (const EError&) {
            // Versions the child wrote are always well formed; a line without them is still a line.
        }
    }
    return record;
}
