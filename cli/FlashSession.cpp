#include "cli/FlashSession.h"

#include "cli/ExitCodes.h"
#include "platform/Contract.h"
#include "platform/Error.h"
#include "platform/Event.h"
#include "platform/PortWatcher.h"
#include "platform/Sha256.h"
#include "platform/Thread.h"
#include "platform/Utf8Path.h"
#include "platform/WholeFile.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

namespace {

using TClock = std::chrono::steady_clock;
using TWallClock = std::chrono::system_clock;

std::string SysfsRootOf(const TFlashOptions& options)
{
    return options.SysfsRoot.empty() ? "/sys" : options.SysfsRoot;
}

// The ports a selector chooses from, each with what the system knows of it. A port of a device
// folder whose entry has gone is left out: sysfs may still list a pulled adapter for a moment.
// (A Windows port is a name, COM3, not an entry of a folder.)
std::vector<TPortEntry> PortsToSelectFrom(const TFlashOptions& options)
{
    std::vector<TPortEntry> ports = options.SysfsRoot.empty() && options.DevDir.empty()
                                        ? SystemSerialPorts()
                                        : ReadDevicePorts(SysfsRootOf(options),
                                                          options.DevDir.empty() ? "/dev" : options.DevDir);
    std::erase_if(ports, [](const TPortEntry& port) {
        std::error_code ec;
        return port.Port.find('/') != std::string::npos && !std::filesystem::exists(Utf8Path(port.Port), ec);
    });
    return ports;
}

}  // namespace

std::string EndText(const TRunEnd& end)
{
    if (end.Cause != TEndCause::NotOpened || !end.Port)
        return end.Text;
    std::string reason = end.Text;
    if (end.Port->Category() == TErrorCategory::Permission && !PermissionHint().empty())
        reason += " (" + PermissionHint() + ")";
    else if (end.Port->Category() == TErrorCategory::NotFound)
        reason += " ('upk ports' lists the serial ports there are)";
    return reason;
}

TFlashSession::TFlashSession(const TFlashOptions& options, std::string path, TUpdater& updater, TTerminalView& view,
                             TEventSink& sink, TRunStats& stats, const std::atomic<bool>& interrupted,
                             const TEvent& interruptEvent)
    : FOptions(options), FPath(std::move(path)), FUpdater(updater), FView(view), FSink(sink), FStats(stats),
      FInterrupted(interrupted), FInterruptEvent(interruptEvent), FSelector(ParsePortSelector(FOptions.Ports.front()))
{
    FUpdater.AttachObserver(FStats);
    FUpdater.AttachObserver(FView);
    FUpdater.AttachObserver(*this);
}

TFlashSession::~TFlashSession()
{
    FUpdater.DetachObserver(*this);
    FUpdater.DetachObserver(FView);
    FUpdater.DetachObserver(FStats);
}

TPortMatch TFlashSession::MatchSelector() const
{
    TPortMatch match;
    try {
        match = SelectPort(*FSelector, PortsToSelectFrom(FOptions));
    } catch (const EError& e) {
        match.Message = FSelector->Text + ": the system's port list cannot be read: " + e.Message();
    }
    return match;
}

std::unique_ptr<TSerialDevice> TFlashSession::OpenSelectedPort()
{
    const TPortMatch match = MatchSelector();
    if (match.Result != TPortMatch::TResult::One)
        throw EError(match.Message, TErrorCategory::NotFound);
    std::unique_ptr<TSerialDevice> device = TSerialDevice::Open(match.Port);
    // Where the system numbers its devices, the one open must be the tty that the system
    // describes under that name now, and still the adapter selected: a name freed by a pulled
    // adapter goes to the next one plugged in.
    const std::string numbers = device->DeviceNumbers();
    if (!numbers.empty()) {
        const std::string root = SysfsRootOf(FOptions);
        const std::string tty = Utf8Text(Utf8Path(match.Port).filename());
        const std::string listed = ReadTtyDeviceNumbers(root, tty);
        if (listed != numbers || !FSelector->Matches(ReadTtyIdentity(root, tty)))
            throw EError(match.Port + ": not the adapter " + FSelector->Text + " (device " + numbers + ", the system " +
                         (listed.empty() ? "lists no such tty" : "lists " + tty + " as device " + listed) +
                         "); not used");
    }
    FOpenedPort = match.Port;
    return device;
}

// Resolved afresh for every run, so a series follows an adapter that came back under another name.
// Between two runs of a series the adapter may be away (being plugged into another socket, or
// swapped): the series waits for it as it waits for the next instrument, without polling.
std::optional<std::string> TFlashSession::ResolveSelector(int& exitCode, bool awaitAdapter, bool& waitInterrupted)
{
    TPortMatch match = MatchSelector();
    if (match.Result == TPortMatch::TResult::None && awaitAdapter && !FInterrupted) {
        FSink.Note(TNoteTopic::PortAbsent, match.Message + "; waiting for it to be plugged in.");
        try {
            TPortWatcher watcher(TPortWatchPlace{FOptions.DevDir, FOptions.SysfsRoot});
            // Looked at again once the watcher is up, so a port that came in between is not missed.
            for (match = MatchSelector(); match.Result == TPortMatch::TResult::None; match = MatchSelector()) {
                if (watcher.Wait(FInterruptEvent).empty()) {
                    waitInterrupted = true;
                    return std::nullopt;
                }
            }
        } catch (const EError& e) {
            match.Result = TPortMatch::TResult::None;
            match.Message = FSelector->Text + ": cannot wait for the port: " + e.Message();
        }
    }
    if (match.Result == TPortMatch::TResult::One)
        return match.Port;
    // Several ports is a selector too wide, as a bad argument is; none is a port not there.
    exitCode = match.Result == TPortMatch::TResult::Several ? kExitBadInput : kExitPortFailed;
    FSink.Complain(match.Message);
    FSink.End(TEndEvent{RecordedOutcome(TRunOutcome::PortError), exitCode, match.Message});
    return std::nullopt;
}

// One Start of the updater, supervised to its end: the port open, the run and the port closed.
// The core applies the time limits; `firstRun` has them all, while a later run of --repeat
// waits for the port and for the next instrument as long as it takes, and so does a
// station's port for its first instrument once it is open.
TRunEnd TFlashSession::SuperviseRun(bool firstRun, bool& waitInterrupted)
{
    TRunLimits limits;
    if (firstRun || !FOptions.Repeat) {
        limits.Open = FOptions.OpenTimeout;
        if (!FOptions.WaitForInstrument)
            limits.FirstFrame = FOptions.Timeout;
    }
    limits.Answer = FOptions.Timeout;
    FUpdater.SetLimits(limits);
    FEnd.reset();
    FUpdater.ActionProgramExecute();

    for (;;) {
        if (FInterrupted && FUpdater.RunActive()) {
            // Waiting for an instrument is no run: stopping it leaves nothing incomplete.
            waitInterrupted = FOptions.Repeat && !FStats.Instrument();
            FUpdater.StopRun("interrupted", !waitInterrupted);
        }
        FUpdater.CheckLimits();
        // A run that ended while its port is still open (an error under it) is stopped here:
        // upk leaves nothing waiting for the operator.
        if (FEnd && FUpdater.Running())
            FUpdater.ExecuteActionStop();
        if (FEnd && !FUpdater.Running() && !FUpdater.PortOpen())
            break;
        // Sleeps until a worker hands over a step, a signal comes, or the nearest time limit is due.
        CheckSynchronize(FEnd ? kInfinite : FUpdater.MillisecondsToNextLimit());
    }
    return *FEnd;
}

// A waiver ends the run it was given in. A window remembers it for the next Start, and so
// does --repeat; a single run says how to run again with it.
std::string TFlashSession::WaiverHint(const TRunEnd& end) const
{
    if (!end.Started || end.Outcome != TRunOutcome::Stopped || !end.ByFinalMessage())
        return {};
    std::string waived;
    if (FUpdater.HwCheckCancelled() && !FOptions.SkipHwCheck)
        waived += " --skip-hw-check";
    if (FUpdater.SwCheckCancelled() && !FOptions.SkipSwCheck)
        waived += " --skip-sw-check";
    if (waived.empty())
        return {};
    return FOptions.Repeat ? "The version check stays waived for the next runs; switch the instrument "
                             "off and on again to update it."
                           : "The version check was waived; to update with it waived, run again with" + waived + ".";
}

bool TFlashSession::WriteRecord(const TRunRecord& record)
{
    const std::vector<std::string> failed = FRecords->Write(record.Stored());
    for (const std::string& reason : failed)
        FSink.RecordFailed("the run's record was not written: " + reason);
    for (const std::string& note : FRecords->Notes())
        FSink.Note(TNoteTopic::Record, note);
    return failed.empty();
}

int TFlashSession::Run()
{
    UPK_MAIN_THREAD_ONLY();
    int worst = kExitOk;
    int done = 0;
    int failed = 0;
    try {
        FRecords = std::make_unique<TRecordWriter>(FOptions.Records);
    } catch (const EError& e) {
        FSink.Complain(e.Message());
        return kExitBadInput;
    }
    const std::string station = StationName(FOptions.Station);
    for (int run = 1;; ++run) {
        if (run > 1)
            FSink.Note(TNoteTopic::NextInstrument, "Connect the next instrument and switch it on.");
        FView.BeginRun(run > 1);
        TRunRecord record;
        record.RunId = MakeRunId();
        record.Station = station;
        FSink.SetRunId(record.RunId);
        record.Start = TWallClock::now();
        record.Port = FOptions.Ports.front();
        if (FSelector) {
            int refused = kExitOk;
            bool waitInterrupted = false;
            const std::optional<std::string> port = ResolveSelector(refused, run > 1, waitInterrupted);
            if (waitInterrupted)
                break;
            if (!port) {
                worst = std::max(worst, refused);
                break;
            }
            FView.SetPort(*port);
            record.Port = *port;
        }
        record.Identity = FOptions.Identity;
        record.File = FPath;
        // For the record: the digest of the bytes as they are now, just before Start reads them for the run.
        if (!FRecords->Empty()) {
            try {
                const TBytes bytes = ReadWholeFile(FPath);
                record.Sha256 = Sha256Hex(bytes.data(), bytes.size());
            } catch (const EError& e) {
                FSink.Complain(e.Message());
                worst = std::max(worst, kExitBadInput);
                break;
            }
        }
        const auto runStarted = TClock::now();
        FOpenedPort.clear();
        bool waitInterrupted = false;
        const TRunEnd end = SuperviseRun(run == 1, waitInterrupted);
        // The adapter may have moved between the resolving above and the open.
        if (FSelector && !FOpenedPort.empty())
            record.Port = FOpenedPort;
        // The operator ended the wait for an instrument: the session ends with the runs it had,
        // without an end, a record line or a failure for a run that never was.
        if (waitInterrupted)
            break;
        const int exitCode = ExitCodeOf(end.Outcome);

        const std::string hint = WaiverHint(end);
        const std::string text = EndText(end);
        const std::string message = text + hint;
        if (exitCode != kExitOk && !end.ByFinalMessage())
            FSink.Complain(text);
        if (!hint.empty())
            FSink.Note(TNoteTopic::Waiver, hint);
        FSink.End(TEndEvent{RecordedOutcome(end.Outcome), exitCode, message});
        if (end.PortOpened && !FRecords->Empty()) {
            record.End = TWallClock::now();
            record.Pages = static_cast<int>(FUpdater.Pages().Count());
            record.PageSize = FUpdater.PageSize();
            record.Instrument = FStats.Instrument();
            record.HwCheckWaived = FUpdater.HwCheckCancelled();
            record.SwCheckWaived = FUpdater.SwCheckCancelled();
            record.PageFramesSent = FStats.PageFramesSent();
            record.PagesRequestedAgain = FStats.PagesRequestedAgain();
            record.NoiseBytes = FStats.NoiseBytes();
            record.BytesIn = FStats.BytesIn();
            record.BytesOut = FStats.BytesOut();
            record.Elapsed = std::chrono::duration<double>(TClock::now() - runStarted).count();
            record.Outcome = RecordedOutcome(end.Outcome);
            record.ExitCode = exitCode;
            record.Message = message;
            if (!WriteRecord(record))
                worst = std::max(worst, kExitNoRecord);
        }
        FSink.SetRunId({});

        // A run of --repeat that no instrument answered is no instrument's run: it is not counted.
        // A port that could not be opened still fails the session, unless the operator stopped it too.
        const bool counted = !FOptions.Repeat || FStats.Instrument().has_value();
        if (counted)
            (exitCode == kExitOk ? done : failed) += 1;
        if (counted || !FInterrupted)
            worst = std::max(worst, exitCode);
        // A port that cannot be opened or a file that cannot be read is no instrument's fault:
        // waiting for the next one would only fail the same way, at once and for ever.
        if (!FOptions.Repeat || !end.Started || FInterrupted || exitCode == kExitPortFailed ||
            exitCode == kExitBadInput ||
            (FOptions.Count > 0 && done + failed >= FOptions.Count))
            break;
    }

    // What a store found out after the last record: a server that was away, where its records wait.
    for (const std::string& note : FRecords->Close())
        FSink.Note(TNoteTopic::Record, note);
    if (FOptions.Repeat)
        FSink.Totals(TTotalsEvent{done, failed});
    return worst;
}
