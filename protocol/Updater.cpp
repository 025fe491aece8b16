#include "protocol/Updater.h"

#include "protocol/Frames.h"
#include "platform/Contract.h"
#include "platform/Utf8Path.h"

#include <algorithm>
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

bool FileExists(const std::string& path)
{
    std::error_code ec;
    const std::filesystem::path file = Utf8Path(path);
    return !path.empty() && std::filesystem::exists(file, ec) && !std::filesystem::is_directory(file, ec);
}

}  // namespace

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
    FConnector->OnOpen = [this] { PortOpened(); };
    FConnector->OnError = [this] { PortError(); };
    if (FConnector->Suspended())
        FConnector->Resume();
}

void TUpdater::SetLowLatency(bool on)
{
    FLowLatency = on;
    if (FConnector)
        FConnector->SetLowLatency(on);
}

void TUpdater::LinkTakeDown()
{
    UPK_MAIN_THREAD_ONLY();
    // The waits below run queued steps; an open step among them must not replace
    // the I/O thread whose wait is still on the stack.
    FTakingDown = true;
    struct TTakeDownEnd {
        bool& Flag;
        ~TTakeDownEnd() { Flag = false; }
    } takeDownEnd{FTakingDown};

    if (FIOThread) {
        if (FIOThread->Suspended())
            FIOThread->Resume();
        FIOThread->Terminate();
        // Ends as soon as the thread has ended: the terminate request alone never raises the stopped event.
        FIOThread->WaitStopped(kTakeDownWaitMs);
        FIOThread.reset();
    }
    if (FConnector) {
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

void TUpdater::ReadUpdateFile()
{
    UPK_MAIN_THREAD_ONLY();
    const std::string path = FDialogFileName;
    FCaption = FTitle + " - '" + FileNamePart(path) + "'";
    FDisplay.ShowCaption(FCaption);

    TUpdateFile file;
    std::string reason = FFileNameCheck ? FFileNameCheck(path) : std::string();
    if (reason.empty()) {
        try {
            file = ::ReadUpdateFile(path);
            // A run of it would send nothing and could still end as a success.
            if (file.PageCount == 0)
                reason = NoPagesReason(path);
        } catch (const EBadFormat& e) {
            reason = e.Message() + " " + e.Detail();
        } catch (const EError& e) {
            reason = e.Message();
        }
    }
    ++FReadAttempts;
    if (!reason.empty()) {
        Reject(path, reason);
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
    if (!FAsk.ChooseFile(path))
        return;
    FDialogFileName = path;
    ReadUpdateFile();
    SetSwCheckCancelled(false);
    SetHwCheckCancelled(false);
}

// ---- Start and Stop ----

// What is shown is what would be flashed: a rejected file empties the loaded
// state and takes the file field, so nothing of an earlier file goes out under
// its name.
void TUpdater::Reject(const std::string& path, const std::string& reason)
{
    FRejected = TRejectedFile{path, reason};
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
    FDisplay.FileReadFailed(path, reason);
}

void TUpdater::ActionProgramExecute()
{
    UPK_MAIN_THREAD_ONLY();
    const int attempts = FReadAttempts;
    if (FileExists(FFileNameEdit))
        ReadUpdateFile();
    else
        ActionOpenExecute();

    FDisplay.ClosePrompt();
    if (FRejected) {
        // Nothing is flashable until a good file is read; say why once per Start.
        if (FReadAttempts == attempts)
            FDisplay.FileReadFailed(FRejected->Path, FRejected->Reason);
        if (FConnector)
            FConnector->SetPortName("");
        return;
    }
    if (!FAsk.AskYesNo(TQuestion::Start, FTitle, kStartQuestion)) {
        if (FConnector)
            FConnector->SetPortName("");
        return;
    }
    const std::optional<std::string> port = FAsk.SelectedPort();
    if (!port) {
        if (FConnector)
            FConnector->SetPortName("");
        return;
    }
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
    FinishUpdate();
    SetRunning(false);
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
    while (buffer.size() >= kStatusFrameSize) {
        const auto sync = std::find(buffer.begin(), buffer.end(), kSync);
        if (sync != buffer.begin()) {
            FDisplay.NoiseSkipped(static_cast<std::size_t>(sync - buffer.begin()));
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
                FDisplay.RunFailed(runError ? runError->Outcome() : TRunOutcome::PortError, FLastError);
                throw;
            }
            buffer.erase(buffer.begin(), buffer.begin() + kStatusFrameSize);
        } else {
            FDisplay.NoiseSkipped(1);
            buffer.erase(buffer.begin());
        }
    }
}

void TUpdater::HandleStatusFrame(const std::uint8_t* frame)
{
    UPK_MAIN_THREAD_ONLY();
    FAsk.ProcessMessages();
    FDisplay.ClosePrompt();
    bool waivedNow = false;

    const TStatusFrame status = TStatusFrame::Decode(frame);
    FDisplay.FrameReceived(frame, kStatusFrameSize);
    const std::uint16_t page = status.PageNumber();

    switch (status.Type) {
    case kFrameProgress:
        // A report past the file's pages is not progress: the bar would read complete.
        if (page >= FProgressMax)
            break;
        SetProgressPosition(page);
        if (page == FProgressMax - 1)
            FinishUpdate();
        break;

    case kFramePageRequest: {
        FIndicator = FIndicator == TIndicatorColour::Green ? TIndicatorColour::Yellow : TIndicatorColour::Green;
        FDisplay.ShowIndicator(FIndicator);
        if (FPageSize == 0)
            return;
        if (page == 0) {
            FProgressCaption = status.HwMajor == kLoadingMajor ? "Loading progress:" : "Updating progress:";
            FDisplay.ShowProgressCaption(FProgressCaption);
        }
        if (!FHwCheckCancelled && status.HwMajor != kLoadingMajor) {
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
        if (waivedNow)
            ExecuteActionStop();
        if (page >= FProgressMax)
            throw ERunError(TRunOutcome::PageError, kPageError + std::to_string(page));
        if (!FIOThread || waivedNow)
            return;
        const TVarLoadPage& answer = FPages[page];
        // An instrument that asks faster than the line carries the answers would
        // make them pile up without end; it asks again after its answer time-out.
        constexpr std::size_t kWaitingFramesLimit = 2;
        const std::size_t frameSize = 4 + kPageHeaderSize + 2 * answer.Words.size() + 2;
        if (FIOThread->PendingBytes() >= kWaitingFramesLimit * frameSize)
            return;
        const TBytes pageFrame = BuildPageFrame(status.PageWord, answer);
        FIOThread->Send(pageFrame);
        FDisplay.FrameSent(pageFrame);
        break;
    }

    case kFrameDefective:
        ExecuteActionStop();
        throw ERunError(TRunOutcome::Defective, kDefectiveError);

    default:
        break;
    }
}

void TUpdater::FinishUpdate()
{
    UPK_MAIN_THREAD_ONLY();
    if (FIOThread)
        FIOThread->RequestStop();
    FDisplay.ClosePrompt();
    if (FProgressPosition < FProgressMax - 1)
        FAsk.ShowMessage(TRunOutcome::Stopped, FTitle, kIncompleteMessage);
    else if (FSwCheckCancelled)
        FAsk.ShowMessage(TRunOutcome::CompletedWithWarning, FTitle, kCompatibilityMessage);
    else
        FAsk.ShowMessage(TRunOutcome::Completed, FTitle, kPowerCycleMessage);
    if (FConnector)
        FConnector->SetPortName("");
    SetRunning(false);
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
    FIOThread.reset();
    FLastError.clear();
    FIOThread = FConnector->CreateIOThread();
    FIOThread->OnReceive = [this](TBytes& buffer) { ParseFrames(buffer); };
    FIOThread->OnHangUp = [this](const std::string& message) { PortHungUp(message); };
    FDisplay.ShowPrompt(FTitle);
    if (FIOThread->Suspended())
        FIOThread->Resume();
}

// Nothing more can arrive on the line; the front-end decides whether the run ends here.
void TUpdater::PortHungUp(const std::string& message)
{
    UPK_MAIN_THREAD_ONLY();
    if (FRunning)
        FDisplay.RunFailed(TRunOutcome::LineHungUp, message);
}

void TUpdater::PortError()
{
    UPK_MAIN_THREAD_ONLY();
    if (!FConnector->PortName().empty()) {
        FPortFailed = true;
        FDisplay.ShowPortFailed(true);
    }
}

void TUpdater::PortClosed()
{
    UPK_MAIN_THREAD_ONLY();
    FConnector->OnOpen = [this] { PortOpened(); };
    FConnector->OnError = [this] { PortError(); };
    if (FIOThread)
        FIOThread->WaitStopped(kPortClosedWaitMs);
}
