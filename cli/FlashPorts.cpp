#include "cli/Commands.h"
#include "cli/FlashOptions.h"
#include "cli/PortsOutput.h"
#include "cli/PortTable.h"
#include "cli/Prompt.h"
#include "cli/RunRecord.h"
#include "cli/Schema.h"

#include "platform/Console.h"
#include "platform/Error.h"
#include "platform/Event.h"
#include "platform/ParentWatch.h"
#include "platform/PortSelector.h"
#include "platform/PortWatcher.h"
#include "platform/SettingsPath.h"
#include "platform/Sha256.h"
#include "platform/Subprocess.h"
#include "platform/TerminalSize.h"
#include "platform/Thread.h"
#include "platform/WholeFile.h"
#include "protocol/Updater.h"
#include "platform/Utf8Path.h"
#include "updatefile/UpdateFile.h"
#include "updatefile/VersionText.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <variant>

namespace {

using TClock = std::chrono::steady_clock;
using TWallClock = std::chrono::system_clock;

std::atomic<int> GInterrupts{0};
std::atomic<int> GResizes{0};

void OnInterrupt()
{
    ++GInterrupts;
    InterruptCheckSynchronize();
}

void OnResize()
{
    ++GResizes;
    InterruptCheckSynchronize();
}

// Reads one child's events and hands each line, then its exit code and how it ended, to the main thread.
class TChildReader : public TThread {
public:
    TChildReader(TSubprocess& child, std::function<void(const std::string&)> onLine,
                 std::function<void(int, const std::string&)> onExit)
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
        const std::string how = FChild.EndText();
        Synchronize([&] { FOnExit(code, how); });
    }

private:
    TSubprocess& FChild;
    std::function<void(const std::string&)> FOnLine;
    std::function<void(int, const std::string&)> FOnExit;
};

// Follows the device folder on a thread of its own (the watcher lives there) and hands the main
// thread the folder watched, then the ports present as appeared, then each batch of changes as
// it comes; a watcher that fails hands over the reason and ends.
// Threading contract: constructed and destroyed on the main thread, whose steps it runs on.
class TWatchReader : public TThread {
public:
    TWatchReader(TPortWatchPlace place, std::function<void(const std::string&)> onStarted,
                 std::function<void(const std::vector<TPortChange>&)> onChanges,
                 std::function<void(const std::string&)> onFailed)
        : TThread(true), FPlace(std::move(place)), FOnStarted(std::move(onStarted)), FOnChanges(std::move(onChanges)),
          FOnFailed(std::move(onFailed))
    {
        Resume();
    }
    ~TWatchReader() override
    {
        FStop.Set();
        TerminateAndWait();
    }

protected:
    void Execute() override
    {
        try {
            TPortWatcher watcher(FPlace);
            std::vector<TPortChange> present;
            for (const TPortEntry& port : watcher.Ports())
                present.push_back({TPortChange::TKind::Appeared, port});
            const std::string place = watcher.Place();
            Synchronize([&] {
                FOnStarted(place);
                FOnChanges(present);
            });
            for (;;) {
                const std::vector<TPortChange> changes = watcher.Wait(FStop);
                if (changes.empty())
                    return;
                Synchronize([&] { FOnChanges(changes); });
            }
        } catch (const EError& e) {
            const std::string why = e.Message();
            Synchronize([&] { FOnFailed(why); });
        }
    }

private:
    TPortWatchPlace FPlace;
    TEvent FStop;
    std::function<void(const std::string&)> FOnStarted;
    std::function<void(const std::vector<TPortChange>&)> FOnChanges;
    std::function<void(const std::string&)> FOnFailed;
};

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
    bool AwaitingEnd = true;   // a run has begun whose end has not been reported
    bool Opened = false;       // that run has opened its port
    TWallClock::time_point RunStart;           // when the run now under way began
    std::optional<TInstrumentEvent> Instrument;  // what the instrument of that run said of itself
    bool VersionRefused = false;
    int Done = 0;
    int Failed = 0;
    int LastDecile = -1;
    TPortIdentity Identity;  // a station: what the system knew of the port when it appeared
    bool Present = true;     // a station: the port's entry is in the device folder
    bool Live = false;       // its process runs
    bool StopAsked = false;  // its process was told to stop
    bool Restart = false;    // a station: the port came back while its process was still ending
    // A station's port gone mid-run: its process is left until then to see its line hang up.
    std::optional<TClock::time_point> GoneDeadline;
    std::unique_ptr<TSubprocess> Child;
    std::unique_ptr<TChildReader> Reader;  // declared after Child: goes first
};

// How long a port gone mid-run is given to end that run as a hung-up line before it is stopped.
constexpr auto kHangUpGrace = std::chrono::seconds(3);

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

// Padded to `width` characters (not bytes).
std::string Padded(std::string text, std::size_t width)
{
    const std::size_t shown = TextWidth(text);
    if (shown < width)
        text.append(width - shown, ' ');
    return text;
}

std::string PagesText(const TPortState& port)
{
    return port.Pages > 0 ? std::to_string(port.Page) + "/" + std::to_string(port.Pages) : "-";
}

// What the table shows of a port: on a station, the identity's selector fields (usb=, serial=,
// location=) as its adapter.
TPortRow Row(const TPortState& port)
{
    TPortRow row;
    row.Port = port.Port;
    row.Adapter = IdentityText(port.Identity, true);
    row.State = port.State;
    row.Page = port.Page;
    row.Pages = port.Pages;
    if (port.Pages > 0 && port.Elapsed > 0 && !port.Ended) {
        row.Rate = static_cast<double>(port.BytesSent) / port.Elapsed;
        if (port.Page > 0)
            row.SecondsLeft = port.Elapsed / port.Page * (port.Pages - port.Page);
    }
    row.Done = port.Done;
    row.Failed = port.Failed;
    row.Result = port.Result;
    return row;
}

// The several-port parent: a child per port named, or with Watch (a station) a series of runs
// per matching port that is there or appears. Threading contract: main thread only; its
// readers' and watcher's threads reach it through Synchronize.
class TParallelRun {
public:
    TParallelRun(const TFlashOptions& options, std::string path)
        : FOptions(options), FPath(std::move(path)), FTty(!options.Json && IsTerminal(TStdStream::Output)),
          FStation(options.Watch)
    {
        for (const std::string& port : options.Ports) {
            FPorts.emplace_back();
            FPorts.back().Port = port;
        }
        for (const std::string& text : options.Match)
            if (std::optional<TPortSelector> selector = ParsePortSelector(text))
                FSelectors.push_back(std::move(*selector));
    }

    int Run()
    {
        try {
            FProgram = ExecutablePath();
        } catch (const EError& e) {
            std::cerr << "upk flash: " << e.Message() << std::endl;
            return kExitBadInput;
        }
        if (FTty)
            SetResizeHandler(OnResize);
        if (FStation)
            FWatch = std::make_unique<TWatchReader>(
                TPortWatchPlace{FOptions.DevDir, FOptions.SysfsRoot},
                [this](const std::string& place) { OnWatching(place); },
                [this](const std::vector<TPortChange>& changes) { OnChanges(changes); },
                [this](const std::string& why) { OnWatchFailed(why); });
        for (std::size_t i = 0; i < FPorts.size(); ++i)
            Start(i);

        int forwarded = 0;
        int resizes = GResizes;
        auto lastDraw = TClock::now() - std::chrono::seconds(1);
        for (;;) {
            if (GResizes != resizes) {
                resizes = GResizes;
                FDirty = true;
            }
            const int interrupts = GInterrupts;
            if (interrupts > forwarded) {
                forwarded = interrupts;
                if (!FOptions.Json)
                    Print("Stopping every port ...");
                FStopping = true;
                for (TPortState& port : FPorts)
                    StopPort(port);
            }
            int wait = kInfinite;
            for (std::size_t i = 0; i < FPorts.size(); ++i) {
                TPortState& port = FPorts[i];
                // Its process has ended and its reader has handed over its last step.
                if (port.Ended && port.Reader) {
                    port.Reader.reset();
                    port.Child.reset();
                    if (port.Restart && port.Present && !FStopping)
                        Start(i);
                }
                if (port.GoneDeadline) {
                    const auto left =
                        std::chrono::ceil<std::chrono::milliseconds>(*port.GoneDeadline - TClock::now()).count();
                    if (left <= 0) {
                        port.GoneDeadline.reset();
                        StopPort(port);
                    } else {
                        wait = wait == kInfinite ? static_cast<int>(left) : std::min(wait, static_cast<int>(left));
                    }
                }
            }
            if (FTty && FDirty && TClock::now() - lastDraw >= std::chrono::milliseconds(100)) {
                Draw();
                lastDraw = TClock::now();
            }
            // Every process has ended, and a station has been told to stop (or its watcher failed).
            if (FRunning == 0 && (!FStation || FStopping))
                break;
            // A redraw waits for its next tenth of a second, a gone port for its deadline; otherwise
            // only an event of a child or of the watcher, or a signal, wakes this.
            if (FTty && FDirty)
                wait = wait == kInfinite ? 100 : std::min(wait, 100);
            CheckSynchronize(wait);
        }
        FWatch.reset();
        for (TPortState& port : FPorts) {
            port.Reader.reset();
            port.Child.reset();
        }
        if (FTty)
            Draw();
        if (FStation && FOptions.Json) {
            const TTotalsEvent totals = Totals();
            std::cout << JsonLine(EventToJson(TFlashEvent{"", IsoTime(TWallClock::now()), totals})) << std::endl;
        }
        if (!FOptions.Json)
            Summary();

        int worst = FWatchFailed ? kExitBadInput : kExitOk;
        for (const TPortState& port : FPorts)
            worst = std::max(worst, port.ExitCode);
        return worst;
    }

private:
    // A process for the port at `index`: a new series of runs on a station.
    void Start(std::size_t index)
    {
        TPortState& port = FPorts[index];
        port.Reader.reset();
        port.Child.reset();
        port.Ended = false;
        port.StopAsked = false;
        port.Restart = false;
        port.GoneDeadline.reset();
        port.AwaitingEnd = true;
        port.Opened = false;
        port.Instrument.reset();
        port.State = "starting";
        port.Page = 0;
        port.Pages = 0;
        port.BytesSent = 0;
        port.Elapsed = 0;
        port.LastDecile = -1;
        port.RunStart = TWallClock::now();
        FDirty = true;
        try {
            port.Child = std::make_unique<TSubprocess>(FProgram, ChildArguments(port));
        } catch (const EError& e) {
            port.Child.reset();
            port.Ended = true;
            EndOnBehalf(port, "its process could not be started: " + e.Message(), kExitIncomplete);
            port.State = "not started";
            return;
        }
        port.Live = true;
        ++FRunning;
        port.Reader = std::make_unique<TChildReader>(
            *port.Child, [this, index](const std::string& line) { OnLine(index, line); },
            [this, index](int code, const std::string& how) { OnExit(index, code, how); });
    }

    void StopPort(TPortState& port)
    {
        if (port.Live && !port.StopAsked) {
            port.StopAsked = true;
            port.Child->Interrupt();
        }
    }

    bool Matches(const TPortEntry& entry) const
    {
        if (FSelectors.empty())
            return UsbSerialName(entry.Name) || entry.Identity.Usb();
        return std::any_of(FSelectors.begin(), FSelectors.end(),
                           [&](const TPortSelector& selector) { return selector.Matches(entry.Identity); });
    }

    void OnWatching(const std::string& place)
    {
        if (FOptions.Json)
            std::cout << JsonText(WatchEventJson("watching", nullptr, place)) << std::endl;
        else
            Print("Watching " + TerminalText(place) + " for ports ...");
    }

    // Ports that came and went, in order: a matching port that appears starts a series; one that
    // goes ends its series, a run under way first ending as its line hangs up.
    void OnChanges(const std::vector<TPortChange>& changes)
    {
        for (const TPortChange& change : changes) {
            const TPortEntry& entry = change.Port;
            if (!Matches(entry))
                continue;
            auto found = std::find_if(FPorts.begin(), FPorts.end(),
                                      [&](const TPortState& port) { return port.Port == entry.Port; });
            const bool appeared = change.Kind == TPortChange::TKind::Appeared;
            if (appeared && FStopping)
                continue;
            if (found == FPorts.end()) {
                if (!appeared)
                    continue;
                FPorts.emplace_back();
                FPorts.back().Port = entry.Port;
                found = std::prev(FPorts.end());
            }
            TPortState& port = *found;
            Watched(appeared ? "appeared" : "disappeared", entry);
            FDirty = true;
            if (appeared) {
                port.Identity = entry.Identity;
                port.Present = true;
                if (port.Live)
                    port.Restart = true;
                else
                    Start(static_cast<std::size_t>(found - FPorts.begin()));
                continue;
            }
            port.Present = false;
            port.Restart = false;
            if (!port.Live)
                port.State = "gone";
            else if (port.Instrument && port.AwaitingEnd)
                port.GoneDeadline = TClock::now() + kHangUpGrace;
            else
                StopPort(port);
        }
    }

    void OnWatchFailed(const std::string& why)
    {
        std::cerr << "upk flash: " << TerminalText(why) << std::endl;
        FWatchFailed = true;
        FStopping = true;
        for (TPortState& port : FPorts)
            StopPort(port);
    }

    // A port that came or went, as `upk ports --watch` tells it.
    void Watched(const char* event, const TPortEntry& entry)
    {
        if (FOptions.Json) {
            std::cout << JsonText(WatchEventJson(event, &entry)) << std::endl;
        } else if (!FTty) {
            const std::string identity = IdentityText(entry.Identity);
            std::cout << TerminalText(entry.Port) << ": " << event
                      << (identity.empty() ? "" : " (" + TerminalText(identity) + ")") << std::endl;
        }
    }

    TTotalsEvent Totals() const
    {
        TTotalsEvent totals;
        for (const TPortState& port : FPorts) {
            totals.Done += port.Done;
            totals.Failed += port.Failed;
        }
        return totals;
    }

    std::vector<std::string> ChildArguments(const TPortState& port) const
    {
        std::vector<std::string> args{"flash", "--json", "--yes", "--port", port.Port};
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
        if (FOptions.Repeat || FStation)
            args.push_back("--repeat");
        if (FStation) {
            args.push_back("--wait-instrument");
            for (const auto& [option, value] : {std::pair{"--identity-vendor", port.Identity.VendorId},
                                                {"--identity-product", port.Identity.ProductId},
                                                {"--identity-serial", port.Identity.Serial},
                                                {"--identity-location", port.Identity.Location}})
                if (!value.empty())
                    args.insert(args.end(), {option, value});
        }
        if (FOptions.Count > 0) {
            args.push_back("--count");
            args.push_back(std::to_string(FOptions.Count));
        }
        // As given: a number printed again may round to one that the child refuses.
        if (!FOptions.TimeoutText.empty())
            args.insert(args.end(), {"--timeout", FOptions.TimeoutText});
        if (!FOptions.OpenTimeoutText.empty())
            args.insert(args.end(), {"--open-timeout", FOptions.OpenTimeoutText});
        if (!FOptions.SysfsRoot.empty())
            args.insert(args.end(), {"--sysfs", FOptions.SysfsRoot});
        if (!FOptions.DevDir.empty())
            args.insert(args.end(), {"--dev", FOptions.DevDir});
        args.insert(args.end(), {"--parent-pid", std::to_string(CurrentProcessId())});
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
        port.Opened = true;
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
        port.Instrument = instrument;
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
        port.AwaitingEnd = false;
        port.Result = OutcomeName(end.Outcome);
        port.Message = end.Message;
        port.ExitCode = std::max(port.ExitCode, end.ExitCode);
        port.State = end.ExitCode == kExitOk ? "done" : "failed";
        // The counts are of instruments: a port that did not open, or a run that no instrument
        // answered, tells of no instrument (its result and exit code still show).
        if (port.Instrument)
            (end.ExitCode == kExitOk ? port.Done : port.Failed) += 1;
        Plain(port, port.Result + ": " + OneLine(port.Message));
        // A station's port gone mid-run: the run has ended, the series ends too.
        if (!port.Present) {
            port.GoneDeadline.reset();
            StopPort(port);
        }
    }

    void On(TPortState& port, const TNoteEvent& note)
    {
        if (note.Topic == TNoteTopic::NextInstrument) {
            port.AwaitingEnd = true;
            port.Opened = false;
            port.RunStart = TWallClock::now();
            port.Instrument.reset();
            // A station's port that has gone gets no next instrument: its series is being ended.
            if (!port.Present)
                return;
            port.State = "next, switch on";
        } else if (note.Topic == TNoteTopic::PortAbsent) {
            port.State = "adapter away";
        }
        Plain(port, note.Text);
    }

    // The session's end: a wait for the next instrument that it ended was no run.
    void On(TPortState& port, const TTotalsEvent&) { port.AwaitingEnd = false; }

    void OnExit(std::size_t index, int code, const std::string& how)
    {
        TPortState& port = FPorts[index];
        port.Ended = true;
        port.Live = false;
        port.GoneDeadline.reset();
        --FRunning;
        // Only the documented codes pass on: 128 + a signal's number would tell a script nothing.
        const bool failureCode = code > kExitOk && code <= kExitNoRecord;
        // Stopped before its run opened the port (a port that bounced): there was no run to end.
        if (port.AwaitingEnd && port.StopAsked && !port.Opened)
            port.AwaitingEnd = false;
        else if (port.AwaitingEnd)
            EndOnBehalf(port, "its process ended without a result (" + how + ")",
                        failureCode ? code : kExitIncomplete);
        else
            port.ExitCode = std::max(port.ExitCode, failureCode || code == kExitOk ? code : kExitIncomplete);
        if (FStation) {
            const bool waiting = port.State != "done" && port.State != "failed";
            port.State = !port.Present ? "gone" : waiting ? "stopped" : port.State;
        }
        FDirty = true;
    }

    // The end of a run that its process did not report (it was killed, crashed or never
    // started): told in its name, so that the port is accounted for like the others, and
    // recorded when the run had opened its port (a port never opened touched no instrument,
    // as a child's own runs record none). The port's process failed, not the instrument, and
    // the run is incomplete: the instrument needs another run, though the port may well open.
    void EndOnBehalf(TPortState& port, const std::string& why, int exitCode)
    {
        const TEndEvent end{TOutcome::PortError, exitCode, why};
        const TWallClock::time_point now = TWallClock::now();
        Synthesize(port, end);
        if (port.Opened && !FOptions.Record.empty() && !WriteRecord(port, end, now))
            port.ExitCode = std::max(port.ExitCode, kExitNoRecord);
    }

    // An event in the name of a port's process: passed on as its own events are, then taken in.
    void Synthesize(TPortState& port, const TEventBody& body)
    {
        if (FOptions.Json)
            std::cout << JsonLine(EventToJson(TFlashEvent{port.Port, IsoTime(TWallClock::now()), body})) << std::endl;
        FDirty = true;
        std::visit([this, &port](const auto& event) { On(port, event); }, body);
    }

    // The record line of such a run, with what the parent saw of it; the counts that only
    // the port's process knew stay 0.
    bool WriteRecord(TPortState& port, const TEndEvent& end, TWallClock::time_point now)
    {
        TRunRecord record;
        record.Start = port.RunStart;
        record.End = now;
        record.Port = port.Port;
        record.Identity = port.Identity;
        record.File = FPath;
        record.HwCheckWaived = FOptions.SkipHwCheck;
        record.SwCheckWaived = FOptions.SkipSwCheck;
        record.BytesOut = port.BytesSent;
        record.Elapsed = std::chrono::duration<double>(now - port.RunStart).count();
        record.Outcome = end.Outcome;
        record.ExitCode = end.ExitCode;
        record.Message = end.Message;
        try {
            const TBytes bytes = ReadWholeFile(FPath);
            record.Sha256 = Sha256Hex(bytes.data(), bytes.size());
            const TUpdateFile file = ParseUpdateFile(bytes.data(), bytes.size(), FPath);
            record.Pages = static_cast<int>(file.Pages.Count());
            record.PageSize = file.PageSize;
        } catch (const EError&) {
            // The line still tells of the run; the file's fields stay empty.
        }
        if (port.Instrument) {
            try {
                const THardwareVersion hardware = ParseHardwareVersion(port.Instrument->Hardware);
                record.Instrument =
                    TInstrumentVersions{hardware.Major, hardware.Minor, hardware.Revision,
                                        ParseSoftwareVersion(port.Instrument->Software)};
            } catch (const EError&) {
                // Versions the child wrote are always well formed; a line without them is still a line.
            }
        }
        try {
            AppendToFile(FOptions.Record, JsonLine(record.ToJson()) + "\n");
            return true;
        } catch (const EError& e) {
            Synthesize(port, TNoteEvent{TNoteTopic::Record, "the run's record was not written: " + e.Message()});
            return false;
        }
    }

    // A line off a terminal; on a terminal the table shows it.
    void Plain(const TPortState& port, const std::string& text)
    {
        if (FTty || FOptions.Json)
            return;
        std::cout << TerminalText(port.Port) << ": " << TerminalText(OneLine(text)) << std::endl;
    }

    // A line of the parent's own, outside strings in it escaped; on a terminal over the table.
    void Print(const std::string& text)
    {
        if (FTty && FDrawn > 0) {
            std::cout << "\033[" << FDrawn << "A\r" << TerminalText(text) << "\033[K\n";
            FDrawn = 0;
            FDirty = true;
        } else {
            std::cout << TerminalText(text) << std::endl;
        }
    }

    // The table of ports, rewritten in place. It keeps off the terminal's last row and out of
    // its last column: a line more, or one that wraps, would scroll its top into the scroll-back
    // at every redraw. The size is read each time, so a resized terminal gets a table that fits.
    void Draw()
    {
        const TTerminalSize size = TerminalSize();
        const std::vector<std::string> lines =
            TableLines(size.Rows > 0 ? std::max(size.Rows - 1, 1) : 0, std::max(size.Columns - 1, 0));
        std::ostringstream out;
        if (FDrawn > 0)
            out << "\033[" << FDrawn << "A";
        for (const std::string& line : lines)
            out << "\r" << Clipped(line, size.Columns - 1) << "\033[K\n";
        if (static_cast<int>(lines.size()) < FDrawn)
            out << "\033[J";  // what a longer table left below
        std::cout << out.str() << std::flush;
        FDrawn = static_cast<int>(lines.size());
        FDirty = false;
    }

    // The header and a line per port in at most `room` lines and `width` columns (none or less:
    // no limit). Without room for every port, the ones to watch come first (under way, then
    // failed, then done), shown in their order, and one line counts the others by state. The
    // columns fit every port seen, shown or not, so that they keep their place as ports change.
    std::vector<std::string> TableLines(int room, int width) const
    {
        const std::size_t count = FPorts.size();
        const bool all = room <= 0 || count + 1 <= static_cast<std::size_t>(room);
        const std::size_t shown = all ? count : static_cast<std::size_t>(std::max(room - 2, 0));
        std::vector<std::size_t> order(count);
        for (std::size_t i = 0; i < count; ++i)
            order[i] = i;
        auto rank = [](const TPortState& port) {
            return port.State == "done" ? 2 : port.State == "failed" || port.Ended ? 1 : 0;
        };
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return rank(FPorts[a]) < rank(FPorts[b]); });
        std::vector<bool> visible(count, false);
        for (std::size_t i = 0; i < shown; ++i)
            visible[order[i]] = true;

        std::vector<TPortRow> rows;
        for (const TPortState& port : FPorts)
            rows.push_back(Row(port));
        const std::vector<std::string> table =
            PortTableLines(FStation ? TPortTableKind::Station : TPortTableKind::Ports, rows, width);
        std::vector<std::string> lines;
        if (all || room >= 2)
            lines.push_back(table.front());
        std::vector<std::pair<std::string, int>> hidden;  // state, ports in it; in the order first met
        for (std::size_t i = 0; i < count; ++i) {
            if (visible[i]) {
                lines.push_back(table[i + 1]);
                continue;
            }
            auto it = std::find_if(hidden.begin(), hidden.end(),
                                   [&](const auto& entry) { return entry.first == FPorts[i].State; });
            if (it == hidden.end())
                hidden.emplace_back(FPorts[i].State, 1);
            else
                ++it->second;
        }
        if (count > shown) {
            std::string rest = std::to_string(count - shown) + (shown > 0 ? " more" : "") +
                               (count - shown == 1 ? " port: " : " ports: ");
            for (std::size_t i = 0; i < hidden.size(); ++i)
                rest += (i > 0 ? ", " : "") + std::to_string(hidden[i].second) + " " + hidden[i].first;
            lines.push_back(rest);
        }
        return lines;
    }

    // At most `width` characters of a line (none or less: all of it), cut between characters.
    static std::string Clipped(const std::string& line, int width)
    {
        if (width <= 0)
            return line;
        int characters = 0;
        for (std::size_t i = 0; i < line.size(); ++i) {
            // A UTF-8 character begins at every byte that does not continue one.
            if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80 && ++characters > width)
                return line.substr(0, i);
        }
        return line;
    }

    // Every port's result, whole port names and messages (escaped) for the log of the session.
    void Summary()
    {
        std::size_t portWidth = 4;
        for (const TPortState& port : FPorts)
            portWidth = std::max(portWidth, TextWidth(TerminalText(port.Port)));
        std::cout << "\n"
                  << Padded("Port", portWidth) << "  " << Padded("Result", 16) << "  " << Padded("Pages", 11) << "  "
                  << Padded("Time", 9) << "  Exit  Message\n";
        bool refused = false;
        int done = 0;
        int failed = 0;
        for (const TPortState& port : FPorts) {
            std::cout << Padded(TerminalText(port.Port), portWidth) << "  "
                      << Padded(port.Result.empty() ? "-" : port.Result, 16)
                      << "  " << Padded(PagesText(port), 11) << "  "
                      << Padded(port.Elapsed > 0 ? Fixed(port.Elapsed, 1) + " s" : "-", 9) << "  "
                      << Padded(std::to_string(port.ExitCode), 4) << "  " << TerminalText(OneLine(port.Message))
                      << "\n";
            refused = refused || port.VersionRefused;
            done += port.Done;
            failed += port.Failed;
        }
        if (refused)
            std::cout << "\nIncompatible versions are not asked about with several ports: the questions counted as No.\n"
                         "To update such instruments, run again with --skip-hw-check and/or --skip-sw-check.\n";
        if (FOptions.Repeat || FStation)
            std::cout << "\nInstruments updated: " << done << " done, " << failed << " failed.\n";
        std::cout << std::flush;
    }

    const TFlashOptions& FOptions;
    std::string FPath;
    bool FTty;
    bool FStation;
    std::string FProgram;
    std::vector<TPortSelector> FSelectors;
    std::deque<TPortState> FPorts;  // a station adds ports; what a reader's step holds stays in place
    std::unique_ptr<TWatchReader> FWatch;
    bool FStopping = false;
    bool FWatchFailed = false;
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
            std::cerr << "upk flash: the update was not started"
                      << (IsTerminal(TStdStream::Input) ? ""
                                                        : ": no terminal to ask whether the instrument is switched "
                                                          "off; give --yes to answer it")
                      << std::endl;
            return kExitIncomplete;
        }
    }

    SetMainThread();
    SetInterruptHandler(OnInterrupt);
    TParallelRun run(options, path);
    return run.Run();
}
