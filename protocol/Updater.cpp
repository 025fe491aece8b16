/*
 * Runs the update of an instrument over a serial link, paced by the instrument's own page
 * requests. A start reads the file, asks for confirmation and gives the connector a port name. The
 * open then creates an I/O thread, whose received bytes are cut into status frames, and a frame
 * moves the progress, is answered with a page or ends the run. The run's steps are bound to the
 * main thread and share their state without locks, but the waits can run queued steps in the
 * middle of a method. The ways a run can end meet in EndRun, which tells the observers once.
 */
#include "protocol/Updater.h"

#include "protocol/Frames.h"
#include "platform/Contract.h"
#include "platform/Utf8Path.h"

#include "platform/Event.h"

#include <algorithm>
#include <climits>
#include <utility>
#include <filesystem>
#include <system_error>

const char* const kStartQuestion =
    "Command of software updating is entered. Switch off \npower supply of the device and check cable "
    "connection.\nAfter that push the button 'Yes'. Cancellation of updating \nis made by a depressing the "
    "button 'No'.";
const char* const kHwQuestion =
    "The hardware version of the instrument is incompatible with updating!\nTo disable check of the hardware version?";
const char* const kSwQuestion =
    "The current program version of the device is not completely\ncompatible with updating! To disable warning "
    "about incompatibility?";
const char* const kHwError = "Device's hardware version is incompatible with the loading file!";
const char* const kSwError = "Device's program version is incompatible with the loading file!";
const char* const kPageError = "Incorrect page number: ";
const char* const kDefectiveError = "It is not possible to make programming!\nThe device is defective. ";
const char* const kIncompleteMessage =
    "Program loading into device is made not completely!\nIt is necessary to repeat programming.\n";
const char* const kCompatibilityMessage =
    "Loading is successfully completed! However the loaded\nsoftware has not been completely compatible "
    "with\nprevious version. Execute check of device operation.";
const char* const kPowerCycleMessage =
    "Loading is successfully completed! Disconnect \npower supply of the instrument for 10-20 seconds,\nthen "
    "again switch on. Execute check of operation \nof the device.";

std::string NoPagesReason(const std::string& path)
{
    return path + ": the update file holds no pages; there is nothing to write.";
}

namespace {

// A status frame with this hardware major skips both version checks, and the bar is captioned as
// loading instead of updating.
constexpr std::uint8_t kLoadingMajor = 0xFF;

bool Contains(const TWords& list, std::uint16_t value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

std::string FileNamePart(const std::string& path)
{
    const auto slash = path.find_last_of(kPathSeparators);
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

const char* const kNotStarted = "the update was not started";

// Cuts the fraction off for the text only: a limit of 2.9 reads "2 s", while the comparisons use
// the full value.
std::string Seconds(double limit)
{
    return std::to_string(static_cast<int>(limit)) + " s";
}

bool FileExists(const std::string& path)
{
    // With the error_code overloads a path that cannot be examined counts as missing instead of
    // throwing, and the start then asks for a file.
    std::error_code ec;
    const std::filesystem::path file = Utf8Path(path);
    return !path.empty() && std::filesystem::exists(file, ec) && !std::filesystem::is_directory(file, ec);
}

}  // namespace

// Makes no link yet: the port factory is first called in LinkSetUp, and until then a start has no
// connector to give a port name to.
TUpdater::TUpdater(TUpdaterOperator& asks, TUpdaterDisplay& display, TPortFactory portFactory, std::string title)
    : FAsk(asks), FDisplay(display), FPortFactory(std::move(portFactory)), FTitle(std::move(title)), FCaption(FTitle)
{
}

TUpdater::~TUpdater()
{
    LinkTakeDown();
}

// ---- Link set-up and take-down ----

void TUpdater::LinkSetUp()
{
    UPK_MAIN_THREAD_ONLY();
    FConnector = FPortFactory();
    FConnector->SetLowLatency(FLowLatency);
    // Both callbacks are set before the connector is resumed, so that its first open or failure
    // finds a listener.
    FConnector->OnOpen = [this] { PortOpened(); };
    FConnector->OnError = [this] { PortError(); };
    if (FConnector->Suspended())
        FConnector->Resume();
}

void TUpdater::SetLowLatency(bool on)
{
    // Remembered for a connector that LinkSetUp makes later and passed on at once to one that
    // exists; an I/O thread already made keeps its mode.
    FLowLatency = on;
    if (FConnector)
        FConnector->SetLowLatency(on);
}

// Ends the I/O thread before the connector, because the thread works on the port that the
// connector opened. Each is waited for before it is released, and a second call finds both
// pointers empty and does nothing.
void TUpdater::LinkTakeDown()
{
    UPK_MAIN_THREAD_ONLY();
    // The waits below run queued steps; an open step among them must not replace
    // the I/O thread whose wait is still on the stack.
    FTakingDown = true;
    // A destructor clears the flag so that it also falls when a step run by one of the waits
    // throws; left set, it would make PortOpened and StartLink ignore later opens.
    struct TTakeDownEnd {
        bool& Flag;
        ~TTakeDownEnd() { Flag = false; }
    } takeDownEnd{FTakingDown};

    if (FIOThread) {
        // A suspended thread cannot act on the terminate request, so it has to run first.
        if (FIOThread->Suspended())
            FIOThread->Resume();
        FIOThread->Terminate();
        // Ends as soon as the thread has ended: the terminate request alone never raises the stopped event.
        FIOThread->WaitStopped(kTakeDownWaitMs);
        FIOThread.reset();
    }
    if (FConnector) {
        // PortClosed has nothing left to wait for, as the I/O thread is gone by now. The empty
        // name then asks the connector to let the port go before it is stopped.
        FConnector->OnClose = nullptr;
        FConnector->SetPortName("");
        FConnector->Stop();
        FConnector->WaitFor();
        FConnector.reset();
    }
}

// ---- The file ----

void TUpdater::SetFileNameEdit(const std::string& path)
{
    FFileNameEdit = path;
    FDisplay.ShowFileName(FFileNameEdit);
}

// Replaces the loaded state only when the file is accepted; a refusal goes to Reject, which
// empties that state. The version waivers are left alone, so they survive a fresh read at the next
// start.
void TUpdater::ReadUpdateFile()
{
    UPK_MAIN_THREAD_ONLY();
    const std::string path = FDialogFileName;
    FCaption = FTitle + " - '" + FileNamePart(path) + "'";
    FDisplay.ShowCaption(FCaption);

    TUpdateFile file;
    std::optional<TRejectedFile> rejected;
    // The name is judged before the file is opened. With no check installed, or an empty answer
    // from it, the name passes.
    const std::string refusal = FFileNameCheck ? FFileNameCheck(path) : std::string();
    if (!refusal.empty()) {
        rejected = TRejectedFile{path, TRejectedFile::TKind::Name, refusal, {}};
    } else {
        try {
            file = ::ReadUpdateFile(path);
            // A run of it would send nothing and could still end as a success.
            if (file.PageCount == 0)
                rejected = TRejectedFile{path, TRejectedFile::TKind::NoPages, NoPagesReason(path), {}};
        } catch (const EBadFormat& e) {
            // Handlers are tried in order, so the one that keeps the reader's detail stands before
            // the general one.
            rejected = TRejectedFile{path, TRejectedFile::TKind::BadFormat, e.Message(), e.Detail()};
        } catch (const EError& e) {
            rejected = TRejectedFile{path, TRejectedFile::TKind::Unreadable, e.Message(), {}};
        }
    }
    // Refused reads count too: ActionProgramExecute compares this number to learn whether the
    // present start has already shown a rejection.
    ++FReadAttempts;
    if (rejected) {
        Reject(std::move(*rejected));
        return;
    }
    FRejected.reset();

    FHwRevisions = std::move(file.HwRevisions);
    FSwVersions = std::move(file.SwVersions);
    FFileNameEdit = path;
    FDisplay.ShowFileName(FFileNameEdit);
    FHwMajor = file.HwMajor;
    FHwMinor = file.HwMinor;
    FHwRevision = file.HwRevision;
    FPageSize = file.PageSize;
    FDisplay.ShowVersionLines(HardwareLines(FHwMajor, FHwMinor, FHwRevisions), SoftwareLines(FSwVersions));
    // The pages and FProgressMax must change together, since a requested page is checked against
    // FProgressMax and then used as an index into FPages.
    FPages = std::move(file.Pages);
    // The bar runs over the pages as they are taken in and ends back at 0.
    FProgressMax = file.PageCount;
    SetProgressPosition(0);
    for (int page = 0; page < FProgressMax; ++page)
        SetProgressPosition(page);
    SetProgressPosition(0);
}

void TUpdater::ActionOpenExecute()
{
    UPK_MAIN_THREAD_ONLY();
    std::string path = FDialogFileName;
    // A cancelled choice leaves the loaded file, an earlier rejection and the waivers as they
    // were.
    if (!FAsk.ChooseFile(path))
        return;
    FDialogFileName = path;
    ReadUpdateFile();
    // A waiver was given for the versions of one file and must not carry over to the next, so both
    // checks are armed again, even if the new file was refused.
    SetSwCheckCancelled(false);
    SetHwCheckCancelled(false);
}

// ---- Start and Stop ----

// What is shown is what would be flashed: a rejected file empties the loaded
// state and takes the file field, so nothing of an earlier file goes out under
// its name.
void TUpdater::Reject(TRejectedFile file)
{
    // Copied first, because the move on the next line leaves the path in `file` unspecified.
    const std::string path = file.Path;
    FRejected = std::move(file);
    FHwMajor = 0;
    FHwMinor = 0;
    FHwRevision = 0;
    FPageSize = 0;
    FPages = TVarLoadPages();
    FHwRevisions.clear();
    FSwVersions.clear();
    FFileNameEdit = path;
    FDisplay.ShowFileName(FFileNameEdit);
    FDisplay.ShowVersionLines({}, {});
    FProgressMax = 0;
    SetProgressPosition(0);
    // Told last, when the loaded state is already empty, so a front-end that looks at the core
    // from here finds nothing of the earlier file.
    FDisplay.ShowFileRejected(*FRejected);
}

// Start reads the file afresh, asks its questions and names the port; the run itself then goes on
// in the link's callbacks after this has returned. Each of the three early exits blanks the port
// name and ends the run that BeginRun opened, so observers hear an end for it too.
void TUpdater::ActionProgramExecute()
{
    UPK_MAIN_THREAD_ONLY();
    BeginRun();
    // Example: with the count at 3 and the file choice cancelled, it stays 3 and an older
    // rejection is shown again; a read makes it 4, and Reject has then shown its own.
    const int attempts = FReadAttempts;
    if (FileExists(FFileNameEdit))
        ReadUpdateFile();
    else
        ActionOpenExecute();

    FDisplay.ClosePrompt();
    if (FRejected) {
        // Nothing is flashable until a good file is read; say why once per Start.
        if (FReadAttempts == attempts)
            FDisplay.ShowFileRejected(*FRejected);
        if (FConnector)
            FConnector->SetPortName("");
        TRunEnd end{TRunOutcome::FileUnreadable, FRejected->Text(), TEndCause::FileRejected};
        end.File = *FRejected;
        EndRun(std::move(end));
        return;
    }
    if (!FAsk.AskYesNo(TQuestion::Start, FTitle, kStartQuestion)) {
        if (FConnector)
            FConnector->SetPortName("");
        EndRun(TRunEnd{TRunOutcome::Stopped, kNotStarted, TEndCause::NotStarted});
        return;
    }
    const std::optional<std::string> port = FAsk.SelectedPort();
    if (!port) {
        if (FConnector)
            FConnector->SetPortName("");
        EndRun(TRunEnd{TRunOutcome::Stopped, kNotStarted, TEndCause::NotStarted});
        return;
    }
    // The time limits apply from here on, and the clock is set anew so that the time the operator
    // took over the questions does not count.
    FRunStarted = true;
    FStartedAt = FNow();
    Notify([&](TRunObserver& o) { o.PortRequested(*port); });
    if (FConnector) {
        // The empty name first, so that the connector always reopens the port.
        FConnector->SetPortName("");
        FConnector->SetPortName(*port);
    }
    SetRunning(true);
}

void TUpdater::ActionProgramStop()
{
    UPK_MAIN_THREAD_ONLY();
    Finish(TEndCause::Stopped, true);
    SetRunning(false);
}

// The reason given here reaches the observers as the end's text; the operator, if a message is
// shown, sees the one that Finish words.
void TUpdater::StopRun(const std::string& why, bool showFinalMessage)
{
    UPK_MAIN_THREAD_ONLY();
    StopWithEnd(TRunEnd{TRunOutcome::Stopped, why, TEndCause::Stopped}, showFinalMessage);
}

// ---- The run as its observers hear it ----

void TUpdater::AttachObserver(TRunObserver& observer)
{
    // Detaching first keeps an observer from being listed twice; attaching it again moves it to
    // the end of the order.
    DetachObserver(observer);
    FObservers.push_back(&observer);
}

void TUpdater::DetachObserver(TRunObserver& observer)
{
    std::erase(FObservers, &observer);
}

// The calls go over a copy of the list. An observer attached during a round hears the next one,
// and one detached during a round may still be called in it, so it has to outlive that round.
template <class F>
void TUpdater::Notify(F&& call)
{
    // An observer may attach or detach another while it is told.
    const std::vector<TRunObserver*> observers = FObservers;
    for (TRunObserver* observer : observers)
        call(*observer);
}

void TUpdater::BeginRun()
{
    // A Start cannot come while a run is under way; should it, that run ends first.
    if (FRunActive)
        EndRun(TRunEnd{TRunOutcome::Stopped, kIncompleteMessage, TEndCause::Stopped});
    FRunActive = true;
    FRunStarted = false;
    FRunPortOpened = false;
    // Versions and request counts belong to one run: once they are cleared, the next valid frame
    // is the first answer again and the page counts restart at 1.
    FInstrument.reset();
    FRequests.clear();
    FPendingEnd.reset();
    FStartedAt = FLastFrameAt = FLastProgressAt = FNow();
    Notify([](TRunObserver& o) { o.RunStarted(); });
}

// The first end wins. Later ones are dropped by the flag, which lets several paths report an end
// without agreeing on who does it.
void TUpdater::EndRun(TRunEnd end)
{
    if (!FRunActive)
        return;
    // Cleared before the observers are told, so that a stop called from RunEnded cannot end the
    // same run again.
    FRunActive = false;
    end.Started = FRunStarted;
    end.PortOpened = FRunPortOpened;
    Notify([&](TRunObserver& o) { o.RunEnded(end); });
}

// The stop ends the run as `end` says, whatever the final message would make of it.
void TUpdater::StopWithEnd(TRunEnd end, bool showFinalMessage)
{
    if (!FRunActive) {
        // The run has ended already (an error under it): what is left is the port to close.
        if (FRunning)
            ExecuteActionStop();
        return;
    }
    // Finish reports this end in place of its own. When Stop is not enabled Finish is not called,
    // the end stays here and is reported below.
    FPendingEnd = std::move(end);
    if (ActionStopEnabled()) {
        Finish(TEndCause::Stopped, showFinalMessage);
        SetRunning(false);
    }
    if (FPendingEnd)
        EndRun(std::exchange(FPendingEnd, std::nullopt).value());
}

// Tells a waiting caller how long it may sleep before CheckLimits can have work: the time to the
// earliest limit that applies now, or kInfinite when there is none.
int TUpdater::MillisecondsToNextLimit() const
{
    if (!FRunActive || !FRunStarted)
        return kInfinite;
    std::optional<TClock::time_point> due;
    auto consider = [&](const std::optional<double>& limit, TClock::time_point since) {
        if (!limit)
            return;
        const auto at = since + std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(*limit));
        if (!due || at < *due)
            due = at;
    };
    // The whole limit runs all the time. Beside it the others take turns: the open limit until the
    // port opens, then the first-frame limit, then the answer limit once the instrument has
    // spoken.
    consider(FLimits.Whole, FStartedAt);
    if (!FRunPortOpened)
        consider(FLimits.Open, FStartedAt);
    else if (FRunning)
        consider(FInstrument ? FLimits.Answer : FLimits.FirstFrame, FLastProgressAt);
    if (!due)
        return kInfinite;
    // One millisecond past the limit, so that the check after the wait finds it over.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - FNow()).count() + 1;
    // A limit of 2.5 s that began 1.2 s ago leaves 1300 + 1 = 1301 ms. One already past gives 1
    // instead of a negative wait, and the upper bound keeps the cast within int.
    return static_cast<int>(std::clamp<long long>(left, 1, INT_MAX / 2));
}

void TUpdater::CheckLimits()
{
    UPK_MAIN_THREAD_ONLY();
    if (!FRunActive || !FRunStarted)
        return;
    const auto now = FNow();
    auto over = [&](const std::optional<double>& limit, TClock::time_point since) {
        return limit && now - since > std::chrono::duration<double>(*limit);
    };
    // Tested first, so this limit names the end when several are over at once. Whether the port
    // had opened decides both the outcome and whether the final message is shown.
    if (over(FLimits.Whole, FStartedAt)) {
        StopWithEnd(TRunEnd{FRunPortOpened ? TRunOutcome::NoInstrument : TRunOutcome::PortError,
                           "the run did not end within " + Seconds(*FLimits.Whole),
                           FRunPortOpened ? TEndCause::NoAnswer : TEndCause::NotOpened},
                   FRunPortOpened);
        return;
    }
    if (!FRunPortOpened) {
        if (!over(FLimits.Open, FStartedAt))
            return;
        // Nothing was sent: the word that loading is incomplete would mislead.
        TRunEnd end{TRunOutcome::PortError, {}, TEndCause::NotOpened};
        // The reason of the last failed open says more than a time-out, so the general wording
        // serves only when no attempt has left a message.
        end.Port = LastOpenError();
        end.Text = end.Port->Message().empty() ? PortName() + ": not opened within " + Seconds(*FLimits.Open)
                                               : end.Port->Message();
        StopWithEnd(std::move(end), false);
        return;
    }
    const std::optional<double>& limit = FInstrument ? FLimits.Answer : FLimits.FirstFrame;
    if (!FRunning || !over(limit, FLastProgressAt))
        return;
    // Frames that keep coming without moving the run on do not keep it alive.
    const std::string within = " within " + Seconds(*limit);
    // Two clocks tell the cases apart. With a limit of 10 s and the last progress 12 s ago, a last
    // frame 12 s ago means silence, while one 1 s ago means that the instrument talks but the run
    // stands still.
    StopWithEnd(TRunEnd{TRunOutcome::NoInstrument,
                       now - FLastFrameAt > std::chrono::duration<double>(*limit)
                           ? "no valid frame from the instrument" + within
                           : "no progress" + within +
                                 ": frames arrive, but no page frame went out and no page was reported written",
                       TEndCause::NoAnswer},
               true);
}

void TUpdater::ExecuteActionStop()
{
    if (ActionStopEnabled())
        ActionProgramStop();
}

void TUpdater::SetRunning(bool running)
{
    FRunning = running;
    FDisplay.ShowRunning(running);
}

// ---- The update run ----

void TUpdater::ParseFrames(TBytes& buffer)
{
    UPK_MAIN_THREAD_ONLY();
    // Works from the front until less than one frame is left, and the rest waits for the next
    // delivery. Each pass that does not break or throw removes at least one byte, so the loop
    // ends.
    while (buffer.size() >= kStatusFrameSize) {
        // Without a sync byte the search returns the end, the whole buffer goes as noise and the
        // size test below leaves the loop.
        const auto sync = std::find(buffer.begin(), buffer.end(), kSync);
        if (sync != buffer.begin()) {
            const auto skipped = static_cast<std::size_t>(sync - buffer.begin());
            Notify([&](TRunObserver& o) { o.NoiseSkipped(skipped); });
            buffer.erase(buffer.begin(), sync);
        }
        if (buffer.size() < kStatusFrameSize)
            break;
        if (IsValidStatusFrame(buffer.data())) {
            try {
                HandleStatusFrame(buffer.data());
            } catch (const EError& e) {
                // The frame stays; the error ends the I/O thread that delivered it.
                const auto* runError = dynamic_cast<const ERunError*>(&e);
                FLastError = e.Message();
                TRunEnd end{runError ? runError->Outcome() : TRunOutcome::PortError, FLastError,
                            runError ? TEndCause::RunError : TEndCause::PortFailed};
                if (!runError)
                    end.Port = e;
                // Reported before the rethrow, while the cause is at hand. After a defect report
                // the run has already been ended by StopWithEnd, and this call does nothing.
                EndRun(std::move(end));
                throw;
            }
            buffer.erase(buffer.begin(), buffer.begin() + kStatusFrameSize);
        } else {
            // Only the sync byte is dropped: the bytes after it may hold the start of a real
            // frame, which a larger step would lose.
            Notify([](TRunObserver& o) { o.NoiseSkipped(1); });
            buffer.erase(buffer.begin());
        }
    }
}

// Acts on one valid frame. The observers hear of it before its type is looked at, so they also get
// frames that the switch ignores. An ERunError thrown here passes through ParseFrames, which
// records the end.
void TUpdater::HandleStatusFrame(const std::uint8_t* frame)
{
    UPK_MAIN_THREAD_ONLY();
    FAsk.ProcessMessages();
    FDisplay.ClosePrompt();
    bool waivedNow = false;

    const TStatusFrame status = TStatusFrame::Decode(frame);
    const std::uint16_t page = status.PageNumber();
    FLastFrameAt = FNow();
    if (!FInstrument) {
        FInstrument = TInstrumentVersions{status.HwMajor, status.HwMinor, status.HwRevision, status.SwVersion};
        Notify([&](TRunObserver& o) { o.InstrumentAnswered(*FInstrument); });
    }
    Notify([&](TRunObserver& o) { o.FrameReceived(frame, kStatusFrameSize); });

    switch (status.Type) {
    case kFrameProgress:
        FLastProgressAt = FLastFrameAt;
        // A report past the file's pages is not progress: the bar would read complete.
        if (page >= FProgressMax)
            break;
        SetProgressPosition(page);
        Notify([&](TRunObserver& o) { o.PageWritten(FProgressPosition, FProgressMax); });
        // Pages count from 0, so in a file of 128 pages the report for page 127 completes the run.
        if (page == FProgressMax - 1)
            Finish(TEndCause::Finished, true);
        break;

    case kFramePageRequest: {
        // The list grows to the highest page asked for: page 5 on an empty list makes six zero
        // entries, and the last of them then becomes 1.
        if (FRequests.size() <= page)
            FRequests.resize(page + 1u, 0);
        const int times = ++FRequests[page];
        Notify([&](TRunObserver& o) { o.PageRequested(page, times); });
        FIndicator = FIndicator == TIndicatorColour::Green ? TIndicatorColour::Yellow : TIndicatorColour::Green;
        FDisplay.ShowIndicator(FIndicator);
        // A page size of 0 is what Reject leaves behind. The request has been counted and shown by
        // now, but it gets no answer.
        if (FPageSize == 0)
            return;
        if (page == 0) {
            FProgressCaption = status.HwMajor == kLoadingMajor ? "Loading progress:" : "Updating progress:";
            FDisplay.ShowProgressCaption(FProgressCaption);
        }
        if (!FHwCheckCancelled && status.HwMajor != kLoadingMajor) {
            // Major and minor must equal the file's, and the revision must be in its list: a file
            // for 2.1 with revisions 3 and 4 takes 2.1.4 but neither 2.1.5 nor 2.2.3.
            const bool fits = Contains(FHwRevisions, status.HwRevision) && status.HwMajor == FHwMajor &&
                              status.HwMinor == FHwMinor;
            if (!fits) {
                if (!FAsk.AskYesNo(TQuestion::Hardware, FTitle, kHwQuestion))
                    throw ERunError(TRunOutcome::HwIncompatible, kHwError);
                SetHwCheckCancelled(true);
                waivedNow = true;
            }
        }
        if (!FSwCheckCancelled && status.HwMajor != kLoadingMajor) {
            if (!Contains(FSwVersions, status.SwVersion)) {
                if (!FAsk.AskYesNo(TQuestion::Software, FTitle, kSwQuestion))
                    throw ERunError(TRunOutcome::SwIncompatible, kSwError);
                SetSwCheckCancelled(true);
                waivedNow = true;
            }
        }
        // This comes after both questions, so one run can collect both waivers before it ends. The
        // flags stay set, and a new start with the same file passes the checks without asking.
        if (waivedNow && ActionStopEnabled()) {
            Finish(TEndCause::Waived, true);
            SetRunning(false);
        }
        // Also guards the index into FPages below.
        if (page >= FProgressMax)
            throw ERunError(TRunOutcome::PageError, kPageError + std::to_string(page));
        if (!FIOThread || waivedNow)
            return;
        const TVarLoadPage& answer = FPages[page];
        // An instrument that asks faster than the line carries the answers would
        // make them pile up without end; it asks again after its answer time-out.
        constexpr std::size_t kWaitingFramesLimit = 2;
        // The length of the page frame, worked out before it is built: 128 words give 4 +
        // kPageHeaderSize + 256 + 2 bytes.
        const std::size_t frameSize = 4 + kPageHeaderSize + 2 * answer.Words.size() + 2;
        // With one whole frame and part of another still waiting, this page is sent; from two
        // whole frames on, the request is left unanswered.
        if (FIOThread->PendingBytes() >= kWaitingFramesLimit * frameSize)
            return;
        const TBytes pageFrame = BuildPageFrame(status.PageWord, answer);
        FIOThread->Send(pageFrame);
        // Sending a page counts as a step forward for the answer limit, since the written report
        // for it comes only later.
        FLastProgressAt = FNow();
        Notify([&](TRunObserver& o) { o.PageSent(page, pageFrame); });
        break;
    }

    case kFrameDefective:
        // The run ends as defective, after the final message the operator sees for a stop.
        StopWithEnd(TRunEnd{TRunOutcome::Defective, kDefectiveError, TEndCause::RunError}, true);
        throw ERunError(TRunOutcome::Defective, kDefectiveError);

    default:
        break;
    }
}

void TUpdater::FinishUpdate()
{
    Finish(TEndCause::Stopped, true);
}

// The cause passed in holds only while the bar is short of the last page; from there on the end is
// Finished, whoever called. With 10 pages, position 9 gives a completed run and position 8 the
// incomplete message.
void TUpdater::Finish(TEndCause cause, bool showFinalMessage)
{
    UPK_MAIN_THREAD_ONLY();
    // Asked before the message is shown, since the operator may leave that open for a long time.
    if (FIOThread)
        FIOThread->RequestStop();
    FDisplay.ClosePrompt();
    TRunEnd end{TRunOutcome::Stopped, kIncompleteMessage, cause};
    if (FProgressPosition >= FProgressMax - 1) {
        end.Cause = TEndCause::Finished;
        end.Outcome = FSwCheckCancelled ? TRunOutcome::CompletedWithWarning : TRunOutcome::Completed;
        end.Text = FSwCheckCancelled ? kCompatibilityMessage : kPowerCycleMessage;
    }
    if (showFinalMessage)
        FAsk.ShowMessage(end.Outcome, FTitle, end.Text);
    if (FConnector)
        FConnector->SetPortName("");
    SetRunning(false);
    // An end left by StopWithEnd goes before the one worded here. The exchange empties it, so
    // StopWithEnd does not report it a second time.
    EndRun(FPendingEnd ? std::exchange(FPendingEnd, std::nullopt).value() : std::move(end));
}

void TUpdater::SetHwCheckCancelled(bool value)
{
    FHwCheckCancelled = value;
    FDisplay.ShowCheckCancelled(FHwCheckCancelled, FSwCheckCancelled);
}

void TUpdater::SetSwCheckCancelled(bool value)
{
    FSwCheckCancelled = value;
    FDisplay.ShowCheckCancelled(FHwCheckCancelled, FSwCheckCancelled);
}

// The inner max keeps the upper bound from falling below the lower one, which std::clamp does not
// allow.
void TUpdater::SetProgressPosition(int position)
{
    // A progress bar keeps its position inside its range.
    FProgressPosition = std::clamp(position, 0, std::max(FProgressMax, 0));
    FDisplay.ShowProgress(FProgressPosition, FProgressMax);
}

// ---- The link's callbacks ----

void TUpdater::PortOpened()
{
    UPK_MAIN_THREAD_ONLY();
    // Left open, the port is closed by the connector once take-down clears its name.
    if (FTakingDown)
        return;
    // Set at each open, so that a close is handled only for a port that did open; LinkTakeDown
    // takes it away again.
    FConnector->OnClose = [this] { PortClosed(); };
    FPortFailed = false;
    FDisplay.ShowPortFailed(false);
    StartLink();
}

void TUpdater::StartLink()
{
    UPK_MAIN_THREAD_ONLY();
    if (FTakingDown)
        return;
    // Destroying the old object waits for its thread to end, so two I/O threads never work for
    // this updater at once.
    FIOThread.reset();
    FLastError.clear();
    FIOThread = FConnector->CreateIOThread();
    // The new thread is still suspended, so no bytes and no hang-up can come before both callbacks
    // are in place.
    FIOThread->OnReceive = [this](TBytes& buffer) { ParseFrames(buffer); };
    FIOThread->OnHangUp = [this](const std::string& message) { PortHungUp(message); };
    FDisplay.ShowPrompt(FTitle);
    // A port that opens with no run under way still gets its I/O thread, but no clock is set and
    // no observer is told.
    if (FRunActive) {
        FRunPortOpened = true;
        FLastFrameAt = FLastProgressAt = FNow();
        Notify([](TRunObserver& o) { o.PortOpened(); });
    }
    if (FIOThread->Suspended())
        FIOThread->Resume();
}

// Nothing more can arrive on the line; the front-end decides whether the run ends here.
void TUpdater::PortHungUp(const std::string& message)
{
    UPK_MAIN_THREAD_ONLY();
    // Only the run is ended. FRunning stays set and the port keeps its name, so a later StopRun
    // finds the run over and just closes the port.
    if (FRunning)
        EndRun(TRunEnd{TRunOutcome::LineHungUp, message, TEndCause::HungUp});
}

void TUpdater::PortError()
{
    UPK_MAIN_THREAD_ONLY();
    // With an empty name no port is wanted, so a failure reported then is neither shown nor passed
    // on.
    if (!FConnector->PortName().empty()) {
        FPortFailed = true;
        FDisplay.ShowPortFailed(true);
        const EError error = FConnector->LastOpenError();
        Notify([&](TRunObserver& o) { o.PortOpenFailed(error); });
    }
}

void TUpdater::PortClosed()
{
    UPK_MAIN_THREAD_ONLY();
    FConnector->OnOpen = [this] { PortOpened(); };
    FConnector->OnError = [this] { PortError(); };
    // Gives the I/O thread a bounded time to leave the port; a time-out is accepted. The object
    // itself stays until StartLink or LinkTakeDown releases it.
    if (FIOThread)
        FIOThread->WaitStopped(kPortClosedWaitMs);
}
