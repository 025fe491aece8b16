#include "cli/Commands.h"

#include "platform/Event.h"
#include "platform/Thread.h"
#include "protocol/Frames.h"
#include "protocol/SerialLink.h"
#include "protocol/Updater.h"
#include "updatefile/UpdateFile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <unistd.h>

namespace {

using TClock = std::chrono::steady_clock;

std::atomic<bool> GInterrupted{false};

constexpr double kMaxSeconds = 86400;

extern "C" void OnInterrupt(int)
{
    GInterrupted = true;
    InterruptCheckSynchronize();
}

struct TFlashOptions {
    std::string Port;
    std::string File;
    bool Yes = false;
    bool SkipHwCheck = false;
    bool SkipSwCheck = false;
    bool Quiet = false;
    bool LowLatency = false;
    double Timeout = 30;
    double OpenTimeout = 10;
    std::string Trace;
};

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

// The terminal as the updater's front-end.
class TTerminalView : public TUpdaterView {
public:
    TTerminalView(const TFlashOptions& options, std::ostream* trace)
        : FOptions(options), FTrace(trace), FInteractive(isatty(STDIN_FILENO)), FProgressTty(isatty(STDOUT_FILENO)),
          FStart(TClock::now()), FLastFrame(FStart)
    {
    }

    // What the supervising loop reads.
    bool PortOpened = false;
    TClock::time_point OpenedAt;
    TClock::time_point LastFrame() const { return FLastFrame; }
    std::string FinalMessage;
    std::string Error;
    TLinkPort* Link = nullptr;  // for the reason of a failed open

    void ShowCaption(const std::string&) override {}
    void ShowFileName(const std::string&) override {}
    void ShowVersionLines(const std::vector<std::string>&, const std::vector<std::string>&) override {}
    void ShowIndicator(TIndicatorColour) override {}
    void ShowProgressCaption(const std::string& caption) override { FCaption = caption; }
    void ShowCheckCancelled(bool, bool) override {}
    void ShowRunning(bool) override {}
    void ProcessMessages() override {}
    bool ChooseFile(std::string&) override { return false; }
    std::optional<std::string> SelectedPort() override { return FOptions.Port; }

    // The first failed open is worth a line: the connector keeps trying quietly.
    void ShowPortFailed(bool failed) override
    {
        if (!failed || FOptions.Quiet || FPortFailShown || !Link)
            return;
        FPortFailShown = true;
        Say(Link->LastOpenError() + " (trying again)");
    }

    void ShowProgress(int position, int max) override
    {
        if (FOptions.Quiet || !PortOpened || max <= 0)
            return;
        const int done = position + 1;
        const int percent = done * 100 / max;
        const double seconds = std::chrono::duration<double>(TClock::now() - OpenedAt).count();
        const double rate = seconds > 0 ? FBytesSent / seconds : 0;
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
        if (!FOptions.Quiet)
            Say("Port " + FOptions.Port + " is open. Switch the instrument on (or off for 10-20 seconds, then on).");
    }
    void ClosePrompt() override {}

    bool AskYesNo(const std::string&, const std::string& question) override
    {
        if (question == kStartQuestion && FOptions.Yes)
            return true;
        EndLine();
        std::cout << question << " [y/N] " << std::flush;
        if (!FInteractive) {
            std::cout << "n (standard input is not a terminal)" << std::endl;
            return false;
        }
        std::string answer;
        if (!std::getline(std::cin, answer))
            return false;
        return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
    }

    void ShowMessage(const std::string&, const std::string& text) override
    {
        FinalMessage = text;
        EndLine();
        std::string shown = text;
        while (!shown.empty() && shown.back() == '\n')
            shown.pop_back();
        std::cout << shown << std::endl;
    }

    void FrameReceived(const std::uint8_t* frame, std::size_t size) override
    {
        FLastFrame = TClock::now();
        TraceLine("<", frame, size, true);
    }

    void FrameSent(const TBytes& frame) override
    {
        FBytesSent += frame.size();
        TraceLine(">", frame.data(), frame.size(), false);
    }

    void RunError(const std::string& message) override { Error = message; }

    // A run on a line that is gone could only end by the frame time-out.
    void LineHungUp(const std::string& message) override { Error = message; }

    void FileReadFailed(const std::string&, const std::string& reason) override { Error = reason; }

    void Say(const std::string& text)
    {
        EndLine();
        std::cout << text << std::endl;
    }

    void Complain(const std::string& text)
    {
        EndLine();
        std::cerr << "upk flash: " << text << std::endl;
    }

private:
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
    std::ostream* FTrace;
    bool FInteractive;
    bool FProgressTty;
    TClock::time_point FStart;
    TClock::time_point FLastFrame;
    std::string FCaption;
    int FLastDecile = -1;
    bool FLineOpen = false;
    bool FPortFailShown = false;
    std::size_t FBytesSent = 0;
};

int RunFlash(const TFlashOptions& options)
{
    std::string path = options.File;
    try {
        std::error_code ec;
        const auto absolute = std::filesystem::absolute(path, ec);
        if (!ec)
            path = absolute.string();
        ReadUpdateFile(path);
    } catch (const EBadFormat& e) {
        std::cerr << options.File << ": " << e.Message() << " " << e.Detail() << std::endl;
        return kExitBadInput;
    } catch (const EError& e) {
        std::cerr << e.Message() << std::endl;
        return kExitBadInput;
    }

    std::ofstream traceFile;
    if (!options.Trace.empty()) {
        traceFile.open(options.Trace, std::ios::out | std::ios::trunc);
        if (!traceFile) {
            std::cerr << SysErrorText(options.Trace, errno) << std::endl;
            return kExitBadInput;
        }
    }

    SetMainThread();
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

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

    updater.ActionProgramExecute();
    if (!updater.Running()) {
        view.Complain("the update was not started");
        return kExitIncomplete;
    }

    const auto started = TClock::now();
    const auto openLimit = std::chrono::duration<double>(options.OpenTimeout);
    const auto frameLimit = std::chrono::duration<double>(options.Timeout);
    int exitCode = -1;
    bool stopping = false;

    auto stop = [&](int code, const std::string& why) {
        if (!why.empty())
            view.Complain(why);
        exitCode = code;
        stopping = true;
        if (updater.Running())
            updater.ExecuteActionStop();
    };

    auto MillisecondsUntilLimit = [&]() -> int {
        const auto due = view.PortOpened ? view.LastFrame() + frameLimit : started + openLimit;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - TClock::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 1, 1000));
    };

    for (;;) {
        const auto now = TClock::now();
        if (!stopping) {
            if (GInterrupted) {
                stop(kExitIncomplete, "interrupted");
            } else if (!view.Error.empty()) {
                stop(kExitIncomplete, view.Error);
            } else if (!view.PortOpened && now - started > openLimit) {
                std::string reason = updater.Connector()->LastOpenError();
                if (reason.empty())
                    reason = options.Port + ": not opened within " + std::to_string(static_cast<int>(options.OpenTimeout)) + " s";
                if (reason.find("Permission denied") != std::string::npos)
                    reason += " (is this user in the dialout group? try: sudo usermod -aG dialout $USER, then log in again)";
                stop(kExitPortFailed, reason);
            } else if (view.PortOpened && updater.Running() && now - view.LastFrame() > frameLimit) {
                stop(kExitIncomplete, "no valid frame from the instrument within " +
                                          std::to_string(static_cast<int>(options.Timeout)) + " s");
            }
        }
        if (!updater.Running() && !updater.Connector()->PortOpen())
            break;
        // Sleeps until a worker hands over a step, a signal comes, or the nearest time limit is due.
        CheckSynchronize(stopping ? kInfinite : MillisecondsUntilLimit());
    }

    if (exitCode < 0) {
        const bool completed = view.FinalMessage == kPowerCycleMessage || view.FinalMessage == kCompatibilityMessage;
        exitCode = completed ? kExitOk : kExitIncomplete;
    }
    // A waiver ends the run it was given in; a window remembers it for the next Start, a terminal cannot.
    if (exitCode == kExitIncomplete) {
        std::string waived;
        if (updater.HwCheckCancelled() && !options.SkipHwCheck)
            waived += " --skip-hw-check";
        if (updater.SwCheckCancelled() && !options.SkipSwCheck)
            waived += " --skip-sw-check";
        if (!waived.empty())
            view.Say("The version check was waived; to update with it waived, run again with" + waived + ".");
    }
    updater.LinkTakeDown();
    return exitCode;
}

// A time limit in seconds: a number above 0, at most a day. NaN and infinity pass a plain
// "positive" test but no deadline can be computed from them.
CLI::Validator Seconds()
{
    return CLI::Validator(
        [](const std::string& text) -> std::string {
            double seconds = 0;
            if (!CLI::detail::lexical_cast(text, seconds) || !std::isfinite(seconds) || seconds <= 0 ||
                seconds > kMaxSeconds)
                return "\"" + text + "\" is not a number of seconds above 0 and at most " +
                       std::to_string(static_cast<int>(kMaxSeconds));
            return {};
        },
        "SECONDS");
}

}  // namespace

void AddFlashCommand(CLI::App& app, TCommandRun& run)
{
    auto options = std::make_shared<TFlashOptions>();
    CLI::App* cmd = app.add_subcommand("flash", "Write an update file into an instrument over a serial port");
    cmd->add_option("--port", options->Port, "Serial port: a name under /dev (ttyUSB0) or a path")
        ->required()
        ->check(CLI::Validator([](const std::string& text) { return text.empty() ? "the port name is empty" : ""; },
                               ""));
    cmd->add_option("FILE", options->File, "Update file (.upk)")->required();
    cmd->add_flag("--yes,-y", options->Yes, "Answer Yes to the question whether the instrument is switched off");
    cmd->add_flag("--skip-hw-check", options->SkipHwCheck,
                  "Waive the hardware version test beforehand (as an earlier Yes would)");
    cmd->add_flag("--skip-sw-check", options->SkipSwCheck,
                  "Waive the software version test beforehand (as an earlier Yes would)");
    cmd->add_flag("--quiet,-q", options->Quiet, "Print only the final message and errors");
    cmd->add_flag("--low-latency", options->LowLatency,
                  "Hand each request on 1 ms after the line falls silent instead of 20 ms (faster on small pages)");
    cmd->add_option("--timeout", options->Timeout, "Stop when no valid frame arrives for this many seconds")
        ->default_val(30)
        ->check(Seconds());
    cmd->add_option("--open-timeout", options->OpenTimeout, "Give up when the port cannot be opened within this many seconds")
        ->default_val(10)
        ->check(Seconds());
    cmd->add_option("--trace", options->Trace, "Write every frame in and out, in hex with its meaning, to this file");
    cmd->footer(
        "Exit codes: 0 completed (the last page reported written), 1 the run ended incomplete,\n"
        "2 bad arguments or a bad update file, 3 the port could not be opened.");
    cmd->callback([&run, options] { run = [options] { return RunFlash(*options); }; });
}
