#pragma once

#include <QWidget>

class QLabel;
class QPushButton;
class QFrame;

// The power-cycle prompt: a small window that stays above the others without
// blocking them and asks the operator to switch the instrument on. Others show
// and close it through ShowMsgFrm; closing only hides it.
//
// Threading contract: main thread only.
class TShowMsgFrm : public QWidget {
    Q_OBJECT
public:
    explicit TShowMsgFrm(QWidget* owner = nullptr);
    ~TShowMsgFrm() override;  // empties ShowMsgFrm when it names this window

    // Sets the caption, shows the window without making it modal and brings it to the front.
    void ShowPrompt(const QString& caption);

    QLabel* Label1 = nullptr;
    QFrame* Panel1 = nullptr;
    QPushButton* Button1 = nullptr;

    static constexpr int kClientWidth = 352;  // as kPromptWindow gives them
    static constexpr int kClientHeight = 88;
    static constexpr int kMargin = 8;

public slots:
    void Button1Click();
};

// The one prompt window, or null while none exists.
extern TShowMsgFrm* ShowMsgFrm;

// Hides the prompt when there is one; does nothing otherwise.
void ClosePromptWindow();
