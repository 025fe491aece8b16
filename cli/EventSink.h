#pragma once

#include "cli/RunRecord.h"
#include "cli/Schema.h"

#include <memory>
#include <string>

// Where `upk flash` tells the operator, or a program, what a run does: human
// lines, or one JSON event a line (JSON mode keeps standard error for questions).
// Threading contract: main thread only.
class TEventSink {
public:
    virtual ~TEventSink() = default;

    virtual void BeginRun() {}
    // The run the events from now on belong to; "" between runs.
    virtual void SetRunId(const std::string& /*runId*/) {}
    // Asks the operator; `interactive` says whether standard input is a terminal.
    virtual bool Ask(const std::string& question, bool interactive) = 0;
    virtual void Question(TQuestion /*which*/, bool /*answer*/) {}
    virtual void Open(bool nextInstrument) = 0;
    virtual void PortFailed(const std::string& reason) = 0;
    virtual void Instrument(const TInstrumentVersions& /*versions*/) {}
    // `caption` is the core's progress caption, empty before the first request.
    virtual void Progress(const TProgressEvent& progress, const std::string& caption) = 0;
    virtual void FinalMessage(const std::string& /*text*/) {}
    virtual void Note(TNoteTopic topic, const std::string& text) = 0;
    // Why the run failed, when the final message does not say it.
    virtual void Complain(const std::string& /*text*/) {}
    // A fault beside the run that does not end it: one line on standard error in either mode.
    virtual void Warn(const std::string& /*text*/) {}
    virtual void RecordFailed(const std::string& text) = 0;
    virtual void End(const TEndEvent& /*end*/) {}
    virtual void Totals(const TTotalsEvent& totals) = 0;
};

std::unique_ptr<TEventSink> MakeHumanSink(const std::string& port, bool quiet);
std::unique_ptr<TEventSink> MakeJsonSink(const std::string& port);
