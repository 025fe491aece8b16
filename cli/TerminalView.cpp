#include "cli/TerminalView.h"

#include "cli/FlashOptions.h"
#include "platform/Console.h"

TTerminalView::TTerminalView(const TFlashOptions& options, TEventSink& sink, TRunStats& stats, TRunState& state,
                             TFrameTrace& trace)
    : FOptions(options), FSink(sink), FStats(stats), FState(state), FTrace(trace), FPort(options.Ports.front()),
      FInteractive(IsTerminal(TStdStream::Input))
{
}

void TTerminalView::BeginRun(bool nextInstrument)
{
    FNextInstrument = nextInstrument;
    FPortFailShown = false;
    FQuietStop = false;
    FState.Begin();
    FStats.Begin(TRunStats::TClock::now());
    FSink.BeginRun();
}

// The first failed open is worth a line: the connector keeps trying quietly.
void TTerminalView::ShowPortFailed(bool failed)
{
    if (!failed || FOptions.Quiet || FPortFailShown || !FUpdater)
        return;
    FPortFailShown = true;
    FSink.PortFailed(FUpdater->LastOpenError().Message());
}

void TTerminalView::ShowProgress(int position, int max)
{
    if (!FState.PortOpenedOnce() || max <= 0)
        return;
    TProgressEvent progress;
    progress.Page = position + 1;
    progress.Pages = max;
    progress.BytesSent = FStats.BytesOut();
    progress.Elapsed = std::chrono::duration<double>(TRunStats::TClock::now() - FStats.OpenedAt()).count();
    FSink.Progress(progress, FCaption);
}

void TTerminalView::ShowPrompt(const std::string&)
{
    FState.PortOpened();
    FStats.PortOpened(TRunStats::TClock::now());
    FSink.Open(FNextInstrument);
}

void TTerminalView::FrameReceived(const std::uint8_t* frame, std::size_t size)
{
    if (FStats.FrameReceived(frame, size, TRunStats::TClock::now()))
        FSink.Instrument(*FStats.Instrument());
    FTrace.Received(frame, size);
}

void TTerminalView::FrameSent(const TBytes& frame)
{
    FStats.FrameSent(frame.size(), TRunStats::TClock::now());
    FTrace.Sent(frame.data(), frame.size());
}

// The reason names the file where the system's error did; a format error does not.
void TTerminalView::FileReadFailed(const std::string& path, const std::string& reason)
{
    FState.Failed(TRunOutcome::FileUnreadable, reason.rfind(path, 0) == 0 ? reason : path + ": " + reason);
}

bool TTerminalView::AskYesNo(TQuestion question, const std::string&, const std::string& text)
{
    const bool start = question == TQuestion::Start;
    const bool answer = start && (FOptions.Yes || FStartAnswered) ? true : FSink.Ask(text, FInteractive);
    if (start && answer)
        FStartAnswered = true;
    FSink.Question(question, answer);
    return answer;
}

void TTerminalView::ShowMessage(TRunOutcome outcome, const std::string&, const std::string& text)
{
    FState.Finished(outcome, text);
    if (!FQuietStop)
        FSink.FinalMessage(text);
}
