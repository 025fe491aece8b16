// The machine-readable side of `upk flash`: the outcome table, and every event
// the run writes read back by the several-port parent into the same values.
#include "cli/EventSink.h"
#include "cli/ExitCodes.h"
#include "cli/RunRecord.h"
#include "cli/Schema.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <vector>

namespace {

// RecordedOutcome maps Outcome to the value that gets a name, so rows may share a Name and still
// differ in ExitCode: LineHungUp and PortError are both "port-error", yet end with kExitIncomplete
// and kExitPortFailed.
struct TOutcomeCase {
    TRunOutcome Outcome;
    const char* Name;
    int ExitCode;
};

// Exit codes and record names come from the outcome alone, whatever text the operator reads.
TEST(SchemaTest, EveryRunOutcomeHasItsNameAndExitCode)
{
    // The rows are written out by hand, not drawn from the enumeration, so a new TRunOutcome value
    // goes unchecked until it gets a row here.
    const std::vector<TOutcomeCase> cases = {
        {TRunOutcome::Completed, "done", kExitOk},
        {TRunOutcome::CompletedWithWarning, "done", kExitOk},
        {TRunOutcome::Stopped, "stopped", kExitIncomplete},
        {TRunOutcome::HwIncompatible, "hw-incompatible", kExitIncomplete},
        {TRunOutcome::SwIncompatible, "sw-incompatible", kExitIncomplete},
        {TRunOutcome::PageError, "page-error", kExitIncomplete},
        {TRunOutcome::Defective, "defective", kExitIncomplete},
        {TRunOutcome::LineHungUp, "port-error", kExitIncomplete},
        {TRunOutcome::NoInstrument, "timeout", kExitIncomplete},
        {TRunOutcome::PortError, "port-error", kExitPortFailed},
        {TRunOutcome::FileUnreadable, "stopped", kExitBadInput},
    };
    for (const TOutcomeCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_STREQ(OutcomeName(RecordedOutcome(c.Outcome)), c.Name);
        EXPECT_EQ(ExitCodeOf(c.Outcome), c.ExitCode);
        // Reading a name back gives the recorded value, not the run's own outcome. "stopped"
        // stands for both Stopped and FileUnreadable, so the exit code cannot be worked out from
        // the name.
        EXPECT_EQ(ParseOutcome(c.Name), RecordedOutcome(c.Outcome));
    }
    // A name outside the table must give an empty result rather than fall back to some default
    // outcome.
    EXPECT_EQ(ParseOutcome("finished"), std::nullopt);
}

// Standard output captured for the life of the object.
class TCapturedOutput {
public:
    // rdbuf(new) installs the new buffer and returns the one it replaces, which FOld keeps for the
    // destructor.
    TCapturedOutput() : FOld(std::cout.rdbuf(FText.rdbuf())) {}
    // The destructor's body runs before the members are destroyed, so std::cout has its old buffer
    // back before FText's goes away, also when a failed ASSERT leaves the block early.
    ~TCapturedOutput() { std::cout.rdbuf(FOld); }
    // A newline at the end of the text adds no empty last line, so the count equals the number of
    // events as long as each is written as one terminated line.
    std::vector<std::string> Lines() const
    {
        std::vector<std::string> lines;
        std::istringstream in(FText.str());
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

private:
    // Must stay declared before FOld: members are initialised in this order, and FOld's
    // initialiser already uses FText's buffer.
    std::ostringstream FText;
    std::streambuf* FOld;
};

TEST(SchemaTest, EveryEventTheRunWritesReadsBackIntoTheSameValues)
{
    // The order matters, since line i is compared with entry i. The newline and the non-ASCII
    // letter in the first end message must survive on a single line. The elapsed time 1.25 fits in
    // three decimals; a value such as 0.12349 would be written as 0.123 and not compare equal.
    const std::vector<TEventBody> written = {
        TQuestionEvent{TQuestion::Start, true},
        TQuestionEvent{TQuestion::Hardware, false},
        TQuestionEvent{TQuestion::Software, true},
        TOpenEvent{},
        TPortFailedEvent{"/dev/ttyUSB0: Permission denied"},
        TInstrumentEvent{"2.105.3", "1.2.0.3"},
        TProgressEvent{7, 24, 546, 1.25},
        TNoteEvent{TNoteTopic::NextInstrument, "Connect the next instrument and switch it on."},
        TNoteEvent{TNoteTopic::Waiver, "The version check was waived."},
        TNoteEvent{TNoteTopic::Record, "the run's record was not written: record.jsonl: No space left on device"},
        TNoteEvent{TNoteTopic::PortAbsent, "serial=A1 matches no port; waiting for it to be plugged in."},
        TNoteEvent{TNoteTopic::Page, "Station page at http://127.0.0.1:8080/"},
        TEndEvent{TOutcome::Done, 0, "Loading is successfully completed!\nÄ"},
        TEndEvent{TOutcome::HwIncompatible, 1, "Device's hardware version is incompatible with the loading file!"},
        TEndEvent{TOutcome::Timeout, 1, "no valid frame"},
        TEndEvent{TOutcome::PortError, 3, "/dev/ttyUSB0: No such file or directory"},
        TEndEvent{TOutcome::Stopped, 1, "a child of another version", "0.9.0"},
        TTotalsEvent{2, 1},
    };
    std::vector<std::string> lines;
    {
        // Through the sink the run writes with, not a copy of it.
        TCapturedOutput output;
        // The port is given once, here, and must turn up in every line the sink writes.
        const auto sink = MakeJsonSink("/dev/ttyUSB0");
        for (const TEventBody& body : written) {
            std::visit(
                [&sink](const auto& event) {
                    using T = std::decay_t<decltype(event)>;
                    // The branch has to be chosen at compile time, because the lambda is
                    // instantiated for each event type and the other branches use fields that type
                    // lacks. A type not named here falls through to Totals.
                    if constexpr (std::is_same_v<T, TQuestionEvent>)
                        sink->Question(event.Which, event.Answer);
                    else if constexpr (std::is_same_v<T, TOpenEvent>)
                        sink->Open(false);
                    else if constexpr (std::is_same_v<T, TPortFailedEvent>)
                        sink->PortFailed(event.Reason);
                    else if constexpr (std::is_same_v<T, TInstrumentEvent>)
                        sink->Instrument(TInstrumentVersions{2, 105, 3, 0x1203});
                    else if constexpr (std::is_same_v<T, TProgressEvent>)
                        sink->Progress(event, "Updating progress:");
                    else if constexpr (std::is_same_v<T, TNoteEvent>)
                        event.Topic == TNoteTopic::Record ? sink->RecordFailed(event.Text)
                                                          : sink->Note(event.Topic, event.Text);
                    else if constexpr (std::is_same_v<T, TEndEvent>)
                        sink->End(event);
                    else
                        sink->Totals(event);
                },
                body);
        }
        // Taken before the block ends, since the captured text goes with the object.
        lines = output.Lines();
    }
    // Stops the test on a mismatch, because the loop indexes both lists with the same i.
    ASSERT_EQ(lines.size(), written.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        const std::optional<TFlashEvent> read = ParseEvent(lines[i]);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->Port, "/dev/ttyUSB0");
        // The time comes from the clock, so only its length can be checked: 24 characters, with
        // milliseconds and the closing Z.
        EXPECT_EQ(read->Time.size(), std::string("2026-12-16T21:40:01.123Z").size());
        EXPECT_TRUE(read->Body == written[i]);
        // Compares the text itself, so key order and number format must survive the round trip as
        // well as the values.
        EXPECT_EQ(JsonLine(EventToJson(*read)), lines[i]) << "the parent writes back what it read";
    }
}

// The event names and fields programs already read stay as they are.
TEST(SchemaTest, EventFieldsKeepTheirNamesAndOrder)
{
    // With port and time fixed the whole line can be compared. No updater version is given here,
    // so the line must carry kProjectVersion.
    const TFlashEvent end{"COM7", "2026-12-16T21:40:01.123Z", TEndEvent{TOutcome::SwIncompatible, 1, "why"}};
    EXPECT_EQ(JsonLine(EventToJson(end)), R"({"event":"end","port":"COM7","time":"2026-12-16T21:40:01.123Z",)"
                                          R"("outcome":"sw-incompatible","exit_code":1,"message":"why",)"
                                          R"("updater":")" + std::string(kProjectVersion) + R"("})");
    // Elapsed time is written to three decimals: 0.12349 becomes 0.123.
    const TFlashEvent progress{"p", "t", TProgressEvent{3, 4, 100, 0.12349}};
    EXPECT_EQ(JsonLine(EventToJson(progress)),
              R"({"event":"progress","port":"p","time":"t","page":3,"pages":4,"bytes_sent":100,"elapsed":0.123})");
    // The answer is a bool in the event but "yes" or "no" in the line.
    const TFlashEvent question{"p", "t", TQuestionEvent{TQuestion::Hardware, false}};
    EXPECT_EQ(JsonLine(EventToJson(question)),
              R"({"event":"question","port":"p","time":"t","which":"hardware","answer":"no"})");
}

// A record line keeps the fields programs already read, in their order; the port's identity
// follows them, null where the system knew nothing of the device, then the run's id and station.
TEST(SchemaTest, RecordFieldsKeepTheirOrderWithThePortsIdentityAfterThem)
{
    TRunRecord record;
    record.Port = "/dev/ttyUSB0";
    // Of these seven values the record line carries four: vendor id, product id, serial and
    // location. The descriptive names and the driver get no field.
    record.Identity = TPortIdentity{"0403", "6001", "FTDI", "FT232R USB UART", "A1B2C3", "1-1.3", "ftdi_sio"};
    // The written text is parsed again, so the order checked is that of the line itself. This
    // works only while TJson keeps keys in the order read; sorted keys would put "bytes_in" ahead
    // of "start".
    const TJson line = TJson::parse(JsonLine(RecordToJson(record.Stored())));
    std::vector<std::string> names;
    for (const auto& [name, value] : line.items())
        names.push_back(name);
    // run_id and station are expected although the record sets neither, so a reader finds the same
    // keys in a line whether or not they were filled in.
    EXPECT_EQ(names, (std::vector<std::string>{"start", "end", "port", "file", "sha256", "pages", "page_size",
                                               "hardware", "software", "waivers", "page_frames_sent",
                                               "pages_requested_again", "noise_bytes", "bytes_in", "bytes_out",
                                               "elapsed", "outcome", "exit_code", "message", "updater", "serial",
                                               "vendor_id", "product_id", "location", "run_id", "station"}));
    EXPECT_EQ(line["port"], "/dev/ttyUSB0");
    EXPECT_EQ(line["serial"], "A1B2C3");
    EXPECT_EQ(line["vendor_id"], "0403");
    EXPECT_EQ(line["product_id"], "6001");
    EXPECT_EQ(line["location"], "1-1.3");

    record.Identity = TPortIdentity{};
    // Being const, this object cannot gain a key through operator[], so the four fields must be
    // present and hold null, not be left out.
    const TJson unknown = RecordToJson(record.Stored());
    for (const char* name : {"serial", "vendor_id", "product_id", "location"})
        EXPECT_TRUE(unknown[name].is_null()) << name;
}

TEST(SchemaTest, LinesThatAreNoEventsAreNotRead)
{
    // The lines fail at successive depths: no text, no JSON, JSON that is no object, an unknown
    // event, then known events with an unknown outcome, an unknown question and a page of the
    // wrong type. ParseEvent must return empty for each; an exception would fail the test too.
    for (const char* line : {"", "not json", "[1,2]", R"({"event":"unknown"})", R"({"event":"end","outcome":"x"})",
                             R"({"event":"question","which":"other","answer":"yes"})",
                             R"({"event":"progress","page":"seven"})"}) {
        SCOPED_TRACE(line);
        EXPECT_FALSE(ParseEvent(line).has_value());
    }
}

}  // namespace
