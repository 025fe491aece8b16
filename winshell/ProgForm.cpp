/*
 * Carries the session's requests to the real controls and the operator's actions back to the
 * session. The toolkit turns a control id into its table name, finds the window handle by that
 * name and sends it the matching system message. The other way round, the base window reports
 * notifications by name, and Command maps them back to ids before it calls the logic. The controls
 * must therefore exist before the logic starts and outlive its release, which the constructor and
 * destructor see to.
 */
#include "winshell/ProgForm.h"

#include "platform/WideText.h"
#include "winshell/Dialogs.h"
#include "winshell/Program.h"
#include "winshell/ShowMsg.h"

#include <commctrl.h>

#include <algorithm>

TFormProgFrm* FormProgFrm = nullptr;

namespace {

// The CB_ and LB_ messages have different numbers, so the item methods ask this first. Whatever is
// not a combo box is addressed as a list box.
bool IsCombo(TControlId control)
{
    return FormControl(control).Kind == TControlKind::ComboBox;
}

}  // namespace

// What the session asks of the window: its controls, the system's boxes and
// file chooser, and the prompt window.
class TFormProgFrm::TToolkit final : public TFormControls, public TFormToolkit {
public:
    explicit TToolkit(TFormProgFrm& form) : FForm(form) {}

    TDialogAnswer ShowBox(const TDialogRequest& request) override { return ShowDialogBox(FForm.Handle(), request); }

    std::optional<std::string> ShowOpenFileBox(const TDialogRequest& request) override
    {
        return OpenFileBox(FForm.Handle(), request);
    }

    void ShowPrompt(const std::string& caption) override
    {
        // A prompt may be asked for while no prompt window exists, so one is made on demand and
        // the global keeps it for later calls.
        if (!ShowMsgFrm)
            ShowMsgFrm = new TShowMsgFrm(FForm.Handle());
        ShowMsgFrm->ShowPrompt(caption);
    }

    void ClosePrompt() override { ClosePromptWindow(); }

    // The result is dropped because a quit message met here has been posted again, so the loop
    // further out still sees it.
    void ProcessMessages() override { DispatchPendingMessages(); }

    void SetCaption(const std::string& caption) override
    {
        SetWindowTextW(FForm.Handle(), Widen(caption).c_str());
    }

    void SetText(TControlId control, const std::string& text) override
    {
        FForm.SetControlText(ControlName(control), text);
    }

    void SetHint(TControlId control, const std::string& hint) override
    {
        FForm.SetControlHint(ControlName(control), hint);
    }

    void SetVisible(TControlId control, bool visible) override
    {
        // SW_SHOWNA shows the control without activating it, so a change made by the session
        // leaves the operator's active window alone.
        ShowWindow(FForm.Control(ControlName(control)), visible ? SW_SHOWNA : SW_HIDE);
    }

    void SetEnabled(TControlId control, bool enabled) override
    {
        EnableWindow(FForm.Control(ControlName(control)), enabled);
    }

    void SetColour(TControlId control, TFormColour colour) override
    {
        FForm.SetControlColour(ControlName(control), colour);
    }

    void SetTextColour(TControlId control, TFormColour colour) override
    {
        FForm.SetControlTextColour(ControlName(control), colour);
    }

    void SetItems(TControlId control, const std::vector<std::string>& items) override
    {
        HWND handle = FForm.Control(ControlName(control));
        const bool combo = IsCombo(control);
        SendMessageW(handle, combo ? CB_RESETCONTENT : LB_RESETCONTENT, 0, 0);
        for (const std::string& item : items) {
            const std::wstring text = Widen(item);
            SendMessageW(handle, combo ? CB_ADDSTRING : LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
        }
        // An index of -1 clears the selection; a refilled list has nothing chosen until
        // SetItemIndex is called.
        SendMessageW(handle, combo ? CB_SETCURSEL : LB_SETCURSEL, static_cast<WPARAM>(-1), 0);
    }

    void SetItemIndex(TControlId control, int index) override
    {
        SendMessageW(FForm.Control(ControlName(control)), IsCombo(control) ? CB_SETCURSEL : LB_SETCURSEL,
                     static_cast<WPARAM>(index), 0);
    }

    int ItemIndex(TControlId control) const override
    {
        const LRESULT index =
            SendMessageW(FForm.Control(ControlName(control)), IsCombo(control) ? CB_GETCURSEL : LB_GETCURSEL, 0, 0);
        // CB_ERR and LB_ERR are negative, so "nothing selected" comes out as -1 for both kinds.
        return index < 0 ? -1 : static_cast<int>(index);
    }

    int ItemCount(TControlId control) const override
    {
        const LRESULT count =
            SendMessageW(FForm.Control(ControlName(control)), IsCombo(control) ? CB_GETCOUNT : LB_GETCOUNT, 0, 0);
        return count < 0 ? 0 : static_cast<int>(count);
    }

    std::string ItemText(TControlId control, int index) const override
    {
        const bool combo = IsCombo(control);
        HWND handle = FForm.Control(ControlName(control));
        // The length excludes the terminator. An index out of range gives a negative result, which
        // must be caught before it is used as a size.
        const LRESULT length =
            SendMessageW(handle, combo ? CB_GETLBTEXTLEN : LB_GETTEXTLEN, static_cast<WPARAM>(index), 0);
        if (length < 0)
            return {};
        // The control writes a terminating null as well: "COM3" reports 4, needs 5 characters of
        // room, and is cut back to 4 afterwards.
        std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
        SendMessageW(handle, combo ? CB_GETLBTEXT : LB_GETTEXT, static_cast<WPARAM>(index),
                     reinterpret_cast<LPARAM>(text.data()));
        text.resize(static_cast<std::size_t>(length));
        return Narrow(text);
    }

    void SetProgress(TControlId control, int position, int max) override
    {
        // A range of 0 to 0 draws nothing useful; an empty file shows an empty bar.
        HWND handle = FForm.Control(ControlName(control));
        const int shownMax = max > 0 ? max : 1;
        // The range is sent only when its upper limit changes, so frequent progress calls mostly
        // just move the position.
        if (SendMessageW(handle, PBM_GETRANGE, FALSE, 0) != shownMax)
            SendMessageW(handle, PBM_SETRANGE32, 0, shownMax);
        // Clamped to the caller's max, not shownMax: with max 0 the range is 0 to 1 but the
        // position stays 0. With max 200, a position of 250 is shown as 200.
        SendMessageW(handle, PBM_SETPOS, static_cast<WPARAM>(std::clamp(position, 0, std::max(max, 0))), 0);
    }

private:
    TFormProgFrm& FForm;
};

// The toolkit only stores a reference to the form, so it can be built before the window is. It is
// passed to the logic twice, once for each interface it implements, and must be declared before
// FLogic because members are built in declaration order.
TFormProgFrm::TFormProgFrm(TFormSetup setup)
    : TFormWindow(kMainWindow, MainFormControls()),
      FToolkit(std::make_unique<TToolkit>(*this)),
      FLogic(*FToolkit, *FToolkit)
{
    // A fixed dialog frame with a close box and no minimise or maximise box.
    Create(WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN, WS_EX_DLGMODALFRAME | WS_EX_CONTROLPARENT,
           nullptr);
    // Comes after Create because the toolkit's lookups need the control handles.
    FLogic.FormCreate(std::move(setup));
}

TFormProgFrm::~TFormProgFrm()
{
    // Runs while the toolkit and the base window's controls still exist; members and base are
    // destroyed only after this body ends.
    FLogic.Release();
    // Cleared only if it points here, so destroying another instance leaves the global main window
    // registered.
    if (FormProgFrm == this)
        FormProgFrm = nullptr;
}

TFormControls& TFormProgFrm::Controls()
{
    return *FToolkit;
}

LRESULT TFormProgFrm::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_CLOSE) {
        // No box may wait for an operator who has closed the program; one that is
        // open now returns when its loop sees the quit message.
        SetDialogsSuppressed(true);
        ShowWindow(Handle(), SW_HIDE);
        PostQuitMessage(0);
        // Not passed on, since the system's default for WM_CLOSE destroys the window. It is only
        // hidden, and its controls last until the destructor.
        return 0;
    }
    return TFormWindow::HandleMessage(message, wParam, lParam);
}

void TFormProgFrm::Command(std::string_view control, int code)
{
    // A name without an id gives an empty optional, which equals none of the ids below, so such a
    // notification is ignored.
    const std::optional<TControlId> id = FindControlId(control);
    if (id == TControlId::ComboBox1 && code == CBN_DROPDOWN) {
        // Ports come and go: the list is read again each time the operator opens it.
        FLogic.RefreshPortList();
        return;
    }
    // BN_CLICKED is 0, a value that a static control's STN_CLICKED shares, so the code alone does
    // not prove a button; the id tests decide.
    if (code != BN_CLICKED)
        return;
    if (id == TControlId::BitBtn1)
        FLogic.ClickButton();
    else if (id == TControlId::SpeedButton1)
        FLogic.Updater().ActionOpenExecute();
}
