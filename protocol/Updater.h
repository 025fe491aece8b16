#pragma once

#include "platform/Types.h"
#include "protocol/Link.h"
#include "protocol/Outcome.h"
#include "protocol/RunObserver.h"
#include "updatefile/UpdateFile.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

enum class TIndicatorColour { Green, Yellow };

// What the core shows: what a window draws. Every notification is a no-op by
// default, so a front-end overrides what it displays and nothing else. How a
// run goes and how it ends are values for a TRunObserver.
// Threading contract: every call comes in the main thread.
class TUpdaterDisplay {
public:
    virtual ~TUpdaterDisplay() = default;

    virtual void ShowCaption(const std::string& /*caption*/) {}  // window caption
    virtual void ShowFileName(const std::string& /*path*/) {}    // the update file's path
    virtual void ShowVersionLines(const std::vector<std::string>& /*hardware*/,
                                  const std::vector<std::string>& /*software*/) {}  // window order
    virtual void ShowProgress(int /*position*/, int /*max*/) {}
    virtual void ShowIndicator(TIndicatorColour /*colour*/) {}  // activity indicator
    virtual void ShowProgressCaption(const std::string& /*caption*/) {}
    virtual void ShowCheckCancelled(bool /*hardware*/, bool /*software*/) {}  // "Version check is cancelled" labels
    virtual void ShowPortFailed(bool /*failed*/) {}  // port list red after a failed open
    virtual void ShowRunning(bool /*running*/) {}    // Stop on the button while running
    virtual void ShowPrompt(const std::string& /*caption*/) {}  // the port is open: power-cycle prompt, not modal
    virtual void ClosePrompt() {}
    // An update file was not taken (its name stays in the file field); Start says so again.
    virtual void ShowFileRejected(const TRejectedFile& /*file*/) {}
};

// What the core asks of the operator: answers, the end-of-run message, the
// file chooser and the selected port.
// Threading contract: every call comes in the main thread.
class TUpdaterOperator {
public:
    virtual ~TUpdaterOperator() = default;

    virtual bool AskYesNo(TQuestion question, const std::string& caption, const std::string& text) = 0;
    // The run's final message; returns when the operator has seen it.
    virtual void ShowMessage(TRunOutcome outcome, const std::string& caption, const std::string& text) = 0;
    // The open-file dialog: `path` comes in as the preset and goes out as the choice.
    virtual bool ChooseFile(std::string& path) = 0;
    virtual std::optional<std::string> SelectedPort() = 0;  // nothing selected: empty
    // A front-end with an event loop lets input that is already waiting run here.
    virtual void ProcessMessages() {}
};

// A front-end that both shows and asks: the window, the terminal, test fakes.
class TUpdaterView : public TUpdaterDisplay, public TUpdaterOperator {};

// Texts the operator sees.
extern const char* const kStartQuestion;
extern const char* const kHwQuestion;
extern const char* const kSwQuestion;
extern const char* const kHwError;
extern const char* const kSwError;
extern const char* const kPageError;
extern const char* const kDefectiveError;
extern const char* const kIncompleteMessage;
extern const char* const kCompatibilityMessage;
extern const char* const kPowerCycleMessage;

// Why a file of no pages is refused: it reads (upk info shows it), but a run
// would report success having written nothing.
// "<path>: the update file holds no pages; there is nothing to write."
std::string NoPagesReason(const std::string& path);

// The update run and its control, without any toolkit: what the main window
// owns and does, reporting to a view.
//
// Threading contract: everything runs in the main thread; the link's workers
// reach it only through steps they hand to the main thread.
class TUpdater {
public:
    using TPortFactory = std::function<std::unique_ptr<TLinkPort>()>;

    TUpdater(TUpdaterView& view, TPortFactory portFactory, std::string title = "Software Update")
        : TUpdater(view, view, std::move(portFactory), std::move(title))
    {
    }
    TUpdater(TUpdaterOperator& asks, TUpdaterDisplay& display, TPortFactory portFactory,
             std::string title = "Software Update");
    ~TUpdater();  // takes the link down if the owner has not

    // Link set-up and take-down (window construction and destruction).
    void LinkSetUp();
    void LinkTakeDown();

    // The file chooser and the reader.
    void ActionOpenExecute();
    // Reads DialogFileName(). A failure empties the loaded state, shows the
    // rejected file's name and keeps Start from flashing until a good file is read.
    // A file of no pages is refused the same way (NoPagesReason), and so is a
    // name the front-end's check refuses, before the file is opened.
    void ReadUpdateFile();
    // The front-end's own objection to a file name (empty: none), asked before every read.
    using TFileNameCheck = std::function<std::string(const std::string& path)>;
    void SetFileNameCheck(TFileNameCheck check) { FFileNameCheck = std::move(check); }
    bool FileRejected() const { return FRejected.has_value(); }
    void SetDialogFileName(const std::string& path) { FDialogFileName = path; }
    const std::string& DialogFileName() const { return FDialogFileName; }
    void SetFileNameEdit(const std::string& path);  // from the settings at start-up
    const std::string& FileNameEdit() const { return FFileNameEdit; }

    // The run's observers, heard in the order attached; each must outlive its attachment.
    void AttachObserver(TRunObserver& observer);
    void DetachObserver(TRunObserver& observer);

    // Start and Stop. Every Start ends exactly once for the observers (TRunEnd), whichever way.
    void ActionProgramExecute();
    void ActionProgramStop();
    bool ActionStopEnabled() const { return FConnector != nullptr; }
    void ExecuteActionStop();  // runs the update handler, then Stop when enabled
    // Stop for a reason of the front-end's ("interrupted"): the run ends as Stopped with that
    // text. Without the final message, when nothing was loaded that the operator should hear of.
    void StopRun(const std::string& why, bool showFinalMessage);

    // Time limits for the runs from now on (none by default). The front-end's loop wakes
    // within MillisecondsToNextLimit() (kInfinite: no limit is running) and calls CheckLimits,
    // which ends a run that is over one: NotOpened as PortError, NoAnswer as NoInstrument.
    using TClock = std::chrono::steady_clock;
    void SetLimits(const TRunLimits& limits) { FLimits = limits; }
    const TRunLimits& Limits() const { return FLimits; }
    int MillisecondsToNextLimit() const;
    void CheckLimits();
    void SetClock(std::function<TClock::time_point()> now) { FNow = std::move(now); }
    // Between a Start and its end.
    bool RunActive() const { return FRunActive; }
    // The run's instrument, once it answered.
    const std::optional<TInstrumentVersions>& Instrument() const { return FInstrument; }

    // The update run.
    void ParseFrames(TBytes& buffer);
    void HandleStatusFrame(const std::uint8_t* frame);
    void FinishUpdate();
    void SetHwCheckCancelled(bool value);
    void SetSwCheckCancelled(bool value);

    // The connector's callbacks and the link-open step.
    void PortOpened();
    void PortError();
    void PortClosed();
    void StartLink();
    void PortHungUp(const std::string& message);

    // State.
    const std::string& Title() const { return FTitle; }
    // The caption follows at once: at start-up the window shows the title before any file is read.
    void SetTitle(const std::string& title)
    {
        FTitle = title;
        FCaption = FTitle;
        FDisplay.ShowCaption(FCaption);
    }
    bool Running() const { return FRunning; }
    bool HwCheckCancelled() const { return FHwCheckCancelled; }
    bool SwCheckCancelled() const { return FSwCheckCancelled; }
    std::uint32_t PageSize() const { return FPageSize; }
    std::uint16_t HwMinor() const { return FHwMinor; }
    std::uint8_t HwRevision() const { return FHwRevision; }
    std::uint8_t HwMajor() const { return FHwMajor; }
    const TVarLoadPages& Pages() const { return FPages; }
    const TWords& HwRevisions() const { return FHwRevisions; }
    const TWords& SwVersions() const { return FSwVersions; }
    int ProgressPosition() const { return FProgressPosition; }
    int ProgressMax() const { return FProgressMax; }
    TIndicatorColour Indicator() const { return FIndicator; }
    const std::string& ProgressCaption() const { return FProgressCaption; }
    bool PortFailed() const { return FPortFailed; }
    const std::string& Caption() const { return FCaption; }
    const std::string& LastError() const { return FLastError; }  // the error that ended the last I/O thread
    TLinkPort* Connector() const { return FConnector.get(); }
    // The port as a front-end needs to know it, without reaching the connector.
    std::string PortName() const { return FConnector ? FConnector->PortName() : std::string(); }
    bool PortOpen() const { return FConnector && FConnector->PortOpen(); }
    // Why the last open attempt failed; an empty message when none did.
    EError LastOpenError() const { return FConnector ? FConnector->LastOpenError() : EError({}); }
    // Low latency for every later open and I/O thread (TLinkPort::SetLowLatency); kept for a link set up later.
    void SetLowLatency(bool on);
    TLinkIO* IOThread() const { return FIOThread.get(); }

    // Waits of the link, upper bounds in milliseconds.
    static constexpr int kPortClosedWaitMs = 10000;
    static constexpr int kTakeDownWaitMs = 5000;

private:
    void SetProgressPosition(int position);
    void Reject(TRejectedFile file);
    void SetRunning(bool running);
    void BeginRun();
    void EndRun(TRunEnd end);  // the first end of a run counts; later ones are the same run's
    void Finish(TEndCause cause, bool showFinalMessage);
    void StopWithEnd(TRunEnd end, bool showFinalMessage);
    template <class F> void Notify(F&& call);

    TUpdaterOperator& FAsk;
    TUpdaterDisplay& FDisplay;
    TPortFactory FPortFactory;
    std::string FTitle;
    std::string FCaption;

    // Loaded-file state.
    std::uint16_t FHwMinor = 0;
    std::uint8_t FHwRevision = 0;
    std::uint8_t FHwMajor = 0;
    std::uint32_t FPageSize = 0;
    TVarLoadPages FPages;
    TWords FHwRevisions;
    TWords FSwVersions;
    std::string FFileNameEdit;
    std::string FDialogFileName;
    std::optional<TRejectedFile> FRejected;  // the last read failed
    TFileNameCheck FFileNameCheck;
    int FReadAttempts = 0;

    bool FSwCheckCancelled = false;
    bool FHwCheckCancelled = false;
    std::unique_ptr<TLinkIO> FIOThread;
    std::unique_ptr<TLinkPort> FConnector;

    // What the window shows.
    int FProgressPosition = 0;
    int FProgressMax = 100;
    TIndicatorColour FIndicator = TIndicatorColour::Green;
    std::string FProgressCaption = "Update Progress:";
    bool FPortFailed = false;
    bool FRunning = false;
    std::string FLastError;
    bool FTakingDown = false;  // inside LinkTakeDown
    bool FLowLatency = false;

    // The run between a Start and its end.
    std::vector<TRunObserver*> FObservers;
    TRunLimits FLimits;
    std::function<TClock::time_point()> FNow = [] { return TClock::now(); };
    bool FRunActive = false;
    bool FRunStarted = false;     // confirmed, with a port
    bool FRunPortOpened = false;
    std::optional<TInstrumentVersions> FInstrument;
    TClock::time_point FStartedAt;
    TClock::time_point FLastFrameAt;
    TClock::time_point FLastProgressAt;  // the open, a page frame sent, a page reported written
    std::vector<int> FRequests;          // requests per page in this run
    std::optional<TRunEnd> FPendingEnd;  // how the stop under way ends the run
};
