#pragma once

#include "form/FormLogic.h"
#include "platform/IniFile.h"
#include "platform/PortRegistry.h"
#include "protocol/Updater.h"
#include "winshell/FormWindow.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

// Where the window finds what lies outside it. The program uses the defaults;
// tests point them at their own.
struct TFormSetup {
    std::string SettingsPath;            // empty: beside the executable
    TUpdater::TPortFactory PortFactory;  // empty: the real serial link
    // The port list before sorting, given the settings file's own ports; empty:
    // the registry's (SystemSerialPorts).
    std::function<std::vector<TPortEntry>(const std::vector<TPortEntry>& extra)> PortList;
};

// The main window on the system's controls: the form logic (form/FormLogic.h)
// drives them, the core (TUpdater) reports to this window as its view.
//
// Threading contract: main thread only. The link's workers reach the window
// only through steps run in the main thread (the wake-up hook of Program.h).
class TFormProgFrm : public TFormWindow, public TFormControls, public TUpdaterView {
public:
    explicit TFormProgFrm(TFormSetup setup = {});
    ~TFormProgFrm() override;  // takes the link down if FormDestroy has not; never writes the settings

    // Shutdown: the link (I/O thread, then connector), then the settings.
    // Raises what the settings write raises; the rest is then skipped.
    void FormDestroy();
    // A file named on the command line, read as if the file chooser had chosen it.
    void OpenFile(const std::string& path);

    TUpdater& Updater() { return *FUpdater; }
    TFormLogic& Logic() { return FLogic; }
    const std::string& SettingsFileName() const { return FSettingsPath; }

    // TFormControls
    void SetCaption(const std::string& caption) override;
    void SetText(std::string_view control, const std::string& text) override;
    void SetHint(std::string_view control, const std::string& hint) override;
    void SetVisible(std::string_view control, bool visible) override;
    void SetEnabled(std::string_view control, bool enabled) override;
    void SetColour(std::string_view control, TFormColour colour) override;
    void SetTextColour(std::string_view control, TFormColour colour) override;
    void SetItems(std::string_view control, const std::vector<std::string>& items) override;
    void SetItemIndex(std::string_view control, int index) override;
    int ItemIndex(std::string_view control) const override;
    int ItemCount(std::string_view control) const override;
    std::string ItemText(std::string_view control, int index) const override;
    void SetProgress(std::string_view control, int position, int max) override;

    // TUpdaterView: what is shown goes to the form logic.
    void ShowCaption(const std::string& caption) override { FLogic.ShowCaption(caption); }
    void ShowFileName(const std::string& path) override { FLogic.ShowFileName(path); }
    void ShowVersionLines(const std::vector<std::string>& hardware, const std::vector<std::string>& software) override
    {
        FLogic.ShowVersionLines(hardware, software);
    }
    void ShowProgress(int position, int max) override { FLogic.ShowProgress(position, max); }
    void ShowIndicator(TIndicatorColour colour) override { FLogic.ShowIndicator(colour); }
    void ShowProgressCaption(const std::string& caption) override { FLogic.ShowProgressCaption(caption); }
    void ShowCheckCancelled(bool hardware, bool software) override { FLogic.ShowCheckCancelled(hardware, software); }
    void ShowPortFailed(bool failed) override { FLogic.ShowPortFailed(failed); }
    void ShowRunning(bool running) override { FLogic.ShowRunning(running); }
    void RunFailed(TRunOutcome outcome, const std::string& message) override { FLogic.RunFailed(outcome, message); }
    void ShowPrompt(const std::string& caption) override;
    void ClosePrompt() override;
    void FileReadFailed(const std::string& path, const std::string& reason) override;
    bool AskYesNo(TQuestion question, const std::string& caption, const std::string& text) override;
    void ShowMessage(TRunOutcome outcome, const std::string& caption, const std::string& text) override;
    bool ChooseFile(std::string& path) override;
    std::optional<std::string> SelectedPort() override { return FLogic.SelectedPort(); }
    void ProcessMessages() override;

protected:
    // Closing the window ends the program: every message loop is left, the
    // innermost first, and the link is taken down after the outermost.
    LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
    void Command(std::string_view control, int code) override;

private:
    TFormSetup FSetup;
    std::string FSettingsPath;
    TFormLogic FLogic;
    std::unique_ptr<TMemIniFile> FSettings;
    std::unique_ptr<TUpdater> FUpdater;
};

// The one main window, or null while none exists.
extern TFormProgFrm* FormProgFrm;
