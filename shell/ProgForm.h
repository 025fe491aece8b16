#pragma once

#include "form/FormLogic.h"
#include "platform/IniFile.h"
#include "protocol/Updater.h"
#include "shell/ProgressBar.h"

#include <QComboBox>
#include <QWidget>

#include <functional>

#include <map>
#include <memory>
#include <string>

class QAction;
class QFrame;
class QLabel;
class QLineEdit;
class QListWidget;
class QProgressBar;
class QPushButton;
class QToolButton;
class TShape;


// A drop-down list that lets its owner fill it again just before it opens.
class TPortCombo : public QComboBox {
    Q_OBJECT
public:
    using QComboBox::QComboBox;
    std::function<void()> OnOpening;
    void showPopup() override
    {
        if (OnOpening)
            OnOpening();
        QComboBox::showPopup();
    }
};

// Where the window finds what lies outside it. The program uses the defaults;
// tests point them at folders of their own.
struct TFormSetup {
    std::string SettingsPath;            // empty: beside the executable
    std::string SysfsRoot;               // a sysfs tree to list ports from; empty: the system's own list
    TUpdater::TPortFactory PortFactory;  // empty: the real serial link
    std::string InitialFile;             // chosen as through the file chooser once the window is built
};

// The main window: the controls of the form table (form/FormTable.h) as Qt
// widgets. What the controls show, the button's binding, the port list and
// the settings steps are the shared window logic's (TFormLogic); the update
// itself is the core's (TUpdater), which reports back through this window.
//
// Threading contract: main thread only. The link's workers reach the window
// only through steps run in the main thread (the wake-up hook of Application.h).
class TFormProgFrm : public QWidget, public TUpdaterView, private TFormControls {
    Q_OBJECT
public:
    explicit TFormProgFrm(QWidget* owner = nullptr, TFormSetup setup = {});
    ~TFormProgFrm() override;  // takes the link down if FormDestroy has not; never writes the settings

    // Shutdown: the link (I/O thread, then connector), then the settings.
    // Raises what the settings write raises; the rest is then skipped.
    void FormDestroy();

    // Handlers of the form.
    void ActionOpenExecute();
    void ActionProgramExecute();
    void ActionProgramStop();
    void ActionStopUpdate();

    TUpdater& Updater() { return *FUpdater; }
    const TFormLogic& Logic() const { return FLogic; }
    // The widget built for a control of the form table, or null.
    QWidget* Control(std::string_view name) const;
    const std::string& SettingsFileName() const { return FSettingsPath; }

    // Controls, by their names in the form.
    QFrame* Panel1 = nullptr;
    QLabel* Label11 = nullptr;
    QComboBox* ComboBox1 = nullptr;
    QLabel* Label3 = nullptr;
    QLineEdit* FileNameEdit = nullptr;
    QToolButton* SpeedButton1 = nullptr;
    QLabel* Label5 = nullptr;
    QListWidget* CLMemo = nullptr;
    QComboBox* PortNameCombo = nullptr;
    QLabel* Label4 = nullptr;
    QLabel* Label6 = nullptr;
    QListWidget* SCLMemo = nullptr;
    QLabel* Label8 = nullptr;
    QLabel* Label1 = nullptr;
    QFrame* Panel2 = nullptr;
    QFrame* Panel5 = nullptr;
    TShape* Shape1 = nullptr;
    TProgressBar* ProgressBar1 = nullptr;
    QPushButton* BitBtn1 = nullptr;
    QFrame* Panel3 = nullptr;
    QFrame* Panel4 = nullptr;
    QLabel* Image1 = nullptr;
    QAction* ActionStart = nullptr;
    QAction* ActionStop = nullptr;

    static constexpr int kClientWidth = 512;
    static constexpr int kClientHeight = 340;

    // Moves the window so that its frame, not only its client area, sits in
    // the middle of its screen; again once the window manager has framed it.
    void CentreByFrame();

    // TUpdaterView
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
    bool AskYesNo(TQuestion question, const std::string& caption, const std::string& text) override;
    void ShowMessage(TRunOutcome outcome, const std::string& caption, const std::string& text) override;
    void ProcessMessages() override;
    bool ChooseFile(std::string& path) override;
    std::optional<std::string> SelectedPort() override;
    void FileReadFailed(const std::string& path, const std::string& reason) override;
    void RunFailed(TRunOutcome outcome, const std::string& message) override;

protected:
    // Closing the window ends the program: every event loop is left, the
    // innermost first, and the link is taken down after the outermost.
    void closeEvent(QCloseEvent* event) override;
    bool event(QEvent* event) override;

private:
    void BuildControls();
    void FillPortList(bool again = false);  // again: keeps the selected port by its name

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

    QWidget& Widget(std::string_view name) const;

    std::string FSettingsPath;
    std::string FSysfsRoot;
    std::unique_ptr<TMemIniFile> FSettings;
    TFormLogic FLogic{*this};
    std::unique_ptr<TUpdater> FUpdater;
    std::map<std::string, QWidget*, std::less<>> FControls;
    bool FCentring = false;  // waiting for the window manager's frame to centre by it
};

// The one main window, or null while none exists.
extern TFormProgFrm* FormProgFrm;

// The open-file dialog's filter line as Qt writes it.
extern const char* const kOpenDialogFilter;
