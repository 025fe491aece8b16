#pragma once

#include "form/Dialogs.h"
#include "form/FormTable.h"
#include "platform/PortRegistry.h"
#include "protocol/Updater.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class TMemIniFile;

// What the window logic needs of a toolkit: the controls of the main form
// table, named by their identifiers. Each front-end (Qt, Win32) implements it
// on its own widgets; a recording fake does in the tests.
// Threading contract: main thread only.
class TFormControls {
public:
    virtual ~TFormControls() = default;

    virtual void SetCaption(const std::string& caption) = 0;  // the main window's caption
    virtual void SetText(TControlId control, const std::string& text) = 0;
    virtual void SetHint(TControlId control, const std::string& hint) = 0;
    virtual void SetVisible(TControlId control, bool visible) = 0;
    virtual void SetEnabled(TControlId control, bool enabled) = 0;
    virtual void SetColour(TControlId control, TFormColour colour) = 0;      // background, a shape's fill
    virtual void SetTextColour(TControlId control, TFormColour colour) = 0;  // a label's text
    // Replaces the lines of a list or a combo box (a sorted list keeps its own
    // order); afterwards nothing is selected.
    virtual void SetItems(TControlId control, const std::vector<std::string>& items) = 0;
    virtual void SetItemIndex(TControlId control, int index) = 0;  // -1: no selection
    virtual int ItemIndex(TControlId control) const = 0;
    virtual int ItemCount(TControlId control) const = 0;
    virtual std::string ItemText(TControlId control, int index) const = 0;
    // A progress bar's range (0 to max) and position.
    virtual void SetProgress(TControlId control, int position, int max) = 0;
};

// What the window logic needs of a toolkit besides the controls: the system's
// boxes and file chooser, the power-cycle prompt window and the event loop.
// The windows' boxes answer through the dialog seam (form/Dialogs.h) first.
// Threading contract: main thread only.
class TFormToolkit {
public:
    virtual ~TFormToolkit() = default;

    // A box of the request's kind; returns once it is closed: Yes or No for a
    // question, Ok for the others.
    virtual TDialogAnswer ShowBox(const TDialogRequest& request) = 0;
    // The open-file dialog; the file chosen, or nothing when the operator cancels.
    virtual std::optional<std::string> ShowOpenFileBox(const TDialogRequest& request) = 0;
    // The prompt window: shown with that caption without blocking, and hidden.
    virtual void ShowPrompt(const std::string& caption) = 0;
    virtual void ClosePrompt() = 0;
    // Runs the input that is already waiting.
    virtual void ProcessMessages() = 0;
};

// Where the window finds what lies outside it. The program uses the defaults;
// tests point them at their own.
struct TFormSetup {
    std::string SettingsPath;            // empty: beside the executable
    TUpdater::TPortFactory PortFactory;  // empty: the real serial link
    // The port list before sorting, given the settings file's own ports; empty:
    // the system's (SystemSerialPorts).
    std::function<std::vector<TPortEntry>(const std::vector<TPortEntry>& extra)> PortList;
    std::string InitialFile;  // chosen as through the file chooser once the window is built
};

// One window's session, whatever the toolkit: it owns the core (TUpdater) and
// is its whole view. What a notification does to the controls, the Start/Stop
// button's binding, the port list, the settings read at start and written at
// exit, the file named at start, and what the window tells the operator when a
// run stops answering are here; the boxes, the file chooser and the prompt
// window are the toolkit's. Each window owns one, built on its controls.
// Threading contract: main thread only. The link's workers reach it only
// through steps run in the main thread.
class TFormLogic : public TUpdaterView, public TRunObserver {
public:
    TFormLogic(TFormControls& controls, TFormToolkit& toolkit);
    ~TFormLogic() override;  // takes the link down if FormDestroy has not; never writes the settings
    TFormLogic(const TFormLogic&) = delete;
    TFormLogic& operator=(const TFormLogic&) = delete;

    // The window's construction steps, once its controls exist: the button
    // bound to Start, the core and its link, the caption, the port list, the
    // settings (port, file, title, low latency), the application title after
    // the caption, and the file named at start. Raises what the settings read raises.
    void FormCreate(TFormSetup setup);
    // Shutdown: the link (I/O thread, then connector), then the settings.
    // Raises what the settings write raises; the rest is then skipped.
    void FormDestroy();
    // The link taken down and the core gone, the settings left alone: the
    // window's destructor calls it while its controls still exist.
    void Release();

    TUpdater& Updater();  // from FormCreate until Release
    const std::string& SettingsFileName() const { return FSettingsPath; }

    // The port list read again (each time the operator opens it): the port
    // that was selected stays selected by its name, wherever it now sits; one
    // that has gone leaves nothing selected.
    void RefreshPortList();
    // The update file named on the command line, chosen as through the file
    // chooser: read (or refused with its reason), both waivers cleared.
    void ChooseInitialFile(const std::string& path);

    // The Start/Stop button.
    const TActionDesc& BoundAction() const { return *FBound; }
    void ClickButton();  // runs the bound action (Stop first asks its update handler)

    const std::string& Caption() const { return FCaption; }
    // What the window shows in Label1's place while a run has stopped
    // answering, or empty; the whole reason is Label1's hint.
    const std::string& StallText() const { return FStall; }

    // TUpdaterDisplay: what the core shows goes to the controls, the prompt to the toolkit.
    void ShowCaption(const std::string& caption) override;
    void ShowFileName(const std::string& path) override;
    void ShowVersionLines(const std::vector<std::string>& hardware, const std::vector<std::string>& software) override;
    void ShowProgress(int position, int max) override;
    void ShowIndicator(TIndicatorColour colour) override;
    void ShowProgressCaption(const std::string& caption) override;
    void ShowCheckCancelled(bool hardware, bool software) override;
    void ShowPortFailed(bool failed) override;
    void ShowRunning(bool running) override;
    void ShowPrompt(const std::string& caption) override;
    void ClosePrompt() override;
    void ShowFileRejected(const TRejectedFile& file) override;  // a warning box, the title its caption

    // TUpdaterOperator: the toolkit's boxes and file chooser; the port from ComboBox1.
    bool AskYesNo(TQuestion question, const std::string& caption, const std::string& text) override;
    void ShowMessage(TRunOutcome outcome, const std::string& caption, const std::string& text) override;
    bool ChooseFile(std::string& path) override;
    std::optional<std::string> SelectedPort() override;
    void ProcessMessages() override;  // not once the dialogs are suppressed: the program is ending

    // TRunObserver: a failed open names its reason in the port list's hint; a run
    // that ends while it still runs (an error, a hang-up) says why in Label1.
    void PortOpenFailed(const EError& error) override;
    void RunEnded(const TRunEnd& end) override;

private:
    void InitialState();
    std::vector<TPortEntry> ReadPortList() const;
    // Fills ComboBox1 with the ports in the order of their value names (the
    // hidden PortNameCombo orders them); nothing is selected afterwards.
    void FillPortList(const std::vector<TPortEntry>& values);
    // PortIndex, FileName, Title and the port's low-latency wish.
    void ReadSettings(const TMemIniFile& settings);
    // PortIndex and FileName; a file name the settings cannot hold leaves the FileName they had.
    void StoreSettings(TMemIniFile& settings) const;
    void BindButton(const TActionDesc& action);
    void ShowStall(const std::string& text, const std::string& reason);
    void ClearStall();

    TFormControls& FControls;
    TFormToolkit& FToolkit;
    TFormSetup FSetup;
    std::string FSettingsPath;
    std::unique_ptr<TMemIniFile> FSettings;
    std::unique_ptr<TUpdater> FUpdater;
    const TActionDesc* FBound = &kActionStart;
    std::string FCaption;
    std::string FProgressCaption;
    std::string FStall;
};

// The port list's hint after a failed open: the system's reason with the
// port's name, and what to do about a permission refused.
std::string PortFailureHint(const EError& lastFailure, const std::string& port);

// The text a window shows when an update file cannot be used:
// "<path>: <the reader's message> <Detail>." for a format error, the system's own
// message (which names the file) for one it could not read; a reason that
// names the file and ends its sentence already stands as it is. Line breaks in
// the path show as "\n" and "\r".
std::string FileRejectedText(const TRejectedFile& file);

// Why the window refuses an update file by its name alone: a line break would
// end the FileName line of the settings file and start lines of its own.
// Empty for a name the settings file can keep.
std::string UnstorableNameReason(const std::string& path);

// A file name given on the command line made absolute, from its bytes as the
// system gave them (not UTF-8 perhaps) to the same bytes with the folder in front.
std::string AbsoluteFileName(const std::string& name);

// What the file chooser makes of a typed name: an existing file stands as it
// is; a name without an extension that names no file becomes the file with
// the default extension in any letter case ("name" finds name.upk as well as
// name.UPK); otherwise the name with the extension as given.
std::string ResolveTypedFileName(const std::string& typed, const std::string& defaultExt);
