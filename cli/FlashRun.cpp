#include "cli/Commands.h"
#include "cli/FlashOptions.h"
#include "cli/RunRecord.h"

#include "platform/Console.h"
#include "platform/Error.h"
#include "platform/Event.h"
#include "platform/Sha256.h"
#include "platform/Thread.h"
#include "platform/WholeFile.h"
#include "protocol/Frames.h"
#include "protocol/SerialLink.h"
#include "protocol/Updater.h"
#include "updatefile/UpdateFile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <system_error>
#include <unordered_map>

namespace {

using TClock = std::chrono::steady_clock;
using TWallClock = std::chrono::system_clock;
using TJson = nlohmann::ordered_json;

std::atomic<bool> GInterrupted{false};

void OnInterrupt()
{
    GInterrupted = true;
    InterruptCheckSynchronize();
}

std::string Hex(const std::uint8_t* data, std::size_t size)
{
    std::ostringstream out;
    out << std::hex << std::uppercase << std::setfill('0');
    for (std::size_t i = 0; i < size; ++i)
        out << (i ? " " : "") << std::setw(2) << static_cast<int>(data[i]);
    return out.str();
}

std::string Meaning(const std::uint8_t* frame, bool incoming)
{
    const std::uint8_t type = frame[1];
    const std::uint16_t pageWord = static_cast<std::uint16_t>(frame[2] | (frame[3] << 8));
    std::ostringstream out;
    if (!incoming) {
        out << "page frame " << (pageWord & kPageNumberMask);
        return out.str();
    }
    const TStatusFrame status = TStatusFrame::Decode(frame);
    switch (type) {
    case kFramePageRequest:
        out << "request page " << status.PageNumber() << " flags " << std::hex << std::uppercase
            << static_cast<int>(status.Flags());
        break;
    case kFrameProgress:
        out << "progress " << status.PageNumber();
        break;
    case kFrameDefective:
        out << "defective";
        break;
    default:
        out << "type " << static_cast<int>(type) << " (ignored)";
    }
    return out.str();
}

const char* QuestionName(const std::string& question)
{
    if (question == kStartQuestion)
        return "start";
    if (question == kHwQuestion)
        return "hardware";
    if (question == kSwQuestion)
        return "software";
    return "other";
}

bool StartsWith(const std::string& text, const char* prefix)
{
    return text.rfind(prefix, 0) == 0;
}

// The terminal as the updater's front-end: human lines, or one JSON object per line.
class TTerminalView : public TUpdaterView {
public:
    TTerminalView(const TFlashOptions& options, std::ostream* trace)
        : FOptions(options), FPort(options.Ports.front()), FTrace(trace), FInteractive(IsTerminal(TStdStream::Input)),
          FProgressTty(!options.Json && IsTerminal(TStdStream::Output)), FStart(TClock::now()), FLastFrame(FStart)
    {
    }

    // What the supervising loop reads; BeginRun clears it for the next run.
    bool PortOpened = false;
    TClock::time_point OpenedAt;
    TClock::time_point LastFrame() const { return FLastFrame; }
    std::string FinalMessage;
    std::string Error;
    TLinkPort* Link = nullptr;  // for the reason of a failed open
    bool StartAnswered = false; // with --repeat the switch-off question is asked once
    bool NextInstrument = false; // a later run of --repeat: the port's open is no news

    // The run's figures for the record.
    std::optional<TInstrumentVersions> Instrument;
    std::uint64_t PageFramesSent = 0;
    std::uint64_t PagesRequestedAgain = 0;
    std::uint64_t NoiseBytes = 0;
    std::uint64_t BytesIn = 0;
    std::uint64_t BytesOut = 0;

    void BeginRun()
    {
        PortOpened = false;
        FinalMessage.clear();
        Error.clear();
        Instrument.reset();
        PageFramesSent = PagesRequestedAgain = NoiseBytes = BytesIn = BytesOut = 0;
        FRequests.clear();
        FLastDecile = -1;
        FPortFailShown = false;
        FLastFrame = TClock::now();
    }

    bool Json() const { return FOptions.Json; }

    // A JSON event with the port and a time stamp; the caller adds its fields.
    TJson Event(const char* name) const
    {
        return TJson{{"event", name}, {"port", FPort}, {"time", IsoTime(TWallClock::now())}};
    }
    void Emit(const TJson& event)
    {
        std::cout << JsonLine(event) << std::endl;
    }

    void ShowCaption(const std::string&) override {}
    void ShowFileName(const std::string&) override {}
    void ShowVersionLines(const std::vector<std::string>&, const std::vector<std::string>&) override {}
    void ShowIndicator(TIndicatorColour) override {}
    void ShowProgressCaption(const std::string& caption) override { FCaption = caption; }
    void ShowCheckCancelled(bool, bool) override {}
    void ShowRunning(bool) override {}
    void ProcessMessages() override {}
    bool ChooseFile(std::string&) override { return false; }
    std::optional<std::string> SelectedPort() override { return FPort; }

    // The first failed open is worth a line: the connector keeps trying quietly.
    void ShowPortFailed(bool failed) override
    {
        if (!failed || FOptions.Quiet || FPortFailShown || !Link)
            return;
        FPortFailShown = true;
        if (Json()) {
            TJson event = Event("port-failed");
            event["reason"] = Link->LastOpenError();
            Emit(event);
        } else {
            Say(Link->LastOpenError() + " (trying again)");
        }
    }

    void ShowProgress(int position, int max) override
    {
        if (!PortOpened || max <= 0)
            return;
        const int done = position + 1;
        const double seconds = std::chrono::duration<double>(TClock::now() - OpenedAt).count();
        if (Json()) {
            TJson event = Event("progress");
            event["page"] = done;
            event["pages"] = max;
            event["bytes_sent"] = BytesOut;
            event["elapsed"] = std::round(seconds * 1000) / 1000;
            Emit(event);
            return;
        }
        if (FOptions.Quiet)
            return;
        const int percent = done * 100 / max;
        const double rate = seconds > 0 ? BytesOut / seconds : 0;
        const double left = done > 0 ? seconds / done * (max - done) : 0;
        std::ostringstream line;
        line << (FCaption.empty() ? "Progress:" : FCaption) << " " << done << "/" << max << " pages, " << percent
             << "%, " << static_cast<long>(rate) << " B/s, " << static_cast<long>(left + 0.5) << " s left";
        if (FProgressTty) {
            std::cout << "\r" << line.str() << "\033[K" << std::flush;
            FLineOpen = true;
        } else if (percent / 10 > FLastDecile) {
            FLastDecile = percent / 10;
            std::cout << line.str() << std::endl;
        }
    }

    void ShowPrompt(const std::string&) override
    {
        PortOpened = true;
        OpenedAt = TClock::now();
        FLastFrame = OpenedAt;
        if (Json())
            Emit(Event("open"));
        else if (!FOptions.Quiet && !NextInstrument)
            Say("Port " + FPort + " is open. Switch the instrument on (or off for 10-20 seconds, then on).");
    }
    void ClosePrompt() override {}

    bool AskYesNo(const std::string&, const std::string& question) override
    {
        const bool start = question == kStartQuestion;
        bool answer = false;
        if (start && (FOptions.Yes || StartAnswered)) {
            answer = true;
        } else if (Json()) {
            // Standard output carries the events: a question goes to the operator on standard error.
            if (FInteractive) {
                std::cerr << question << " [y/N] " << std::flush;
                answer = ReadAnswer();
            }
        } else {
            EndLine();
            std::cout << question << " [y/N] " << std::flush;
            if (FInteractive)
                answer = ReadAnswer();
            else
                std::cout << "n (standard input is not a terminal)" << std::endl;
        }
        if (start && answer)
            StartAnswered = true;
        if (Json()) {
            TJson event = Event("question");
            event["which"] = QuestionName(question);
            event["answer"] = answer ? "yes" : "no";
            Emit(event);
        }
        return answer;
    }

    void ShowMessage(const std::string&, const std::string& text) override
    {
        FinalMessage = text;
        if (Json())
            return;
        EndLine();
        std::string shown = text;
        while (!shown.empty() && shown.back() == '\n')
            shown.pop_back();
        std::cout << shown << std::endl;
    }

    void FrameReceived(const std::uint8_t* frame, std::size_t size) override
    {
        FLastFrame = TClock::now();
        BytesIn += size;
        const TStatusFrame status = TStatusFrame::Decode(frame);
        if (!Instrument) {
            Instrument = TInstrumentVersions{status.HwMajor, status.HwMinor, status.HwRevision, status.SwVersion};
            if (Json()) {
                TJson event = Event("instrument");
                event["hardware"] = Instrument->Hardware();
                event["software"] = Instrument->Software();
                Emit(event);
            }
        }
        if (status.Type == kFramePageRequest && ++FRequests[status.PageNumber()] == 2)
            ++PagesRequestedAgain;
        TraceLine("<", frame, size, true);
    }

    void FrameSent(const TBytes& frame) override
    {
        BytesOut += frame.size();
        ++PageFramesSent;
        TraceLine(">", frame.data(), frame.size(), false);
    }

    void NoiseSkipped(std::size_t bytes) override
    {
        NoiseBytes += bytes;
        BytesIn += bytes;
    }

    void RunError(const std::string& message) override { Error = message; }

    // A run on a line that is gone could only end by the frame time-out.
    void LineHungUp(const std::string& message) override
    {
        Error = message;
        FLineLost = true;
    }
    bool LineLost() const { return FLineLost; }

    void FileReadFailed(const std::string&, const std::string& reason) override { Error = reason; }

    // A line for the operator; in JSON mode a "note" event.
    void Say(const std::string& text)
    {
        if (Json()) {
            TJson event = Event("note");
            event["text"] = text;
            Emit(event);
            return;
        }
        EndLine();
        std::cout << text << std::endl;
    }

    // An error for the operator; in JSON mode the end event carries it.
    void Complain(const std::string& text)
    {
        if (Json())
            return;
        EndLine();
        std::cerr << "upk flash: " << text << std::endl;
    }

private:
    bool ReadAnswer()
    {
        std::string answer;
        if (!std::getline(std::cin, answer))
            return false;
        return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
    }

    void EndLine()
    {
        if (FLineOpen) {
            std::cout << "\n";
            FLineOpen = false;
        }
    }

    void TraceLine(const char* direction, const std::uint8_t* frame, std::size_t size, bool incoming)
    {
        if (!FTrace)
            return;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - FStart).count();
        *FTrace << std::setw(8) << ms << " " << direction << " " << Hex(frame, size) << "  " << Meaning(frame, incoming)
                << "\n";
        FTrace->flush();
    }

    const TFlashOptions& FOptions;
    std::string FPort;
    std::ostream* FTrace;
    bool FInteractive;
    bool FProgressTty;
    TClock::time_point FStart;
    TClock::time_point FLastFrame;
    std::string FCaption;
    int FLastDecile = -1;
    bool FLineOpen = false;
    bool FPortFailShown = false;
    bool FLineLost = false;
    std::unordered_map<std::uint16_t, int> FRequests;
};

// How one run ended.
struct TRunEnd {
    TOutcome Outcome = TOutcome::Stopped;
    int ExitCode = kExitIncomplete;
    std::string Message;
    bool Started = false;  // Start was confirmed and the run began
};

// What an error that ended the I/O thread says of the run.
TOutcome OutcomeOfError(const std::string& error)
{
    if (error == kHwError)
        return TOutcome::HwIncompatible;
    if (error == kSwError)
        return TOutcome::SwIncompatible;
    if (StartsWith(error, kPageError))
        return TOutcome::PageError;
    if (StartsWith(error, kDefectiveError))
        return TOutcome::Defective;
    return TOutcome::PortError;
}

// One Start of the updater, supervised to its end: the port open, the run and the port closed.
// `firstRun` applies the open and first-frame time limits; a later run of --repeat waits for
// the port and for the next instrument as long as it takes.
TRunEnd SuperviseRun(TUpdater& updater, TTerminalView& view, const TFlashOptions& options, bool firstRun)
{
    TRunEnd end;
    updater.ActionProgramExecute();
    if (!updater.Running()) {
        if (!view.Error.empty()) {
            end.ExitCode = kExitBadInput;
            end.Message = view.Error;
        } else {
            end.Message = "the update was not started";
        }
        return end;
    }
    end.Started = true;

    const bool limitWaits = firstRun || !options.Repeat;
    const auto started = TClock::now();
    const auto openLimit = std::chrono::duration<double>(options.OpenTimeout);
    const auto frameLimit = std::chrono::duration<double>(options.Timeout);
    bool stopping = false;

    auto stop = [&](TOutcome outcome, int code, const std::string& why) {
        end.Outcome = outcome;
        end.ExitCode = code;
        end.Message = why;
        stopping = true;
        if (updater.Running())
            updater.ExecuteActionStop();
    };
    // Before the first frame of a later --repeat run nothing is late: the next instrument comes when it comes.
    auto waitingUnlimited = [&] { return !limitWaits && (!view.PortOpened || !view.Instrument); };

    auto MillisecondsUntilLimit = [&]() -> int {
        if (waitingUnlimited())
            return kInfinite;
        const auto due = view.PortOpened ? view.LastFrame() + frameLimit : started + openLimit;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - TClock::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 1, 1000));
    };

    for (;;) {
        const auto now = TClock::now();
        if (!stopping) {
            if (GInterrupted) {
                stop(TOutcome::Stopped, kExitIncomplete, "interrupted");
            } else if (!view.Error.empty()) {
                stop(view.LineLost() ? TOutcome::PortError : OutcomeOfError(view.Error), kExitIncomplete, view.Error);
            } else if (!waitingUnlimited() && !view.PortOpened && now - started > openLimit) {
                std::string reason = updater.Connector()->LastOpenError();
                if (reason.empty())
                    reason = view.Link->PortName() + ": not opened within " +
                             std::to_string(static_cast<int>(options.OpenTimeout)) + " s";
                if (reason.find("Permission denied") != std::string::npos)
                    reason += " (is this user in the dialout group? try: sudo usermod -aG dialout $USER, then log in again)";
                stop(TOutcome::PortError, kExitPortFailed, reason);
            } else if (!waitingUnlimited() && view.PortOpened && updater.Running() &&
                       now - view.LastFrame() > frameLimit) {
                stop(TOutcome::Timeout, kExitIncomplete,
                     "no valid frame from the instrument within " + std::to_string(static_cast<int>(options.Timeout)) +
                         " s");
            }
        }
        if (!updater.Running() && !updater.Connector()->PortOpen())
            break;
        // Sleeps until a worker hands over a step, a signal comes, or the nearest time limit is due.
        CheckSynchronize(stopping ? kInfinite : MillisecondsUntilLimit());
    }

    if (!stopping) {
        const bool completed = view.FinalMessage == kPowerCycleMessage || view.FinalMessage == kCompatibilityMessage;
        end.Outcome = completed ? TOutcome::Done : TOutcome::Stopped;
        end.ExitCode = completed ? kExitOk : kExitIncomplete;
        end.Message = view.FinalMessage;
    }
    return end;
}

// Appends the run's line to the record file; false (and a complaint) when it cannot.
bool WriteRecord(const std::string& path, const TRunRecord& record, TTerminalView& view)
{
    try {
        AppendToFile(path, JsonLine(record.ToJson()) + "\n");
        return true;
    } catch (const EError& e) {
        view.Complain("the run's record was not written: " + e.Message());
        if (view.Json()) {
            TJson event = view.Event("note");
            event["text"] = "the run's record was not written: " + e.Message();
            view.Emit(event);
        }
        return false;
    }
}

}  // namespace

int RunFlash(const TFlashOptions& options)
{
    std::string path;
    if (const int refused = CheckFlashInputs(options, path); refused != kExitOk)
        return refused;

    std::ofstream traceFile;
    if (!options.Trace.empty()) {
        traceFile.open(options.Trace, std::ios::out | std::ios::trunc);
        if (!traceFile) {
            // The C library's errno, on every system (not the system's own error codes).
            std::cerr << options.Trace << ": " << std::generic_category().message(errno) << std::endl;
            return kExitBadInput;
        }
    }

    SetMainThread();
    SetInterruptHandler(OnInterrupt);

    TTerminalView view(options, traceFile.is_open() ? &traceFile : nullptr);
    TUpdater updater(view, CreateSerialLink, "upk flash");
    updater.LinkSetUp();
    view.Link = updater.Connector();
    updater.Connector()->SetLowLatency(options.LowLatency);
    updater.SetFileNameEdit(path);
    updater.SetDialogFileName(path);
    if (options.SkipHwCheck)
        updater.SetHwCheckCancelled(true);
    if (options.SkipSwCheck)
        updater.SetSwCheckCancelled(true);

    int worst = kExitOk;
    int done = 0;
    int failed = 0;
    for (int run = 1;; ++run) {
        if (run > 1) {
            view.NextInstrument = true;
            view.Say("Connect the next instrument and switch it on.");
        }
        view.BeginRun();
        TRunRecord record;
        record.Start = TWallClock::now();
        record.Port = options.Ports.front();
        record.File = path;
        // For the record: the digest of the bytes as they are now, just before Start reads them for the run.
        if (!options.Record.empty()) {
            try {
                const TBytes bytes = ReadWholeFile(path);
                record.Sha256 = Sha256Hex(bytes.data(), bytes.size());
            } catch (const EError& e) {
                view.Complain(e.Message());
                worst = std::max(worst, kExitBadInput);
                break;
            }
        }
        const auto runStarted = TClock::now();
        const TRunEnd end = SuperviseRun(updater, view, options, run == 1);

        // A waiver ends the run it was given in. A window remembers it for the next Start, and so
        // does --repeat; a single run says how to run again with it.
        std::string hint;
        if (end.Started && end.Outcome == TOutcome::Stopped && end.Message == view.FinalMessage) {
            std::string waived;
            if (updater.HwCheckCancelled() && !options.SkipHwCheck)
                waived += " --skip-hw-check";
            if (updater.SwCheckCancelled() && !options.SkipSwCheck)
                waived += " --skip-sw-check";
            if (!waived.empty())
                hint = options.Repeat ? "The version check stays waived for the next runs; switch the instrument "
                                        "off and on again to update it."
                                      : "The version check was waived; to update with it waived, run again with" +
                                            waived + ".";
        }
        const std::string message = end.Message + hint;
        if (end.ExitCode != kExitOk && end.Message != view.FinalMessage)
            view.Complain(end.Message);
        if (!hint.empty())
            view.Say(hint);
        if (view.Json()) {
            TJson event = view.Event("end");
            event["outcome"] = OutcomeName(end.Outcome);
            event["exit_code"] = end.ExitCode;
            event["message"] = message;
            view.Emit(event);
        }
        if (view.PortOpened && !options.Record.empty()) {
            record.End = TWallClock::now();
            record.Pages = static_cast<int>(updater.Pages().Count());
            record.PageSize = updater.PageSize();
            record.Instrument = view.Instrument;
            record.HwCheckWaived = updater.HwCheckCancelled();
            record.SwCheckWaived = updater.SwCheckCancelled();
            record.PageFramesSent = view.PageFramesSent;
            record.PagesRequestedAgain = view.PagesRequestedAgain;
            record.NoiseBytes = view.NoiseBytes;
            record.BytesIn = view.BytesIn;
            record.BytesOut = view.BytesOut;
            record.Elapsed = std::chrono::duration<double>(TClock::now() - runStarted).count();
            record.Outcome = end.Outcome;
            record.ExitCode = end.ExitCode;
            record.Message = message;
            if (!WriteRecord(options.Record, record, view))
                worst = std::max(worst, kExitNoRecord);
        }

        // A run of --repeat that no instrument answered is no instrument's run: it is not counted,
        // and the interrupt that ends the waiting for the next instrument is no failure. A port
        // that could not be opened still is.
        const bool counted = !options.Repeat || view.Instrument.has_value();
        if (counted)
            (end.ExitCode == kExitOk ? done : failed) += 1;
        if (counted || !GInterrupted)
            worst = std::max(worst, end.ExitCode);
        if (!options.Repeat || !end.Started || GInterrupted || end.ExitCode == kExitPortFailed ||
            (options.Count > 0 && done + failed >= options.Count))
            break;
    }

    if (options.Repeat) {
        if (view.Json()) {
            TJson event = view.Event("totals");
            event["done"] = done;
            event["failed"] = failed;
            view.Emit(event);
        } else {
            std::cout << "Instruments updated: " << done << " done, " << failed << " failed." << std::endl;
        }
    }
    updater.LinkTakeDown();
    return worst;
}
