#pragma once

#include "platform/Error.h"

#include <string>

// How one update run ended, as a value. The operator's text travels beside it;
// front-ends decide from this alone (exit codes, events, records).
enum class TRunOutcome {
    Completed,             // the last page was reported written
    CompletedWithWarning,  // completed with the software check waived
    Stopped,               // ended before the last page: Stop, a waiver, or never started
    HwIncompatible,        // the operator refused to waive the hardware check
    SwIncompatible,        // the operator refused to waive the software check
    PageError,             // the instrument asked for a page the file does not have
    Defective,             // the instrument reported that it cannot be programmed
    LineHungUp,            // the port's line went away under the run
    NoInstrument,          // no valid frame within the front-end's time limit
    PortError,             // the port could not be opened, or failed under the run
    FileUnreadable,        // the update file could not be read when the run began
};

// The questions the core asks the operator.
enum class TQuestion {
    Start,     // switch the instrument off and confirm
    Hardware,  // waive the hardware version check?
    Software,  // waive the software version warning?
};

// An error of the update run that ends the I/O thread: its text and what it means.
class ERunError : public EError {
public:
    ERunError(TRunOutcome outcome, std::string message) : EError(std::move(message)), FOutcome(outcome) {}
    TRunOutcome Outcome() const noexcept { return FOutcome; }

private:
    TRunOutcome FOutcome;
};
