#include "cli/Commands.h"
#include "cli/FlashOptions.h"
#include "cli/Prompt.h"
#include "cli/Schema.h"

#include "platform/Console.h"
#include "platform/Error.h"
#include "platform/Event.h"
#include "platform/SettingsPath.h"
#include "platform/Subprocess.h"
#include "platform/Thread.h"
#include "protocol/Updater.h"
#include "platform/Utf8Path.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <variant>

namespace {

using TClock = std::chrono::steady_clock;

std::atomic<int> GInterrupts{0};

void OnInterrupt()
{
    ++GInterrupts;
    InterruptCheckSynchronize();
}

// What the parent knows of one port, from its child's events.
struct TPortState {
    std::string Port;
    std::string State = "starting";
    int Page = 0;
    int Pages = 0;
    std::uint64_t BytesSent = 0;
    double Elapsed = 0;
    std::string Result;        // the outcome of the last run
    std::string Message;       // the last run's message, or why the port's process failed
    int ExitCode = 0;          // the worst of its runs
    bool Ended = false;        // its process has ended
    bool GotEnd = false;       // at least one run reported its end
    bool VersionRefused = false;
    int Done = 0;
    int Failed = 0;
    int LastDecile = -1;
};

// Reads one child's events and hands each line, then its exit code, to the main thread.
class TChildReader : public TThread {
public:
    TChildReader(TSubprocess& child, std::function<void(const std::string&)> onLine, std::function<void(int)> onExit)
        : TThread(true), FChild(child), FOnLine(std::move(onLine)), FOnExit(std::move(onExit))
    {
        Resume();
    }
    ~TChildReader() override { TerminateAndWait(); }

protected:
    void Execute() override
    {
        std::string line;
        while (FChild.ReadLine(line))
            Synchronize([&] { FOnLine(line); });
        const int code = FChild.Wait();
        Synchronize([&] { FOnExit(code); });
    }

private:
    TSubprocess& FChild;
    std::function<void(const std::string&)> FOnLine;
    std::function<void(int)> FOnExit;
};

// A message of the core on one line: its line breaks are layout only.
std::string OneLine(std::string text)
{
    for (char& c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    std::string out;
    for (char c : text)
        if (!(c == ' ' && !out.empty() && out.back() == ' '))
            out += c;
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

std::string Fixed(double value, int decimals)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string Padded(std::string text, std::size_t width)
{
    if (text.size() < width)
        text.append(width - text.size(), ' ');
    return text;
}

std::string PagesText(const TPortState& port)
{
    return port.Pages > 0 ? std::to_string(port.Page) + "/" + std::to_string(port.Pages) : "-";
}

// port, state, pages, %, B/s, time left, result
std::string StatusLine(const TPortState& port, std::size_t portWidth)
{
    std::ostringstream line;
    const bool moving = port.Pages > 0 && port.Elapsed > 0 && !port.Ended;
    line << Padded(port.Port, portWidth) << "  " << Padded(port.State, 14) << "  " << Padded(PagesText(port), 11)
         << "  " << Padded(port.Pages > 0 ? std::to_string(port.Page * 100 / port.Pages) + "%" : "-", 4) << "  "
         << Padded(moving ? std::to_string(static_cast<long>(port.BytesSent / port.Elapsed)) + " B/s" : "-", 10)
         << "  "
         << Padded(moving && port.Page > 0
                       ? std::to_string(static_cast<long>(port.Elapsed / port.Page * (port.Pages - port.Page) + 0.5)) +
                             " s left"
                       : "-",
                   10)
         << "  " << port.Result;
    return line.str();
}

class TParallelRun {
public:
    TParallelRun(const TFlashOptions& options, std::string path)
        : FOptions(options), FPath(std::move(path)), FTty(!options.Json && IsTerminal(TStdStream::Output))
    {
        for (const std::string& port : options.Ports) {
            FPorts.push_back(TPortState{});
            FPorts.back().Port = port;
            FPortWidth = std::max(FPortWidth, port.size());
        }
    }

    int Run()
    {
        std::string program;
        try {
            program = ExecutablePath();
        } catch (const EError& e) {
            std::cerr << "upk flash: " << e.Message() << std::endl;
            return kExitBadInput;
        }
        for (std::size_t i = 0; i < FPorts.size(); ++i) {
            try {
                FChildren.push_back(std::make_unique<TSubprocess>(program, ChildArguments(FPorts[i].Port)));
            } catch (const EError& e) {
                FChildren.push_back(nullptr);
                FPorts[i].Ended = true;
                FPorts[i].State = "not started";
                FPorts[i].Result = "failed";
                FPorts[i].Message = e.Message();
                FPorts[i].ExitCode = kExitBadInput;
                continue;
            }
            ++FRunning;
            FReaders.push_back(std::make_unique<TChildReader>(
                *FChildren.back(), [this, i](const std::string& line) { OnLine(i, line); },
                [this, i](int code) { OnExit(i, code); }));
        }

        int forwarded = 0;
        auto lastDraw = TClock::now() - std::chrono::seconds(1);
        while (FRunning > 0) {
            const int interrupts = GInterrupts;
            if (interrupts > forwarded) {
                forwarded = interrupts;
                if (!FOptions.Json)
                    Print("Stopping every port ...");
                for (auto& child : FChildren)
                    if (child)
                        child->Interrupt();
            }
            if (FTty && FDirty && TClock::now() - lastDraw >= std::chrono::milliseconds(100)) {
                Draw();
                lastDraw = TClock::now();
            }
            // A redraw waits for its next tenth of a second; otherwise only an event or a signal wakes this.
            CheckSynchronize(FTty && FDirty ? 100 : kInfinite);
        }
        FReaders.clear();
        FChildren.clear();
        if (FTty)
            Draw();
        if (!FOptions.Json)
            Summary();

        int worst = kExitOk;
        for (const TPortState& port : FPorts)
            worst = std::max(worst, port.ExitCode);
        return worst;
    }

private:
    std::vector<std::string> ChildArguments(const std::string& port) const
    {
        std::vector<std::string> args{"flash", "--json", "--yes", "--port", port};
        if (FOptions.SkipHwCheck)
            args.push_back("--skip-hw-check");
        if (FOptions.SkipSwCheck)
            args.push_back("--skip-sw-check");
        if (FOptions.LowLatency)
            args.push_back("--low-latency");
        if (!FOptions.Record.empty()) {
            std::error_code ec;
            const auto absolute = std::filesystem::absolute(Utf8Path(FOptions.Record), ec);
            args.push_back("--record");
            args.push_back(ec ? FOptions.Record : Utf8Text(absolute));
        }
        if (FOptions.Repeat)
            args.push_back("--repeat");
        if (FOptions.Count > 0) {
            args.push_back("--count");
            args.push_back(std::to_string(FOptions.Count));
        }
        args.push_back("--timeout");
        args.push_back(Fixed(FOptions.Timeout, 3));
        args.push_back("--open-timeout");
        args.push_back(Fixed(FOptions.OpenTimeout, 3));
        args.push_back("--");
        args.push_back(FPath);
        return args;
    }

    void OnLine(std::size_t index, const std::string& line)
    {
        if (FOptions.Json)
            std::cout << line << std::endl;
        const std::optional<TFlashEvent> event = ParseEvent(line);
        if (!event)
            return;
        FDirty = true;
        std::visit([this, index](const auto& body) { On(FPorts[index], body); }, event->Body);
    }

    void On(TPortState& port, const TOpenEvent&)
    {
        port.State = "switch on";
        port.Page = 0;
        port.Elapsed = 0;
        port.BytesSent = 0;
        port.LastDecile = -1;
        Plain(port, "open, waiting for the instrument");
    }

    void On(TPortState& port, const TPortFailedEvent& failed)
    {
        port.State = "no port";
        Plain(port, failed.Reason + " (trying again)");
    }

    void On(TPortState& port, const TInstrumentEvent& instrument)
    {
        port.State = "updating";
        Plain(port, "instrument hardware " + instrument.Hardware + ", software " + instrument.Software);
    }

    void On(TPortState& port, const TProgressEvent& progress)
    {
        port.Page = progress.Page;
        port.Pages = progress.Pages;
        port.BytesSent = progress.BytesSent;
        port.Elapsed = progress.Elapsed;
        if (port.Pages > 0 && port.Page * 10 / port.Pages > port.LastDecile) {
            port.LastDecile = port.Page * 10 / port.Pages;
            Plain(port, std::to_string(port.Page * 100 / port.Pages) + "% (" + PagesText(port) + " pages)");
        }
    }

    void On(TPortState& port, const TQuestionEvent& question)
    {
        if (question.Which != TQuestion::Start && !question.Answer)
            port.VersionRefused = true;
    }

    void On(TPortState& port, const TEndEvent& end)
    {
        port.GotEnd = true;
        port.Result = OutcomeName(end.Outcome);
        port.Message = end.Message;
        port.ExitCode = std::max(port.ExitCode, end.ExitCode);
        port.State = end.ExitCode == kExitOk ? "done" : "failed";
        (end.ExitCode == kExitOk ? port.Done : port.Failed) += 1;
        Plain(port, port.Result + ": " + OneLine(port.Message));
    }

    void On(TPortState& port, const TNoteEvent& note)
    {
        if (note.Topic == TNoteTopic::NextInstrument)
            port.State = "next, switch on";
        Plain(port, note.Text);
    }

    void On(TPortState&, const TTotalsEvent&) {}

    void OnExit(std::size_t index, int code)
    {
        TPortState& port = FPorts[index];
        port.Ended = true;
        port.ExitCode = std::max(port.ExitCode, code);
        if (!port.GotEnd) {
            port.Result = "failed";
            port.State = "failed";
            if (port.Message.empty())
                port.Message = "its process ended without a result (exit code " + std::to_string(code) + ")";
            Plain(port, port.Message);
        }
        FDirty = true;
        --FRunning;
    }

    // A line off a terminal; on a terminal the table shows it.
    void Plain(const TPortState& port, const std::string& text)
    {
        if (FTty || FOptions.Json)
            return;
        std::cout << port.Port << ": " << text << std::endl;
    }

    void Print(const std::string& text)
    {
        if (FTty && FDrawn > 0) {
            std::cout << "\033[" << FDrawn << "A\r" << text << "\033[K\n";
            FDrawn = 0;
            FDirty = true;
        } else {
            std::cout << text << std::endl;
        }
    }

    // The table of ports, rewritten in place.
    void Draw()
    {
        std::ostringstream out;
        if (FDrawn > 0)
            out << "\033[" << FDrawn << "A";
        out << "\r" << Padded("Port", FPortWidth) << "  " << Padded("State", 14) << "  " << Padded("Pages", 11) << "  "
            << Padded("%", 4) << "  " << Padded("Rate", 10) << "  " << Padded("Left", 10) << "  Result\033[K\n";
        for (const TPortState& port : FPorts)
            out << "\r" << StatusLine(port, FPortWidth) << "\033[K\n";
        std::cout << out.str() << std::flush;
        FDrawn = static_cast<int>(FPorts.size()) + 1;
        FDirty = false;
    }

    void Summary()
    {
        std::cout << "\n"
                  << Padded("Port", FPortWidth) << "  " << Padded("Result", 16) << "  " << Padded("Pages", 11) << "  "
                  << Padded("Time", 9) << "  Exit  Message\n";
        bool refused = false;
        int done = 0;
        int failed = 0;
        for (const TPortState& port : FPorts) {
            std::cout << Padded(port.Port, FPortWidth) << "  " << Padded(port.Result.empty() ? "-" : port.Result, 16)
                      << "  " << Padded(PagesText(port), 11) << "  "
                      << Padded(port.Elapsed > 0 ? Fixed(port.Elapsed, 1) + " s" : "-", 9) << "  "
                      << Padded(std::to_string(port.ExitCode), 4) << "  " << OneLine(port.Message) << "\n";
            refused = refused || port.VersionRefused;
            done += port.Done;
            failed += port.Failed;
        }
        if (refused)
            std::cout << "\nIncompatible versions are not asked about with several ports: the questions counted as No.\n"
                         "To update such instruments, run again with --skip-hw-check and/or --skip-sw-check.\n";
        if (FOptions.Repeat)
            std::cout << "\nInstruments updated: " << done << " done, " << failed << " failed.\n";
        std::cout << std::flush;
    }

    const TFlashOptions& FOptions;
    std::string FPath;
    bool FTty;
    std::vector<TPortState> FPorts;
    std::size_t FPortWidth = 4;
    std::vector<std::unique_ptr<TSubprocess>> FChildren;
    std::vector<std::unique_ptr<TChildReader>> FReaders;
    int FRunning = 0;
    bool FDirty = true;
    int FDrawn = 0;
};

}  // namespace

int RunFlashPorts(const TFlashOptions& options)
{
    std::string path;
    if (const int refused = CheckFlashInputs(options, path); refused != kExitOk)
        return refused;

    // The switch-off question is asked once for every port.
    if (!options.Yes) {
        if (!AskYesNoOnTerminal(options.Json ? std::cerr : std::cout, kStartQuestion)) {
            std::cerr << "upk flash: the update was not started" << std::endl;
            return kExitIncomplete;
        }
    }

    SetMainThread();
    SetInterruptHandler(OnInterrupt);
    TParallelRun run(options, path);
    return run.Run();
}
