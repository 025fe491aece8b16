/*
 * Shows and hides a prompt window. The button, WM_CLOSE and ClosePromptWindow all end in
 * Button1Click. The constructor leaves ShowMsgFrm alone, so ClosePromptWindow does nothing until
 * the pointer is assigned elsewhere.
 */
#include "winshell/ShowMsg.h"

#include "platform/WideText.h"

TShowMsgFrm* ShowMsgFrm = nullptr;

TShowMsgFrm::TShowMsgFrm(HWND owner) : TFormWindow(kPromptWindow, PromptFormControls())
{
    Create(WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN,
           WS_EX_DLGMODALFRAME | WS_EX_CONTROLPARENT | (kPromptWindow.StaysOnTop ? WS_EX_TOPMOST : 0), owner);
}

TShowMsgFrm::~TShowMsgFrm()
{
    if (ShowMsgFrm == this)
        ShowMsgFrm = nullptr;
}

void TShowMsgFrm::ShowPrompt(const std::string& caption)
{
    SetWindowTextW(Handle(), Widen(caption).c_str());
    // A prompt already on screen keeps its position when shown again with a new caption.
    if (!Visible())
        CentreOnWorkArea();
    SetWindowPos(Handle(), HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
    SetForegroundWindow(Handle());
}

void TShowMsgFrm::Button1Click()
{
    // Closing twice is harmless: a hidden window causes no second repaint.
    if (!Visible())
        return;
    RECT place{};
    // Screen coordinates, which suit the null window (the desktop) passed to RedrawWindow.
    GetWindowRect(Handle(), &place);
    ShowWindow(Handle(), SW_HIDE);
    // What lay under the prompt is drawn again at once: wine leaves it unpainted
    // until something else invalidates it.
    RedrawWindow(nullptr, &place, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

void TShowMsgFrm::Command(std::string_view control, int code)
{
    if (control == "Button1" && code == BN_CLICKED)
        Button1Click();
}

LRESULT TShowMsgFrm::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_CLOSE) {
        Button1Click();
        // Skipping the default handling, which would destroy the window, keeps the handle usable
        // for the next ShowPrompt.
        return 0;
    }
    return TFormWindow::HandleMessage(message, wParam, lParam);
}

void ClosePromptWindow()
{
    if (ShowMsgFrm)
        ShowMsgFrm->Button1Click();
}
