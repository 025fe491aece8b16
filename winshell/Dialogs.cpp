#include "winshell/Dialogs.h"

#include "form/FormLogic.h"
#include "form/FormTable.h"
#include "platform/Error.h"
#include "platform/Utf8Path.h"
#include "platform/WideText.h"

#include <commctrl.h>
#include <commdlg.h>
#include <dlgs.h>

#include <vector>

namespace {

// A name typed without its extension that names no file, where name.upk (in
// any letter case) exists: the name field is completed before the dialog
// checks that the file exists, which not every system's dialog does by itself.
void CompleteTypedName(HWND dialog)
{
    wchar_t typed[MAX_PATH] = {};
    wchar_t folder[MAX_PATH] = {};
    if (SendMessageW(dialog, CDM_GETSPEC, MAX_PATH, reinterpret_cast<LPARAM>(typed)) <= 1 ||
        SendMessageW(dialog, CDM_GETFOLDERPATH, MAX_PATH, reinterpret_cast<LPARAM>(folder)) <= 1)
        return;
    const std::filesystem::path path = std::filesystem::path(folder) / std::filesystem::path(typed);
    const std::string resolved = ResolveTypedFileName(Utf8Text(path), kOpenDialogDefaultExt);
    std::error_code error;
    if (resolved == Utf8Text(path) || !std::filesystem::is_regular_file(Utf8Path(resolved), error))
        return;
    HWND field = GetDlgItem(dialog, cmb13);
    if (!field)
        field = GetDlgItem(dialog, edt1);
    if (field)
        SetWindowTextW(field, Utf8Path(resolved).filename().wstring().c_str());
}

LRESULT CALLBACK OpenDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR id, DWORD_PTR)
{
    if (message == WM_COMMAND && LOWORD(wParam) == IDOK)
        CompleteTypedName(dialog);
    else if (message == WM_NCDESTROY)
        RemoveWindowSubclass(dialog, OpenDialogProc, id);
    return DefSubclassProc(dialog, message, wParam, lParam);
}

// The explorer dialog's hook runs in its child; the dialog itself is the parent.
UINT_PTR CALLBACK OpenDialogHook(HWND child, UINT message, WPARAM, LPARAM)
{
    if (message == WM_INITDIALOG)
        SetWindowSubclass(GetParent(child), OpenDialogProc, 1, 0);
    return 0;
}

}  // namespace

UINT MessageBoxStyle(TDialogKind kind)
{
    // Application-modal to its owner; the first button (Yes, OK) is the default.
    switch (kind) {
    case TDialogKind::Question:
        return MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON1;
    case TDialogKind::Error:
        return MB_OK | MB_ICONERROR;
    case TDialogKind::Warning:
        return MB_OK | MB_ICONWARNING;
    default:
        return MB_OK;
    }
}

TDialogAnswer ShowDialogBox(HWND owner, const TDialogRequest& request)
{
    if (const std::optional<TDialogReply> reply = PresetReply(request))
        return reply->Answer;
    // A box whose loop ends on the program quitting returns 0: anything but Yes is No.
    const int result = MessageBoxW(owner, Widen(request.Text).c_str(), Widen(request.Caption).c_str(),
                                   MessageBoxStyle(request.Kind));
    if (request.Kind == TDialogKind::Question)
        return result == IDYES ? TDialogAnswer::Yes : TDialogAnswer::No;
    return TDialogAnswer::Ok;
}

std::optional<std::string> OpenFileBox(HWND owner, const TDialogRequest& request)
{
    if (const std::optional<TDialogReply> reply = PresetReply(request)) {
        if (reply->Answer != TDialogAnswer::Ok)
            return std::nullopt;
        return reply->FileName;
    }

    // "name\0pattern\0\0": one filter entry.
    std::wstring filter = Widen(request.FilterName);
    filter += L'\0';
    filter += Widen(request.Pattern);
    filter += L'\0';
    const std::wstring title = Widen(request.Caption);
    const std::wstring defaultExt = Widen(request.DefaultExt);
    // The preset's folder is where the dialog opens; its name fills the name field.
    const std::filesystem::path presetPath = Utf8Path(request.Preset);
    const std::wstring folder = presetPath.has_parent_path() ? presetPath.parent_path().wstring() : std::wstring();
    std::vector<wchar_t> file(32768, L'\0');
    const std::wstring presetName = presetPath.wstring();
    if (presetName.size() < file.size())
        presetName.copy(file.data(), presetName.size());

    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof(dialog);
    dialog.hwndOwner = owner;
    dialog.lpstrFilter = filter.c_str();
    dialog.nFilterIndex = 1;
    dialog.lpstrFile = file.data();
    dialog.nMaxFile = static_cast<DWORD>(file.size());
    dialog.lpstrInitialDir = folder.empty() ? nullptr : folder.c_str();
    dialog.lpstrTitle = title.c_str();
    dialog.lpstrDefExt = defaultExt.c_str();
    dialog.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY | OFN_ENABLESIZING | OFN_EXPLORER |
                   OFN_ENABLEHOOK;
    dialog.lpfnHook = OpenDialogHook;
    if (!GetOpenFileNameW(&dialog)) {
        const DWORD code = CommDlgExtendedError();
        if (code != 0)
            throw EError("Open file dialog: error " + std::to_string(code));
        return std::nullopt;
    }
    return Narrow(file.data());
}
