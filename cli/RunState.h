#pragma once

#include "protocol/Outcome.h"

#include <optional>
#include <string>

// An outcome with the operator's text for it.
struct TRunReport {
    TRunOutcome Outcome = TRunOutcome::Stopped;
    std::string Text;
};

// What the current run has come to, as the terminal view learns it from the
// core; the session reads it to supervise the run and to end it.
// Threading contract: main thread only.
class TRunState {
public:
    void Begin() { *this = TRunState{}; }
    void PortOpened() { FPortOpened = true; }
    // The core's final message.
    void Finished(TRunOutcome outcome, const std::string& text) { FFinal = TRunReport{outcome, text}; }
    // Nothing more will be answered: the I/O thread ended, the line hung up, or the file could not be read.
    // The first failure is the run's.
    void Failed(TRunOutcome outcome, const std::string& text)
    {
        if (!FFailure)
            FFailure = TRunReport{outcome, text};
    }

    bool PortOpenedOnce() const { return FPortOpened; }
    const std::optional<TRunReport>& Final() const { return FFinal; }
    const std::optional<TRunReport>& Failure() const { return FFailure; }

private:
    bool FPortOpened = false;
    std::optional<TRunReport> FFinal;
    std::optional<TRunReport> FFailure;
};
