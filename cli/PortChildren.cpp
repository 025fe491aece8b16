#include "cli/PortChildren.h"

#include "cli/ChildRecord.h"
#include "cli/ExitCodes.h"
#include "cli/PortsScreen.h"

#include "platform/Error.h"
#include "platform/ParentWatch.h"

#include <algorithm>
#include <iostream>
#include <variant>

TChildReader::TChildReader(TSubprocess& child, std::function<void(const std::string&)> onLine,
                           std::function<void(int, const std::string&)> onExit)
    : TThread(true), FChild(child), FOnLine(std::move(onLine)), FOnExit(std::move(onExit))
{
    Resume();
}

TChildReader::~TChildReader()
{
    TerminateAndWait();
}

void TChildReader::Execute()
{
    std::string line;
    while (FChild.ReadLine(line))
        Synchronize([&] { FOnLine(line); });
    const int code = FChild.Wait();
    const std::string how = FChild.EndText();
    Synchronize([&] { FOnExit(code, how); });
}

std::vector<std::string> ChildArguments(const TFlashOptions& options, const std::string& path, const std::string& port,
                                        const TPortIdentity& identity, unsigned long parentPid)
{
    std::vector<std::string> args{"flash", "--json", "--yes", "--port", port};
    args.insert(args.end(), options.ChildOptions.begin(), options.ChildOptions.end());
    if (options.Watch) {
        if (!options.Repeat)
            args.push_back("--repeat");
        args.push_back("--wait-instrument");
        for (const auto& [option, value] : {std::pair{"--identity-vendor", identity.VendorId},
                                            {"--identity-product", identity.ProductId},
                                            {"--identity-serial", identity.Serial},
                                            {"--identity-location", identity.Location}})
            if (!value.empty())
                args.insert(args.end(), {option, value});
    }
    args.insert(args.end(), {"--parent-pid", std::to_string(parentPid)});
    args.push_back("--");
    args.push_back(path);
    return args;
}

TPortChildren::TPortChildren(const TFlashOptions& options, std::string path, std::string program,
                             TPortsScreen& screen)
    : FOptions(options), FPath(std::move(path)), FProgram(std::move(program)), FScreen(screen),
      FStation(options.Watch)
{
    for (const std::string& port : options.Ports)
        Add(port);
}

TChildPort& TPortChildren::Add(const std::string& port)
{
    FPorts.emplace_back();
    FPorts.back().Port = port;
    return FPorts.back();
}

void TPortChildren::Start(std::size_t index)
{
    TChildPort& port = FPorts[index];
    port.Reader.reset();
    port.Child.reset();
    port.Ended = false;
    port.StopAsked = false;
    port.Restart = false;
    port.GoneDeadline.reset();
    port.AwaitingEnd = true;
    port.Opened = false;
    port.Instrument.reset();
    port.State = TPortState::Starting;
    port.Page = 0;
    port.Pages = 0;
    port.BytesSent = 0;
    port.Elapsed = 0;
    port.LastDecile = -1;
    port.RunStart = TChildPort::TWallClock::now();
    FScreen.Changed();
    PortChanged(port);
    try {
        port.Child = std::make_unique<TSubprocess>(
            FProgram, ChildArguments(FOptions, FPath, port.Port, port.Identity, CurrentProcessId()));
    } catch (const EError& e) {
        port.Child.reset();
        port.Ended = true;
        EndOnBehalf(port, "its process could not be started: " + e.Message(), kExitIncomplete);
        port.State = TPortState::NotStarted;
        return;
    }
    port.Live = true;
    ++FRunning;
    port.Reader = std::make_unique<TChildReader>(
        *port.Child, [this, index](const std::string& line) { OnLine(index, line); },
        [this, index](int code, const std::string& how) { OnExit(index, code, how); });
}

void TPortChildren::Stop(TChildPort& port)
{
    if (port.Live && !port.StopAsked) {
        port.StopAsked = true;
        port.Child->Interrupt();
    }
}

void TPortChildren::StopAll()
{
    FStopping = true;
    for (TChildPort& port : FPorts)
        Stop(port);
}

void TPortChildren::Reap()
{
    for (std::size_t i = 0; i < FPorts.size(); ++i) {
        TChildPort& port = FPorts[i];
        // Its process has ended and its reader has handed over its last step.
        if (port.Ended && port.Reader) {
            port.Reader.reset();
            port.Child.reset();
            if (port.Restart && port.Present && !FStopping)
                Start(i);
        }
    }
}

void TPortChildren::Release()
{
    for (TChildPort& port : FPorts) {
        port.Reader.reset();
        port.Child.reset();
    }
}

TTotalsEvent TPortChildren::Totals() const
{
    TTotalsEvent totals;
    for (const TChildPort& port : FPorts) {
        totals.Done += port.Done;
        totals.Failed += port.Failed;
    }
    return totals;
}

int TPortChildren::WorstExitCode() const
{
    int worst = kExitOk;
    for (const TChildPort& port : FPorts)
        worst = std::max(worst, port.ExitCode);
    return worst;
}

void TPortChildren::OnLine(std::size_t index, const std::string& line)
{
    if (FOptions.Json)
        std::cout << line << std::endl;
    const std::optional<TFlashEvent> event = ParseEvent(line);
    if (!event)
        return;
    if (!event->RunId.empty())
        FPorts[index].RunId = event->RunId;
    FScreen.Changed();
    std::visit([this, index](const auto& body) { On(FPorts[index], body); }, event->Body);
    if (FListener)
        FListener->OnEvent(FPorts[index], *event);
}

void TPortChildren::On(TChildPort& port, const TOpenEvent&)
{
    port.Opened = true;
    port.State = TPortState::SwitchOn;
    port.Page = 0;
    port.Elapsed = 0;
    port.BytesSent = 0;
    port.LastDecile = -1;
    FScreen.Line(port, "open, waiting for the instrument");
}

void TPortChildren::On(TChildPort& port, const TPortFailedEvent& failed)
{
    port.State = TPortState::NoPort;
    FScreen.Line(port, failed.Reason + " (trying again)");
}

void TPortChildren::On(TChildPort& port, const TInstrumentEvent& instrument)
{
    port.Instrument = instrument;
    port.State = TPortState::Updating;
    FScreen.Line(port, "instrument hardware " + instrument.Hardware + ", software " + instrument.Software);
}

void TPortChildren::On(TChildPort& port, const TProgressEvent& progress)
{
    port.Page = progress.Page;
    port.Pages = progress.Pages;
    port.BytesSent = progress.BytesSent;
    port.Elapsed = progress.Elapsed;
    if (port.Pages > 0 && port.Page * 10 / port.Pages > port.LastDecile) {
        port.LastDecile = port.Page * 10 / port.Pages;
        FScreen.Line(port, std::to_string(port.Page * 100 / port.Pages) + "% (" + PagesText(port) + " pages)");
    }
}

void TPortChildren::On(TChildPort& port, const TQuestionEvent& question)
{
    if (question.Which != TQuestion::Start && !question.Answer)
        port.VersionRefused = true;
}

void TPortChildren::On(TChildPort& port, const TEndEvent& end)
{
    port.GotEnd = true;
    port.AwaitingEnd = false;
    port.Result = OutcomeName(end.Outcome);
    port.Message = end.Message;
    port.ExitCode = std::max(port.ExitCode, end.ExitCode);
    port.State = end.ExitCode == kExitOk ? TPortState::Done : TPortState::Failed;
    // The counts are of instruments: a port that did not open, or a run that no instrument
    // answered, tells of no instrument (its result and exit code still show).
    if (port.Instrument)
        (end.ExitCode == kExitOk ? port.Done : port.Failed) += 1;
    FScreen.Line(port, port.Result + ": " + OneLine(port.Message));
    // A station's port gone mid-run: the run has ended, the series ends too.
    if (!port.Present) {
        port.GoneDeadline.reset();
        Stop(port);
    }
}

void TPortChildren::On(TChildPort& port, const TNoteEvent& note)
{
    if (note.Topic == TNoteTopic::NextInstrument) {
        port.AwaitingEnd = true;
        port.Opened = false;
        port.RunStart = TChildPort::TWallClock::now();
        port.RunId.clear();
        port.Instrument.reset();
        // A station's port that has gone gets no next instrument: its series is being ended.
        if (!port.Present)
            return;
        port.State = TPortState::NextSwitchOn;
    } else if (note.Topic == TNoteTopic::PortAbsent) {
        port.State = TPortState::AdapterAway;
    }
    FScreen.Line(port, note.Text);
}

// The session's end: a wait for the next instrument that it ended was no run.
void TPortChildren::On(TChildPort& port, const TTotalsEvent&)
{
    port.AwaitingEnd = false;
}

void TPortChildren::OnExit(std::size_t index, int code, const std::string& how)
{
    TChildPort& port = FPorts[index];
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
        EndOnBehalf(port, "its process ended without a result (" + how + ")", failureCode ? code : kExitIncomplete);
    else
        port.ExitCode = std::max(port.ExitCode, failureCode || code == kExitOk ? code : kExitIncomplete);
    if (FStation) {
        const bool waiting = port.State != TPortState::Done && port.State != TPortState::Failed;
        port.State = !port.Present ? TPortState::Gone : waiting ? TPortState::Stopped : port.State;
    }
    FScreen.Changed();
    PortChanged(port);
}

// The end of a run that its process did not report (it was killed, crashed or never started):
// told in its name, so that the port is accounted for like the others, and recorded when the
// run had opened its port (a port never opened touched no instrument, as a child's own runs
// record none). The port's process failed, not the instrument, and the run is incomplete: the
// instrument needs another run, though the port may well open.
void TPortChildren::EndOnBehalf(TChildPort& port, const std::string& why, int exitCode)
{
    const TEndEvent end{TOutcome::PortError, exitCode, why};
    const TChildPort::TWallClock::time_point now = TChildPort::TWallClock::now();
    Synthesize(port, end);
    if (!port.Opened || FOptions.Records.empty())
        return;
    std::vector<std::string> failed;
    try {
        if (!FRecords)
            FRecords = std::make_unique<TRecordWriter>(FOptions.Records);
        failed = FRecords->Write(ChildRecord(port, end, now, FOptions, FPath).Stored());
    } catch (const EError& e) {
        failed.push_back(e.Message());
    }
    for (const std::string& reason : failed) {
        Synthesize(port, TNoteEvent{TNoteTopic::Record, "the run's record was not written: " + reason});
        port.ExitCode = std::max(port.ExitCode, kExitNoRecord);
    }
    if (FRecords)
        for (const std::string& note : FRecords->Notes())
            Synthesize(port, TNoteEvent{TNoteTopic::Record, note});
}

// An event in the name of a port's process: passed on as its own events are, then taken in.
void TPortChildren::Synthesize(TChildPort& port, const TEventBody& body)
{
    const TFlashEvent event{port.Port, IsoTime(TChildPort::TWallClock::now()), body, port.RunId};
    if (FOptions.Json)
        std::cout << JsonLine(EventToJson(event)) << std::endl;
    FScreen.Changed();
    std::visit([this, &port](const auto& taken) { On(port, taken); }, body);
    if (FListener)
        FListener->OnEvent(port, event);
}
