#pragma once

#include "cli/EventSink.h"
#include "cli/FrameTrace.h"
#include "cli/RunState.h"
#include "cli/RunStats.h"
#include "protocol/Updater.h"

#include <string>

struct TFlashOptions;

// The terminal as the updater core's front-end: it turns what the core shows
// and asks into run figures, run state and events, and answers the questions.
// Threading contract: main thread only, as every call of the core comes.
class TTerminalView : public TUpdaterView {
public:
    TTerminalView(const TFlashOptions& options, TEventSink& sink, TRunStats& stats, TRunState& state,
                  TFrameTrace& trace);

    void AttachUpdater(const TUpdater& updater) { FUpdater = &updater; }
    // The port the next Start opens: what a selector resolved to for this run.
    void SetPort(const std::string& port) { FPort = port; }
    // A new run; a later run of --repeat says nothing of the port it keeps.
    void BeginRun(bool nextInstrument);
    // The stop that follows ends a wait that no instrument answered: no run ends, so the
    // core's final message (a loading left incomplete) is not passed on.
    void StopWaitingQuietly() { FQuietStop = true; }

    // What the core shows.
    void ShowProgressCaption(const std::string& caption) override { FCaption = caption; }
    void ShowPortFailed(bool failed) override;
    void ShowProgress(int position, int max) override;
    void ShowPrompt(const std::string& caption) override;
    void FrameReceived(const std::uint8_t* frame, std::size_t size) override;
    void FrameSent(const TBytes& frame) override;
    void NoiseSkipped(std::size_t bytes) override { FStats.NoiseSkipped(bytes); }
    void RunFailed(TRunOutcome outcome, const std::string& message) override { FState.Failed(outcome, message); }
    void FileReadFailed(const std::string& path, const std::string& reason) override;

    // What the core asks.
    bool AskYesNo(TQuestion question, const std::string& caption, const std::string& text) override;
    void ShowMessage(TRunOutcome outcome, const std::string& caption, const std::string& text) override;
    bool ChooseFile(std::string&) override { return false; }
    std::optional<std::string> SelectedPort() override { return FPort; }

private:
    const TFlashOptions& FOptions;
    TEventSink& FSink;
    TRunStats& FStats;
    TRunState& FState;
    TFrameTrace& FTrace;
    const TUpdater* FUpdater = nullptr;
    std::string FPort;
    bool FInteractive;
    std::string FCaption;
    bool FStartAnswered = false;  // with --repeat the switch-off question is asked once
    bool FNextInstrument = false;
    bool FPortFailShown = false;
    bool FQuietStop = false;
};
