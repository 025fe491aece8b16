/*
 * Passes what the updater core reports and asks on to the event sink, adding figures from the run
 * statistics and keeping the few flags that silence repeats within a run or across runs.
 */
#include "cli/TerminalView.h"

#include "cli/FlashOptions.h"
#include "platform/Console.h"

// The options must name at least one port: the first serves until SetPort replaces it.
TTerminalView::TTerminalView(const TFlashOptions& options, TEventSink& sink, const TRunStats& stats,
                             TFrameTrace& trace)
    : FOptions(options), FSink(sink), FStats(stats), FTrace(trace), FPort(options.Ports.front()),
      FInteractive(IsTerminal(TStdStream::Input))
{
}

void TTerminalView::BeginRun(bool nextInstrument)
{
    FNextInstrument = nextInstrument;
    FPortFailShown = false;
    FSink.BeginRun();
}

// The first failed open is worth a line: the link keeps trying quietly.
void TTerminalView::PortOpenFailed(const EError& error)
{
    if (FOptions.Quiet || FPortFailShown)
        return;
    FPortFailShown = true;
    FSink.PortFailed(error.Message());
}

void TTerminalView::PageWritten(int position, int pages)
{
    TProgressEvent progress;
    // Positions count from 0, so position 0 of 40 is shown as page 1 of 40.
    progress.Page = position + 1;
    progress.Pages = pages;
    progress.BytesSent = FStats.BytesOut();
    progress.Elapsed = std::chrono::duration<double>(TRunStats::TClock::now() - FStats.OpenedAt()).count();
    FSink.Progress(progress, FCaption);
}

bool TTerminalView::AskYesNo(TQuestion question, const std::string&, const std::string& text)
{
    const bool start = question == TQuestion::Start;
    // Only a yes to the start question is remembered, and BeginRun leaves it standing; a no is
    // asked again.
    const bool answer = start && (FOptions.Yes || FStartAnswered) ? true : FSink.Ask(text, FInteractive);
    if (start && answer)
        FStartAnswered = true;
    FSink.Question(question, answer);
    return answer;
}
