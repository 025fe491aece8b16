#pragma once

#include "records/RecordJson.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// One run as every store keeps it: the fields of a record line, by the names
// the line and the database columns use, plus the run's id and its station.
struct TRecord {
    std::string RunId;  // unique, made when the run starts (MakeRunId)
    std::string Station;
    std::string Start;  // IsoTime
    std::string End;
    std::string Port;
    std::string File;
    std::string Sha256;
    std::int64_t Pages = 0;
    std::int64_t PageSize = 0;
    std::optional<std::string> Hardware;  // "major.minor.revision" as the instrument told it
    std::optional<std::string> Software;
    bool WaiverHardware = false;
    bool WaiverSoftware = false;
    std::int64_t PageFramesSent = 0;
    std::int64_t PagesRequestedAgain = 0;
    std::int64_t NoiseBytes = 0;
    std::int64_t BytesIn = 0;
    std::int64_t BytesOut = 0;
    double Elapsed = 0;   // seconds, to the millisecond
    std::string Outcome;  // "done", "stopped", ...
    std::int64_t ExitCode = 0;
    std::string Message;
    std::string Updater;
    std::optional<std::string> Serial;
    std::optional<std::string> VendorId;
    std::optional<std::string> ProductId;
    std::optional<std::string> Location;

    bool operator==(const TRecord&) const = default;
};

// The columns of a database's table of runs, in the order the stores bind and read them: every
// column but the two in front is the record field of its name.
inline constexpr const char* kRecordColumns[] = {
    "run_id",          "station",          "start",       "\"end\"",    "port",      "file",
    "sha256",          "pages",            "page_size",   "hardware",   "software",  "waiver_hardware",
    "waiver_software", "page_frames_sent", "pages_requested_again", "noise_bytes", "bytes_in", "bytes_out",
    "elapsed",         "outcome",          "exit_code",   "message",    "updater",   "serial",
    "vendor_id",       "product_id",       "location"};

// The record line's object: the fields in the order lines have always had them, then run_id
// and station.
TJson RecordToJson(const TRecord& record);

// A record from a line's object; a line written before runs had ids gets one derived from its
// text (ContentRunId), so the same line always has the same id. Raises EError naming the field
// that is missing or of the wrong kind.
TRecord RecordFromJson(const TJson& line, std::string_view text);

// A fresh id: 128 random bits as a UUID (version 4), "0f8fad5b-d9cb-469f-a165-70867728950e".
std::string MakeRunId();

// The id of a line without one: from the SHA-256 of its text, in the same form.
std::string ContentRunId(std::string_view text);
