#pragma once

#include "form/FormLogic.h"
#include "shell/ProgressBar.h"

#include <QComboBox>
#include <QWidget>

#include <array>
#include <functional>
#include <memory>
#include <optional>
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

// The main window: the controls of the form table (form/FormTable.h) as Qt
// widgets, with Qt's boxes, file chooser and prompt window for the session
// (TFormLogic), which owns the core and everything else the window does.
//
// Threading contract: main thread only. The link's workers reach the window
// only through steps run in the main thread (the wake-up hook of Application.h).
class TFormProgFrm : public QWidget {
    Q_OBJECT
public:
    explicit TFormProgFrm(QWidget* owner = nullptr, TFormSetup setup = {});
    ~TFormProgFrm() override;  // takes the link down if FormDestroy has not; never writes the settings

    // Handlers of the form.
    void ActionOpenExecute();
    void ActionProgramExecute();
    void ActionProgramStop();
    void ActionStopUpdate();

    TFormLogic& Logic() { return FLogic; }
    // The widget built for a control of the form table, or null.
    QWidget* Control(std::string_view name) const;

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

protected:
    // Closing the window ends the program: every event loop is left, the
    // innermost first, and the link is taken down after the outermost.
    void closeEvent(QCloseEvent* event) override;

private:
    void BuildControls();
    template <class TWidget>
    TWidget* Typed(TControlId id) const;

    QWidget& Widget(TControlId id) const { return *FWidgets[static_cast<std::size_t>(id)]; }

    class TToolkit;
    std::array<QWidget*, kMainControlCount> FWidgets{};
    std::unique_ptr<TToolkit> FToolkit;  // the controls, boxes and prompt as the session asks for them
    TFormLogic FLogic;                   // last: it goes first, while the widgets are there
};

// The one main window, or null while none exists.
extern TFormProgFrm* FormProgFrm;
