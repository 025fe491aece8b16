#pragma once

#include "winshell/FormWindow.h"

#include <string>

// The power-cycle prompt: a small window that stays above the others without
// blocking them and asks the operator to switch the instrument on. Others show
// and close it through ShowMsgFrm; closing only hides it.
//
// Threading contract: main thread only.
class TShowMsgFrm : public TFormWindow {
public:
    explicit TShowMsgFrm(HWND owner = nullptr);
    ~TShowMsgFrm() override;  // empties ShowMsgFrm when it names this window

    // Sets the caption, shows the window without making it modal and brings it to the front.
    void ShowPrompt(const std::string& caption);
    void Button1Click();  // hides the window
    bool Visible() const { return IsWindowVisible(Handle()) != FALSE; }

protected:
    LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
    void Command(std::string_view control, int code) override;
};

// The one prompt window, or null while none exists.
extern TShowMsgFrm* ShowMsgFrm;

// Hides the prompt when there is one; does nothing otherwise.
void ClosePromptWindow();
