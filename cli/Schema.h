#pragma once

#include "protocol/Outcome.h"

#include "records/RecordJson.h"

#include "Version.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

// Everything `upk flash` writes for programs to read: the `--json` events, the
// `--record` lines, their names and the outcome table. Written here once and
// read back from here by the several-port parent.

// How a run ended, as events and records name it.
enum class TOutcome { Done, Stopped, HwIncompatible, SwIncompatible, PageError, Defective, Timeout, PortError };

// The one table from a run's outcome to its name and exit code.
TOutcome RecordedOutcome(TRunOutcome outcome);
int ExitCodeOf(TRunOutcome outcome);
const char* OutcomeName(TOutcome outcome);
std::optional<TOutcome> ParseOutcome(const std::string& name);

const char* QuestionName(TQuestion question);  // "start", "hardware", "software"
std::optional<TQuestion> ParseQuestion(const std::string& name);

// Field names shared by the events and the record lines.
namespace field {
inline constexpr const char* kEvent = "event";
inline constexpr const char* kPort = "port";
inline constexpr const char* kTime = "time";
inline constexpr const char* kOutcome = "outcome";
inline constexpr const char* kExitCode = "exit_code";
inline constexpr const char* kMessage = "message";
inline constexpr const char* kHardware = "hardware";
inline constexpr const char* kSoftware = "software";
inline constexpr const char* kPages = "pages";
inline constexpr const char* kUpdater = "updater";  // the version of upk that ran
inline constexpr const char* kRunId = "run_id";    // the run an event or a record belongs to
// The port's USB identity, as `upk ports --json` names it.
inline constexpr const char* kSerial = "serial";
inline constexpr const char* kVendorId = "vendor_id";
inline constexpr const char* kProductId = "product_id";
inline constexpr const char* kLocation = "location";
}  // namespace field

// What a note is about, for programs that act on notes.
enum class TNoteTopic {
    NextInstrument,  // --repeat waits for the next instrument
    Waiver,          // how to go on after a waived version check
    Record,          // the run's record line could not be written
    PortAbsent,      // --repeat waits for its selector's adapter to be plugged in again
    Page,            // where the station's page is served
};

// The events of a run, one JSON object a line.
struct TQuestionEvent {
    TQuestion Which = TQuestion::Start;
    bool Answer = false;
    bool operator==(const TQuestionEvent&) const = default;
};
struct TOpenEvent {
    bool operator==(const TOpenEvent&) const = default;
};
struct TPortFailedEvent {
    std::string Reason;  // the failed open, "/dev/ttyUSB0: Permission denied"; the open is retried
    bool operator==(const TPortFailedEvent&) const = default;
};
struct TInstrumentEvent {
    std::string Hardware;  // "major.minor.revision"
    std::string Software;  // "a.b.c.d"
    bool operator==(const TInstrumentEvent&) const = default;
};
struct TProgressEvent {
    int Page = 0;  // pages reported written so far
    int Pages = 0;
    std::uint64_t BytesSent = 0;
    double Elapsed = 0;  // seconds since the port opened, to the millisecond
    bool operator==(const TProgressEvent&) const = default;
};
struct TNoteEvent {
    TNoteTopic Topic = TNoteTopic::NextInstrument;
    std::string Text;
    bool operator==(const TNoteEvent&) const = default;
};
struct TEndEvent {
    TOutcome Outcome = TOutcome::Stopped;
    int ExitCode = 0;
    std::string Message;
    std::string Updater = kProjectVersion;  // read back: the writer's, empty when it named none
    bool operator==(const TEndEvent&) const = default;
};
struct TTotalsEvent {
    int Done = 0;
    int Failed = 0;
    bool operator==(const TTotalsEvent&) const = default;
};

using TEventBody = std::variant<TQuestionEvent, TOpenEvent, TPortFailedEvent, TInstrumentEvent, TProgressEvent,
                                TNoteEvent, TEndEvent, TTotalsEvent>;

struct TFlashEvent {
    std::string Port;
    std::string Time;  // IsoTime
    TEventBody Body;
    std::string RunId = {};  // the run's id, for the events of a run; written as "run_id" when there is one
    bool operator==(const TFlashEvent&) const = default;
};

TJson EventToJson(const TFlashEvent& event);
// An event line as the run wrote it; nothing for a line that is no event of this schema.
std::optional<TFlashEvent> ParseEvent(const std::string& line);
