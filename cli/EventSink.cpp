/*
 * Turns the events of a run into output behind one interface, as lines for a person or as JSON
 * objects. The human sink may leave a progress line open on a terminal, so Say, Complain and Ask
 * end it before other text follows. The JSON sink sends its events through Emit, which adds the
 * port, the time and the run id last given to SetRunId; that call therefore has to come before the
 * events of its run.
 */
#include "cli/EventSink.h"

#include "cli/Prompt.h"
#include "platform/Console.h"

#include <iostream>
#include <sstream>

namespace {

// Lines for a person; on a terminal the progress line is rewritten in place.
class THumanSink : public TEventSink {
public:
    THumanSink(std::string port, bool quiet)
        : FPort(std::move(port)), FQuiet(quiet), FProgressTty(IsTerminal(TStdStream::Output))
    {
    }

    // At -1 even 0 % counts as a new step, so a run's first progress is printed off a terminal
    // too. Without the reset, a second run would stay silent until it passed the step the first
    // one reached.
    void BeginRun() override { FLastDecile = -1; }

    bool Ask(const std::string& question, bool) override
    {
        EndLine();
        return AskYesNoOnTerminal(std::cout, question);
    }

    void Open(bool nextInstrument) override
    {
        if (!FQuiet && !nextInstrument)
            Say("Port " + FPort + " is open. Switch the instrument on (or off for 10-20 seconds, then on).");
    }

    void PortFailed(const std::string& reason) override { Say(reason + " (trying again)"); }

    void Progress(const TProgressEvent& progress, const std::string& caption) override
    {
        if (FQuiet)
            return;
        const int done = progress.Page;
        const int max = progress.Pages;
        const double seconds = progress.Elapsed;
        // Pages must not be 0 here. The division rounds down: 37 of 120 pages shows 30 %.
        const int percent = done * 100 / max;
        const double rate = seconds > 0 ? progress.BytesSent / seconds : 0;
        // Average time per page so far, times the pages left: 30 of 120 pages in 12 s leaves 0.4 *
        // 90 = 36 s. Before the first page it shows 0.
        const double left = done > 0 ? seconds / done * (max - done) : 0;
        std::ostringstream line;
        line << (caption.empty() ? "Progress:" : caption) << " " << done << "/" << max << " pages, " << percent
             << "%, " << static_cast<long>(rate) << " B/s, " << static_cast<long>(left + 0.5) << " s left";
        if (FProgressTty) {
            // Erasing to the end of the line removes what a longer previous text would leave
            // behind; with no newline written, the flush is what makes it appear.
            std::cout << "\r" << line.str() << "\033[K" << std::flush;
            FLineOpen = true;
        } else if (percent / 10 > FLastDecile) {
            // 37 % stores 3, so the next line comes at 40 % or later and a log stays short.
            FLastDecile = percent / 10;
            std::cout << line.str() << std::endl;
        }
    }

    void FinalMessage(const std::string& text) override
    {
        std::string shown = text;
        // Say ends the line itself; newlines kept here would show as blank lines.
        while (!shown.empty() && shown.back() == '\n')
            shown.pop_back();
        Say(shown);
    }

    void Note(TNoteTopic, const std::string& text) override { Say(text); }

    void Complain(const std::string& text) override
    {
        // The progress line is on the other stream, but a terminal shows both, so it is ended
        // first.
        EndLine();
        std::cerr << "upk flash: " << text << std::endl;
    }

    void RecordFailed(const std::string& text) override { Complain(text); }
    void Warn(const std::string& text) override { Complain(text); }

    void Totals(const TTotalsEvent& totals) override
    {
        std::cout << "Instruments updated: " << totals.Done << " done, " << totals.Failed << " failed." << std::endl;
    }

private:
    void Say(const std::string& text)
    {
        EndLine();
        std::cout << text << std::endl;
    }

    void EndLine()
    {
        if (FLineOpen) {
            std::cout << "\n";
            FLineOpen = false;
        }
    }

    std::string FPort;
    bool FQuiet;
    bool FProgressTty;
    // True while the last progress text has no newline after it.
    bool FLineOpen = false;
    int FLastDecile = -1;
};

// One JSON object a line on standard output, each with the port and a time stamp.
class TJsonSink : public TEventSink {
public:
    explicit TJsonSink(std::string port) : FPort(std::move(port)) {}

    // Standard output carries the events: a question goes to the operator on standard error.
    bool Ask(const std::string& question, bool interactive) override
    {
        // Without a terminal nothing is asked and the answer is No.
        return interactive && AskYesNoOnTerminal(std::cerr, question);
    }
    void Question(TQuestion which, bool answer) override { Emit(TQuestionEvent{which, answer}); }
    void Open(bool) override { Emit(TOpenEvent{}); }
    void PortFailed(const std::string& reason) override { Emit(TPortFailedEvent{reason}); }
    void Instrument(const TInstrumentVersions& versions) override
    {
        Emit(TInstrumentEvent{versions.Hardware(), versions.Software()});
    }
    void Progress(const TProgressEvent& progress, const std::string&) override { Emit(progress); }
    void Note(TNoteTopic topic, const std::string& text) override { Emit(TNoteEvent{topic, text}); }
    void RecordFailed(const std::string& text) override { Emit(TNoteEvent{TNoteTopic::Record, text}); }
    // Not an event of the run: a person watching standard error is told.
    void Warn(const std::string& text) override { std::cerr << "upk flash: " << text << std::endl; }
    void End(const TEndEvent& end) override { Emit(end); }
    void Totals(const TTotalsEvent& totals) override { Emit(totals); }
    void SetRunId(const std::string& runId) override { FRunId = runId; }

private:
    void Emit(TEventBody body)
    {
        // Stamped when written; std::endl then flushes, so a program reading a pipe gets each
        // event at once.
        const TFlashEvent event{FPort, IsoTime(std::chrono::system_clock::now()), std::move(body), FRunId};
        std::cout << JsonLine(EventToJson(event)) << std::endl;
    }

    std::string FPort;
    std::string FRunId;
};

}  // namespace

std::unique_ptr<TEventSink> MakeHumanSink(const std::string& port, bool quiet)
{
    return std::make_unique<THumanSink>(port, quiet);
}

std::unique_ptr<TEventSink> MakeJsonSink(const std::string& port)
{
    return std::make_unique<TJsonSink>(port);
}
