#include "winshell/ProgForm.h"

#include "platform/Contract.h"
#include "platform/SettingsPath.h"
#include "platform/WideText.h"
#include "protocol/SerialLink.h"
#include "winshell/Application.h"
#include "winshell/Dialogs.h"
#include "winshell/Program.h"
#include "winshell/ShowMsg.h"

#include <commctrl.h>

#include <algorithm>

TFormProgFrm* FormProgFrm = nullptr;

namespace {

bool IsCombo(const TControlDesc& desc)
{
    return desc.Kind == TControlKind::ComboBox;
}

}  // namespace

TFormProgFrm::TFormProgFrm(TFormSetup setup)
    : TFormWindow(kMainWindow, MainFormControls()),
      FSetup(std::move(setup)),
      FSettingsPath(FSetup.SettingsPath.empty() ? SettingsPath(ExecutablePath()) : FSetup.SettingsPath),
      FLogic(*this)
{
    // A fixed dialog frame with a close box and no minimise or maximise box.
    Create(WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN, WS_EX_DLGMODALFRAME | WS_EX_CONTROLPARENT,
           nullptr);
    // Pages and the compatibility lists start empty inside the core.
    FUpdater = std::make_unique<TUpdater>(*this, FSetup.PortFactory ? FSetup.PortFactory : CreateSerialLink,
                                          ApplicationTitle());
    FLogic.Attach(*FUpdater);
    FLogic.InitialState();
    FUpdater->LinkSetUp();
    ShowCaption(ApplicationTitle());
    // The port list first; its extra ports come from the settings file, read
    // here on its own, as the settings object is made only in the next step.
    const std::vector<TPortEntry> extra = SettingsPorts(FSettingsPath);
    FLogic.FillPortList(FSetup.PortList ? FSetup.PortList(extra) : SystemSerialPorts(extra));
    FSettings = std::make_unique<TMemIniFile>(FSettingsPath);
    FLogic.ReadSettings(*FSettings);
    SetApplicationTitle(FLogic.Caption());
}

TFormProgFrm::~TFormProgFrm()
{
    // The link works on this window until it is down.
    if (FUpdater)
        FUpdater->LinkTakeDown();
    FUpdater.reset();
    if (FormProgFrm == this)
        FormProgFrm = nullptr;
}

void TFormProgFrm::FormDestroy()
{
    UPK_MAIN_THREAD_ONLY();
    if (FUpdater)
        FUpdater->LinkTakeDown();
    if (FSettings) {
        FLogic.StoreSettings(*FSettings);
        FSettings->UpdateFile();
        FSettings.reset();
    }
}

void TFormProgFrm::OpenFile(const std::string& path)
{
    FLogic.ChooseInitialFile(path);
}

LRESULT TFormProgFrm::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_CLOSE) {
        // No box may wait for an operator who has closed the program; one that is
        // open now returns when its loop sees the quit message.
        SetDialogsSuppressed(true);
        ShowWindow(Handle(), SW_HIDE);
        PostQuitMessage(0);
        return 0;
    }
    return TFormWindow::HandleMessage(message, wParam, lParam);
}

void TFormProgFrm::Command(std::string_view control, int code)
{
    if (control == "ComboBox1" && code == CBN_DROPDOWN) {
        // Ports come and go: the list is read again each time the operator opens it.
        const std::vector<TPortEntry> extra = SettingsPorts(FSettingsPath);
        FLogic.RefreshPortList(FSetup.PortList ? FSetup.PortList(extra) : SystemSerialPorts(extra));
        return;
    }
    if (code != BN_CLICKED)
        return;
    if (control == "BitBtn1")
        FLogic.ClickButton();
    else if (control == "SpeedButton1")
        FUpdater->ActionOpenExecute();
}

// ---- The controls ----

void TFormProgFrm::SetCaption(const std::string& caption)
{
    SetWindowTextW(Handle(), Widen(caption).c_str());
}

void TFormProgFrm::SetText(std::string_view control, const std::string& text)
{
    SetControlText(control, text);
}

void TFormProgFrm::SetHint(std::string_view control, const std::string& hint)
{
    SetControlHint(control, hint);
}

void TFormProgFrm::SetVisible(std::string_view control, bool visible)
{
    ShowWindow(Control(control), visible ? SW_SHOWNA : SW_HIDE);
}

void TFormProgFrm::SetEnabled(std::string_view control, bool enabled)
{
    EnableWindow(Control(control), enabled);
}

void TFormProgFrm::SetColour(std::string_view control, TFormColour colour)
{
    SetControlColour(control, colour);
}

void TFormProgFrm::SetTextColour(std::string_view control, TFormColour colour)
{
    SetControlTextColour(control, colour);
}

void TFormProgFrm::SetItems(std::string_view control, const std::vector<std::string>& items)
{
    HWND handle = Control(control);
    const bool combo = IsCombo(FormControl(control));
    SendMessageW(handle, combo ? CB_RESETCONTENT : LB_RESETCONTENT, 0, 0);
    for (const std::string& item : items) {
        const std::wstring text = Widen(item);
        SendMessageW(handle, combo ? CB_ADDSTRING : LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
    }
    SendMessageW(handle, combo ? CB_SETCURSEL : LB_SETCURSEL, static_cast<WPARAM>(-1), 0);
}

void TFormProgFrm::SetItemIndex(std::string_view control, int index)
{
    SendMessageW(Control(control), IsCombo(FormControl(control)) ? CB_SETCURSEL : LB_SETCURSEL,
                 static_cast<WPARAM>(index), 0);
}

int TFormProgFrm::ItemIndex(std::string_view control) const
{
    const LRESULT index =
        SendMessageW(Control(control), IsCombo(FormControl(control)) ? CB_GETCURSEL : LB_GETCURSEL, 0, 0);
    return index < 0 ? -1 : static_cast<int>(index);
}

int TFormProgFrm::ItemCount(std::string_view control) const
{
    const LRESULT count =
        SendMessageW(Control(control), IsCombo(FormControl(control)) ? CB_GETCOUNT : LB_GETCOUNT, 0, 0);
    return count < 0 ? 0 : static_cast<int>(count);
}

std::string TFormProgFrm::ItemText(std::string_view control, int index) const
{
    const bool combo = IsCombo(FormControl(control));
    HWND handle = Control(control);
    const LRESULT length =
        SendMessageW(handle, combo ? CB_GETLBTEXTLEN : LB_GETTEXTLEN, static_cast<WPARAM>(index), 0);
    if (length < 0)
        return {};
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    SendMessageW(handle, combo ? CB_GETLBTEXT : LB_GETTEXT, static_cast<WPARAM>(index),
                 reinterpret_cast<LPARAM>(text.data()));
    text.resize(static_cast<std::size_t>(length));
    return Narrow(text);
}

void TFormProgFrm::SetProgress(std::string_view control, int position, int max)
{
    // A range of 0 to 0 draws nothing useful; an empty file shows an empty bar.
    HWND handle = Control(control);
    const int shownMax = max > 0 ? max : 1;
    if (SendMessageW(handle, PBM_GETRANGE, FALSE, 0) != shownMax)
        SendMessageW(handle, PBM_SETRANGE32, 0, shownMax);
    SendMessageW(handle, PBM_SETPOS, static_cast<WPARAM>(std::clamp(position, 0, std::max(max, 0))), 0);
}

// ---- The operator's part of the view ----

void TFormProgFrm::ShowPrompt(const std::string& caption)
{
    if (!ShowMsgFrm)
        ShowMsgFrm = new TShowMsgFrm(Handle());
    ShowMsgFrm->ShowPrompt(caption);
}

void TFormProgFrm::ClosePrompt()
{
    ClosePromptWindow();
}

void TFormProgFrm::FileReadFailed(const std::string& path, const std::string& reason)
{
    ShowWarningBox(Handle(), FUpdater->Title(), FileRejectedText(path, reason));
}

bool TFormProgFrm::AskYesNo(TQuestion, const std::string& caption, const std::string& text)
{
    return AskYesNoBox(Handle(), caption, text);
}

void TFormProgFrm::ShowMessage(TRunOutcome, const std::string& caption, const std::string& text)
{
    ShowMessageBox(Handle(), caption, text);
}

bool TFormProgFrm::ChooseFile(std::string& path)
{
    const std::optional<std::string> chosen = OpenFileBox(Handle(), path);
    if (!chosen)
        return false;
    path = ResolveTypedFileName(*chosen, kOpenDialogDefaultExt);
    return true;
}

void TFormProgFrm::ProcessMessages()
{
    if (!DialogsSuppressed())
        DispatchPendingMessages();
}
