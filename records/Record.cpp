/*
 * Turns a run's record into the JSON object of its line and back, and makes the ids that tell runs
 * apart. RecordToJson writes an unknown text as null, and RecordFromJson takes null and a missing
 * key alike for those fields, while the others must be there and of the right kind. A line without
 * an id gets one from ContentRunId, which depends on the line's text alone; MakeRunId draws a
 * random one instead. Both ids go through UuidText, so they have one form and differ in their
 * version digit.
 */
#include "records/Record.h"

#include "platform/Error.h"
#include "platform/Sha256.h"

#include <cmath>
#include <cstdio>
#include <random>

namespace {

// An unknown value becomes an explicit null, so the key stays in the line; TextOrNull turns it
// back into nullopt.
TJson Known(const std::optional<std::string>& value)
{
    return value ? TJson(*value) : TJson();
}

std::string UuidText(const std::uint8_t (&bytes)[16])
{
    // The text takes 36 characters and the closing zero, which fits in 40.
    char text[40];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

// A field of a record line, of the kind it must have.
const TJson& Field(const TJson& line, const char* name)
{
    // Looked up with find, because operator[] on a const object requires the key to exist.
    const auto found = line.find(name);
    if (found == line.end())
        throw EError(std::string("no \"") + name + "\"");
    // The reference points into `line` and is good only as long as that object lives unchanged.
    return *found;
}

std::string Text(const TJson& line, const char* name)
{
    const TJson& value = Field(line, name);
    if (!value.is_string())
        throw EError(std::string("\"") + name + "\" is not a text");
    return value.get<std::string>();
}

std::optional<std::string> TextOrNull(const TJson& line, const char* name)
{
    // A missing key and a null mean the same here, but a value of another kind, such as a number,
    // is still refused.
    const auto found = line.find(name);
    if (found == line.end() || found->is_null())
        return std::nullopt;
    if (!found->is_string())
        throw EError(std::string("\"") + name + "\" is not a text");
    return found->get<std::string>();
}

std::int64_t Whole(const TJson& line, const char* name)
{
    const TJson& value = Field(line, name);
    // The test goes by how the number was parsed: 3 passes, 3.0 is a floating-point value and is
    // refused.
    if (!value.is_number_integer())
        throw EError(std::string("\"") + name + "\" is not a whole number");
    return value.get<std::int64_t>();
}

}  // namespace

TJson RecordToJson(const TRecord& record)
{
    // TJson keeps keys in the order they are first assigned, so the order of these statements is
    // the order in the line.
    TJson line;
    line["start"] = record.Start;
    line["end"] = record.End;
    line["port"] = record.Port;
    line["file"] = record.File;
    line["sha256"] = record.Sha256;
    line["pages"] = record.Pages;
    line["page_size"] = record.PageSize;
    line["hardware"] = Known(record.Hardware);
    line["software"] = Known(record.Software);
    // A nested object of two booleans; RecordFromJson insists on both.
    line["waivers"] = {{"hardware", record.WaiverHardware}, {"software", record.WaiverSoftware}};
    line["page_frames_sent"] = record.PageFramesSent;
    line["pages_requested_again"] = record.PagesRequestedAgain;
    line["noise_bytes"] = record.NoiseBytes;
    line["bytes_in"] = record.BytesIn;
    line["bytes_out"] = record.BytesOut;
    // Rounded to the millisecond: 12.34567 becomes 12345.67, then 12346, then 12.346. A record
    // with a finer Elapsed therefore does not compare equal after a round trip.
    line["elapsed"] = std::round(record.Elapsed * 1000) / 1000;
    line["outcome"] = record.Outcome;
    line["exit_code"] = record.ExitCode;
    line["message"] = record.Message;
    line["updater"] = record.Updater;
    line["serial"] = Known(record.Serial);
    line["vendor_id"] = Known(record.VendorId);
    line["product_id"] = Known(record.ProductId);
    line["location"] = Known(record.Location);
    line["run_id"] = record.RunId;
    line["station"] = record.Station;
    return line;
}

TRecord RecordFromJson(const TJson& line, std::string_view text)
{
    if (!line.is_object())
        throw EError("not a record: not a JSON object");
    TRecord record;
    record.RunId = TextOrNull(line, "run_id").value_or("");
    // Missing, null and empty ids all end here. The id hashes `text` as given, so a caller must
    // pass the line's exact text each time: one more space gives another id.
    if (record.RunId.empty())
        record.RunId = ContentRunId(text);
    record.Station = TextOrNull(line, "station").value_or("");
    record.Start = Text(line, "start");
    record.End = Text(line, "end");
    record.Port = Text(line, "port");
    record.File = Text(line, "file");
    record.Sha256 = Text(line, "sha256");
    record.Pages = Whole(line, "pages");
    record.PageSize = Whole(line, "page_size");
    record.Hardware = TextOrNull(line, "hardware");
    record.Software = TextOrNull(line, "software");
    const TJson& waivers = Field(line, "waivers");
    // The object test comes first since value() throws on anything else. An absent key yields the
    // null default, which is not a boolean, so absent and wrong-kind flags fail alike.
    if (!waivers.is_object() || !waivers.value("hardware", TJson()).is_boolean() ||
        !waivers.value("software", TJson()).is_boolean())
        throw EError("\"waivers\" is not {\"hardware\": true|false, \"software\": true|false}");
    record.WaiverHardware = waivers["hardware"].get<bool>();
    record.WaiverSoftware = waivers["software"].get<bool>();
    record.PageFramesSent = Whole(line, "page_frames_sent");
    record.PagesRequestedAgain = Whole(line, "pages_requested_again");
    record.NoiseBytes = Whole(line, "noise_bytes");
    record.BytesIn = Whole(line, "bytes_in");
    record.BytesOut = Whole(line, "bytes_out");
    const TJson& elapsed = Field(line, "elapsed");
    // Unlike the counts, a whole number and a fraction are both taken: 12 reads as 12.0.
    if (!elapsed.is_number())
        throw EError("\"elapsed\" is not a number");
    record.Elapsed = elapsed.get<double>();
    record.Outcome = Text(line, "outcome");
    record.ExitCode = Whole(line, "exit_code");
    record.Message = Text(line, "message");
    record.Updater = Text(line, "updater");
    record.Serial = TextOrNull(line, "serial");
    record.VendorId = TextOrNull(line, "vendor_id");
    record.ProductId = TextOrNull(line, "product_id");
    record.Location = TextOrNull(line, "location");
    return record;
}

std::string MakeRunId()
{
    // random_device is the system's generator (getrandom, rand_s); 32 bits at a time.
    static thread_local std::random_device source;
    std::uint8_t bytes[16];
    for (int i = 0; i < 16; i += 4) {
        const std::uint32_t word = source();
        // The word is split lowest byte first: 0x11223344 gives 44, 33, 22, 11.
        for (int k = 0; k < 4; ++k)
            bytes[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
    }
    // The version and variant take six of the 128 bits, which leaves 122 random ones.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // the RFC 4122 variant
    return UuidText(bytes);
}

std::string ContentRunId(std::string_view text)
{
    const std::string digest = Sha256Hex(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    std::uint8_t bytes[16];
    // Each byte comes from two hex digits, so the first 32 of the digest's 64 are used: "a5" gives
    // 165.
    for (int i = 0; i < 16; ++i)
        bytes[i] = static_cast<std::uint8_t>(std::stoi(digest.substr(2 * i, 2), nullptr, 16));
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x50);  // version 5: derived from a name
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return UuidText(bytes);
}
