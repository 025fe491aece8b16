/*
 * Turns run outcomes into recorded names and exit codes, and run events into JSON objects and
 * back. EventToJson names an event by its variant index and writes the fields of its body;
 * ParseEvent checks a line, and BodyOf finds the alternative by that name and fills it. Both
 * directions share the same name tables and field constants, so a field added to one needs its
 * counterpart in the other. Nothing here keeps state between calls.
 */
#include "cli/Schema.h"

#include "cli/ExitCodes.h"

#include <cmath>
#include <cstdio>

namespace {

// The exit code stands beside the recorded outcome because it cannot be worked out from it: one
// recorded outcome may go with different codes.
struct TOutcomeRow {
    TOutcome Recorded;
    int ExitCode;
};

// Every outcome has its row: the build refuses a switch over an enumeration that misses one
// of its values (-Werror=switch), so a new outcome cannot pass unnamed.
constexpr TOutcomeRow Row(TRunOutcome outcome)
{
    // Several run outcomes share a recorded one. LineHungUp and PortError are both recorded as
    // PortError, yet the first exits with kExitIncomplete and the second with kExitPortFailed;
    // FileUnreadable is recorded as Stopped but exits with kExitBadInput.
    switch (outcome) {
    case TRunOutcome::Completed:
    case TRunOutcome::CompletedWithWarning:
        return {TOutcome::Done, kExitOk};
    case TRunOutcome::Stopped:
        return {TOutcome::Stopped, kExitIncomplete};
    case TRunOutcome::HwIncompatible:
        return {TOutcome::HwIncompatible, kExitIncomplete};
    case TRunOutcome::SwIncompatible:
        return {TOutcome::SwIncompatible, kExitIncomplete};
    case TRunOutcome::PageError:
        return {TOutcome::PageError, kExitIncomplete};
    case TRunOutcome::Defective:
        return {TOutcome::Defective, kExitIncomplete};
    case TRunOutcome::LineHungUp:
        return {TOutcome::PortError, kExitIncomplete};
    case TRunOutcome::NoInstrument:
        return {TOutcome::Timeout, kExitIncomplete};
    case TRunOutcome::PortError:
        return {TOutcome::PortError, kExitPortFailed};
    case TRunOutcome::FileUnreadable:
        return {TOutcome::Stopped, kExitBadInput};
    }
    // Reached only by a value cast from outside the enumeration, since each enumerator returns
    // above.
    throw EError("an outcome out of its enumeration");
}

// A value and its name in the events and records.
template <typename TValue>
struct TNamed {
    TValue Value;
    const char* Name;
};

template <typename TValue, std::size_t N>
const char* NameIn(const TNamed<TValue> (&table)[N], TValue value, const char* otherwise)
{
    // Unlike the switch in Row, a table missing an enumerator still builds; the caller's fallback
    // is then what gets written.
    for (const TNamed<TValue>& row : table)
        if (row.Value == value)
            return row.Name;
    return otherwise;
}

template <typename TValue, std::size_t N>
std::optional<TValue> ValueIn(const TNamed<TValue> (&table)[N], const std::string& name)
{
    // Compares the text itself, case included: "done" finds its row, "Done" gives nullopt.
    for (const TNamed<TValue>& row : table)
        if (name == row.Name)
            return row.Value;
    return std::nullopt;
}

// These names are the written format. After a rename, ParseOutcome no longer accepts lines that
// carry the former name.
constexpr TNamed<TOutcome> kOutcomeNames[] = {
    {TOutcome::Done, "done"},
    {TOutcome::Stopped, "stopped"},
    {TOutcome::HwIncompatible, "hw-incompatible"},
    {TOutcome::SwIncompatible, "sw-incompatible"},
    {TOutcome::PageError, "page-error"},
    {TOutcome::Defective, "defective"},
    {TOutcome::Timeout, "timeout"},
    {TOutcome::PortError, "port-error"},
};

constexpr TNamed<TQuestion> kQuestionNames[] = {
    {TQuestion::Start, "start"},
    {TQuestion::Hardware, "hardware"},
    {TQuestion::Software, "software"},
};

constexpr TNamed<TNoteTopic> kTopicNames[] = {
    {TNoteTopic::NextInstrument, "next-instrument"},
    {TNoteTopic::Waiver, "waiver"},
    {TNoteTopic::Record, "record"},
    {TNoteTopic::PortAbsent, "port-absent"},
    {TNoteTopic::Page, "page"},
};

// Event names, in the order of TEventBody's alternatives.
constexpr const char* kEventNames[] = {"question", "open", "port-failed", "instrument",
                                       "progress", "note", "end",         "totals"};
// Checks the count only. Two names swapped would still build, and events would then go out under
// each other's names.
static_assert(std::size(kEventNames) == std::variant_size_v<TEventBody>);

// Field names of one event each.
constexpr const char* kWhich = "which";
constexpr const char* kAnswer = "answer";
constexpr const char* kReason = "reason";
constexpr const char* kPage = "page";
constexpr const char* kBytesSent = "bytes_sent";
constexpr const char* kElapsed = "elapsed";
constexpr const char* kText = "text";
constexpr const char* kTopic = "topic";
constexpr const char* kDone = "done";
constexpr const char* kFailed = "failed";

const char* TopicName(TNoteTopic topic)
{
    return NameIn(kTopicNames, topic, "");
}

std::optional<TNoteTopic> ParseTopic(const std::string& name)
{
    return ValueIn(kTopicNames, name);
}

double Milliseconds(double seconds)
{
    // For example, 1.23456 becomes 1234.56, rounds to 1235 and comes back as 1.235.
    return std::round(seconds * 1000) / 1000;
}

// The body of an event of the named kind, read from its fields; nothing when a field is missing or wrong.
template <std::size_t I = 0>
std::optional<TEventBody> BodyOf(const std::string& name, const TJson& json)
{
    // Ends the recursion once no name has matched. It has to be a constexpr branch, because
    // variant_alternative_t does not compile for an index past the last alternative.
    if constexpr (I == std::variant_size_v<TEventBody>) {
        return std::nullopt;
    } else {
        // Tries the alternatives in order: "progress" fails at indexes 0 to 3 and matches at 4,
        // which makes TBody a TProgressEvent.
        if (name != kEventNames[I])
            return BodyOf<I + 1>(name, json);
        using TBody = std::variant_alternative_t<I, TEventBody>;
        // Starts from the member defaults. TOpenEvent has no fields and so no branch below; it is
        // returned as it is.
        TBody body;
        if constexpr (std::is_same_v<TBody, TQuestionEvent>) {
            // A question name without a row drops the whole event, as do an unknown topic and an
            // unknown outcome further down.
            const auto which = ParseQuestion(json.value(kWhich, ""));
            if (!which)
                return std::nullopt;
            body.Which = *which;
            // Only the exact text "yes" counts as consent; anything else reads as no.
            body.Answer = json.value(kAnswer, "") == "yes";
        } else if constexpr (std::is_same_v<TBody, TPortFailedEvent>) {
            body.Reason = json.value(kReason, "");
        } else if constexpr (std::is_same_v<TBody, TInstrumentEvent>) {
            body.Hardware = json.value(field::kHardware, "");
            body.Software = json.value(field::kSoftware, "");
        } else if constexpr (std::is_same_v<TBody, TProgressEvent>) {
            // An absent number falls back to zero and the event is kept, while one of the wrong
            // type throws and is caught in ParseEvent.
            body.Page = json.value(kPage, 0);
            body.Pages = json.value(field::kPages, 0);
            body.BytesSent = json.value(kBytesSent, std::uint64_t{0});
            body.Elapsed = json.value(kElapsed, 0.0);
        } else if constexpr (std::is_same_v<TBody, TNoteEvent>) {
            const auto topic = ParseTopic(json.value(kTopic, ""));
            if (!topic)
                return std::nullopt;
            body.Topic = *topic;
            body.Text = json.value(kText, "");
        } else if constexpr (std::is_same_v<TBody, TEndEvent>) {
            const auto outcome = ParseOutcome(json.value(field::kOutcome, ""));
            if (!outcome)
                return std::nullopt;
            body.Outcome = *outcome;
            // An end event without an exit code reads as incomplete, not as the member's default
            // of 0, so a missing code does not pass for success.
            body.ExitCode = json.value(field::kExitCode, kExitIncomplete);
            body.Message = json.value(field::kMessage, "");
            // Replaces the member's default, kProjectVersion, so that a line naming no updater is
            // not credited with the reader's own version.
            body.Updater = json.value(field::kUpdater, "");
        } else if constexpr (std::is_same_v<TBody, TTotalsEvent>) {
            body.Done = json.value(kDone, 0);
            body.Failed = json.value(kFailed, 0);
        }
        return TEventBody(std::move(body));
    }
}

}  // namespace

TOutcome RecordedOutcome(TRunOutcome outcome)
{
    return Row(outcome).Recorded;
}

int ExitCodeOf(TRunOutcome outcome)
{
    return Row(outcome).ExitCode;
}

const char* OutcomeName(TOutcome outcome)
{
    // An outcome without a row would be written as "stopped" and read back as TOutcome::Stopped.
    return NameIn(kOutcomeNames, outcome, "stopped");
}

std::optional<TOutcome> ParseOutcome(const std::string& name)
{
    return ValueIn(kOutcomeNames, name);
}

const char* QuestionName(TQuestion question)
{
    return NameIn(kQuestionNames, question, "");
}

std::optional<TQuestion> ParseQuestion(const std::string& name)
{
    return ValueIn(kQuestionNames, name);
}


TJson EventToJson(const TFlashEvent& event)
{
    // The variant's index selects the name, which is why kEventNames must follow the order of
    // TEventBody.
    TJson json{{field::kEvent, kEventNames[event.Body.index()]}, {field::kPort, event.Port}};
    // The key is left out for an event that belongs to no run; ParseEvent accepts lines without
    // it.
    if (!event.RunId.empty())
        json[field::kRunId] = event.RunId;
    json[field::kTime] = event.Time;
    std::visit(
        [&json](const auto& body) {
            using TBody = std::decay_t<decltype(body)>;
            // A TOpenEvent matches none of these branches and carries just the common fields.
            if constexpr (std::is_same_v<TBody, TQuestionEvent>) {
                json[kWhich] = QuestionName(body.Which);
                json[kAnswer] = body.Answer ? "yes" : "no";
            } else if constexpr (std::is_same_v<TBody, TPortFailedEvent>) {
                json[kReason] = body.Reason;
            } else if constexpr (std::is_same_v<TBody, TInstrumentEvent>) {
                json[field::kHardware] = body.Hardware;
                json[field::kSoftware] = body.Software;
            } else if constexpr (std::is_same_v<TBody, TProgressEvent>) {
                json[kPage] = body.Page;
                json[field::kPages] = body.Pages;
                json[kBytesSent] = body.BytesSent;
                // Rounding loses digits, so an event with a finer elapsed time does not compare
                // equal to itself once read back.
                json[kElapsed] = Milliseconds(body.Elapsed);
            } else if constexpr (std::is_same_v<TBody, TNoteEvent>) {
                json[kText] = body.Text;
                json[kTopic] = TopicName(body.Topic);
            } else if constexpr (std::is_same_v<TBody, TEndEvent>) {
                json[field::kOutcome] = OutcomeName(body.Outcome);
                json[field::kExitCode] = body.ExitCode;
                json[field::kMessage] = body.Message;
                json[field::kUpdater] = body.Updater;
            } else if constexpr (std::is_same_v<TBody, TTotalsEvent>) {
                json[kDone] = body.Done;
                json[kFailed] = body.Failed;
            }
        },
        event.Body);
    return json;
}

std::optional<TFlashEvent> ParseEvent(const std::string& line)
{
    // With exceptions turned off, malformed text yields a discarded value instead of a throw.
    const TJson json = TJson::parse(line, nullptr, false);
    // Valid JSON such as a bare number or an array must stop here too, because value() works only
    // on objects.
    if (json.is_discarded() || !json.is_object())
        return std::nullopt;
    // Covers the body and the common fields alike: a port given as a number rejects the line just
    // as a wrongly typed page does.
    try {
        std::optional<TEventBody> body = BodyOf(json.value(field::kEvent, ""), json);
        if (!body)
            return std::nullopt;
        return TFlashEvent{json.value(field::kPort, ""), json.value(field::kTime, ""), std::move(*body),
                           json.value(field::kRunId, "")};
    } catch (const TJson::exception&) {
        return std::nullopt;  // a field of the wrong type
    }
}
