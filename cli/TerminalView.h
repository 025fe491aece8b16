#pragma once

#include "cli/EventSink.h"
#include "cli/FrameTrace.h"
#include "cli/RunStats.h"
#include "protocol/Updater.h"

#include <string>

struct TFlashOptions;

// The terminal as the updater core's front-end: it answers the core's questions,
// prints its final message and turns the run, as the core tells it, into events.
// Threading contract: main thread only, as every call of the core comes.
class TTerminalView : public TUpdaterView, public TRunObserver {
public:
    TTerminalView(const TFlashOptions& options, TEventSink& sink, const TRunStats& stats, TFrameTrace& trace);

    // The port the next Start opens: what a selector resolved to for this run.
    void SetPort(const std::string& port) { FPort = port; }
    // A new run; a later run of --repeat says nothing of the port it keeps.
    void BeginRun(bool nextInstrument);

    // What the core shows.
    void ShowProgressCaption(const std::string& caption) override { FCaption = caption; }

    // The run as it goes (heard after the figures).
    void PortOpenFailed(const EError& error) override;
    void PortOpened() override { FSink.Open(FNextInstrument); }
    void InstrumentAnswered(const TInstrumentVersions& versions) override { FSink.Instrument(versions); }
    void FrameReceived(const std::uint8_t* frame, std::size_t size) override { FTrace.Received(frame, size); }
    void PageSent(std::uint16_t, const TBytes& frame) override { FTrace.Sent(frame.data(), frame.size()); }
    void PageWritten(int position, int pages) override;

    // What the core asks.
    bool AskYesNo(TQuestion question, const std::string& caption, const std::string& text) override;
    void ShowMessage(TRunOutcome, const std::string&, const std::string& text) override { FSink.FinalMessage(text); }
    bool ChooseFile(std::string&) override { return false; }
    std::optional<std::string> SelectedPort() override { return FPort; }

private:
    const TFlashOptions& FOptions;
    TEventSink& FSink;
    const TRunStats& FStats;
    TFrameTrace& FTrace;
    std::string FPort;
    bool FInteractive;
    std::string FCaption;
    bool FStartAnswered = false;  // with --repeat the switch-off question is asked once
    bool FNextInstrument = false;
    bool FPortFailShown = false;
};
