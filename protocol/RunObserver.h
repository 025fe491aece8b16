#pragma once

#include "platform/Error.h"
#include "platform/Types.h"
#include "protocol/Outcome.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

// What the instrument said of itself in its first valid status frame.
struct TInstrumentVersions {
    std::uint8_t HwMajor = 0;
    std::uint16_t HwMinor = 0;
    std::uint8_t HwRevision = 0;
    std::uint16_t SwVersion = 0;

    std::string Hardware() const;  // "major.minor.revision"
    std::string Software() const;  // "a.b.c.d"
};

// An update file the core would not take, and why.
struct TRejectedFile {
    enum class TKind {
        Unreadable,  // the system's error; its message names the file
        BadFormat,   // Message is the reader's "bad format" sentence, Detail says what is wrong
        NoPages,     // reads, but holds nothing to write; the message names the file
        Name,        // refused by its name before it was opened
    };

    std::string Path;
    TKind Kind = TKind::Unreadable;
    std::string Message;
    std::string Detail;  // BadFormat only

    // The reason as the core words it: the message, then the detail.
    std::string Reason() const { return Detail.empty() ? Message : Message + " " + Detail; }
    // One line that names the file: "<path>: <reason>" unless the reason names it already.
    std::string Text() const;
};

// What ended a run.
enum class TEndCause {
    Finished,      // the instrument reported the last page written
    Waived,        // a version check waived at the operator's word ends the run it was given in
    Stopped,       // the operator's Stop
    NotStarted,    // Start was not confirmed, or no port was selected
    FileRejected,  // the update file could not be used (TRunEnd::File)
    RunError,      // the instrument's answer ended it: versions refused, a page it cannot have, defective
    PortFailed,    // the port failed under the run (TRunEnd::Port)
    HungUp,        // the port's line went away
    NotOpened,     // the port did not open within the open limit (TRunEnd::Port: the last failed open)
    NoAnswer,      // the instrument did not answer, or did not move on, within a time limit
};

// How one run ended: exactly one per Start of the core.
struct TRunEnd {
    TRunEnd() = default;
    TRunEnd(TRunOutcome outcome, std::string text, TEndCause cause)
        : Outcome(outcome), Text(std::move(text)), Cause(cause)
    {
    }

    TRunOutcome Outcome = TRunOutcome::Stopped;
    std::string Text;  // for the operator
    TEndCause Cause = TEndCause::Stopped;
    std::optional<TRejectedFile> File;  // FileRejected
    std::optional<EError> Port;         // PortFailed, NotOpened
    bool Started = false;               // confirmed, with a port to open
    bool PortOpened = false;            // the run's port opened

    // The run's final message to the operator ended it; any other end has a reason of its own.
    bool ByFinalMessage() const { return Cause == TEndCause::Finished || Cause == TEndCause::Waived; }
};

// Time limits the core applies to a run, in seconds; none: no limit. A window sets
// none and leaves the run to the operator; a command sets them so that a run
// always ends.
struct TRunLimits {
    std::optional<double> Open;        // from Start to the port open
    std::optional<double> FirstFrame;  // from the open to the instrument's first answer
    std::optional<double> Answer;      // once it answered: between two steps forward
    std::optional<double> Whole;       // from Start to the end
};

// A run as it happens, as values: what a front-end that logs, counts or
// supervises a run attaches to the core. Every method is a no-op by default.
// Threading contract: every call comes in the main thread, in the order of the run;
// several observers hear each call in the order they were attached.
class TRunObserver {
public:
    virtual ~TRunObserver() = default;

    virtual void RunStarted() {}                               // Start, before the file is read
    virtual void PortRequested(const std::string& /*port*/) {} // confirmed: the port is to open
    virtual void PortOpenFailed(const EError& /*error*/) {}    // one failed attempt; the link tries again
    virtual void PortOpened() {}
    virtual void InstrumentAnswered(const TInstrumentVersions& /*versions*/) {}  // the run's first valid frame
    virtual void FrameReceived(const std::uint8_t* /*frame*/, std::size_t /*size*/) {}  // every valid frame
    virtual void NoiseSkipped(std::size_t /*bytes*/) {}  // received bytes that were no valid frame
    // A page asked for; `times` counts the requests for it in this run, this one included.
    virtual void PageRequested(std::uint16_t /*page*/, int /*times*/) {}
    virtual void PageSent(std::uint16_t /*page*/, const TBytes& /*frame*/) {}
    // The instrument reported page `position` (0-based) of `pages` written.
    virtual void PageWritten(int /*position*/, int /*pages*/) {}
    virtual void RunEnded(const TRunEnd& /*end*/) {}
};
