#pragma once

#include "form/FormTable.h"
#include "platform/PortRegistry.h"
#include "protocol/Updater.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

class TMemIniFile;

// What the window logic needs of a toolkit: the controls of the form tables,
// found by their names. Each front-end (Qt, Win32) implements it on its own
// widgets; a recording fake does in the tests.
// Threading contract: main thread only.
class TFormControls {
public:
    virtual ~TFormControls() = default;

    virtual void SetCaption(const std::string& caption) = 0;  // the main window's caption
    virtual void SetText(std::string_view control, const std::string& text) = 0;
    virtual void SetHint(std::string_view control, const std::string& hint) = 0;
    virtual void SetVisible(std::string_view control, bool visible) = 0;
    virtual void SetEnabled(std::string_view control, bool enabled) = 0;
    virtual void SetColour(std::string_view control, TFormColour colour) = 0;      // background, a shape's fill
    virtual void SetTextColour(std::string_view control, TFormColour colour) = 0;  // a label's text
    // Replaces the lines of a list or a combo box (a sorted list keeps its own
    // order); afterwards nothing is selected.
    virtual void SetItems(std::string_view control, const std::vector<std::string>& items) = 0;
    virtual void SetItemIndex(std::string_view control, int index) = 0;  // -1: no selection
    virtual int ItemIndex(std::string_view control) const = 0;
    virtual int ItemCount(std::string_view control) const = 0;
    virtual std::string ItemText(std::string_view control, int index) const = 0;
    // A progress bar's range (0 to max) and position.
    virtual void SetProgress(std::string_view control, int position, int max) = 0;
};

// The window's logic that is no toolkit's: what the core's notifications do
// to the controls, the Start/Stop button's binding, the port list, the
// settings read at start and written at exit, and what the window tells the
// operator when a run stops answering. Both windows own one and forward the
// core's notifications to it.
// Threading contract: main thread only.
class TFormLogic : public TUpdaterDisplay {
public:
    explicit TFormLogic(TFormControls& controls);

    // The core it shows; set once the core exists, before any notification.
    // From then on the core refuses a file whose name the settings file could
    // not keep (UnstorableNameReason).
    void Attach(TUpdater& updater);

    // Puts the form's texts on the controls that change while the program runs
    // and binds the button to ActionStart, keeping the button's own hint.
    void InitialState();

    // Fills ComboBox1 with the ports in the order of their value names (the
    // hidden PortNameCombo orders them); nothing is selected afterwards.
    void FillPortList(const std::vector<TPortEntry>& values);
    // The list read again (each time the operator opens it): the port that
    // was selected stays selected by its name, wherever it now sits; one that
    // has gone leaves nothing selected.
    void RefreshPortList(const std::vector<TPortEntry>& values);

    // Construction steps 7 to 9 (PortIndex, FileName, Title) and the port's
    // low-latency wish; the application title follows the caption.
    void ReadSettings(const TMemIniFile& settings);
    // Shutdown: PortIndex and FileName into the settings (the caller writes the file).
    // A file name the settings cannot hold leaves the FileName they had.
    void StoreSettings(TMemIniFile& settings) const;

    // The update file named on the command line, chosen at start as through
    // the file chooser: read (or refused with its reason), both waivers cleared.
    void ChooseInitialFile(const std::string& path);

    // The Start/Stop button.
    const TActionDesc& BoundAction() const { return *FBound; }
    void ClickButton();  // runs the bound action (Stop first asks its update handler)

    std::optional<std::string> SelectedPort() const;
    const std::string& Caption() const { return FCaption; }

    // TUpdaterDisplay
    void ShowCaption(const std::string& caption) override;
    void ShowFileName(const std::string& path) override;
    void ShowVersionLines(const std::vector<std::string>& hardware, const std::vector<std::string>& software) override;
    void ShowProgress(int position, int max) override;
    void ShowIndicator(TIndicatorColour colour) override;
    void ShowProgressCaption(const std::string& caption) override;
    void ShowCheckCancelled(bool hardware, bool software) override;
    void ShowPortFailed(bool failed) override;
    void ShowRunning(bool running) override;
    void RunFailed(TRunOutcome outcome, const std::string& message) override;

    // What the window shows in Label1's place while a run has stopped
    // answering, or empty; the whole reason is Label1's hint.
    const std::string& StallText() const { return FStall; }

private:
    void BindButton(const TActionDesc& action);
    void ShowStall(const std::string& text, const std::string& reason);
    void ClearStall();

    TFormControls& FControls;
    TUpdater* FUpdater = nullptr;
    const TActionDesc* FBound = &kActionStart;
    std::string FCaption;
    std::string FProgressCaption;
    std::string FStall;
};

// The port list's hint after a failed open: the system's reason with the
// port's name, and what to do about a permission refused.
std::string PortFailureHint(const EError& lastFailure, const std::string& port);

// The text a window shows when an update file cannot be used:
// "<path>: Bad file format. <Reason>." for a format error, the system's own
// message (which names the file) otherwise; a reason that names the file and
// ends its sentence already stands as it is. Line breaks in the path show as
// "\n" and "\r".
std::string FileRejectedText(const std::string& path, const std::string& reason);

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
