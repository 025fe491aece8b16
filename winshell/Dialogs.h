#pragma once

#include <windows.h>

#include <functional>
#include <optional>
#include <string>

// The program's modal dialogs: message boxes and the open-file dialog, each
// with its own nested message loop. A box that ends without an answer (the
// program quitting) counts as No. Tests answer them through SetDialogAnswerer,
// set before the action that raises the dialog. Texts are UTF-8.
//
// Threading contract: main thread only.
enum class TDialogKind { Question, Message, Error, Warning, OpenFile };
enum class TDialogAnswer { Yes, No, Ok, Cancel };

struct TDialogRequest {
    TDialogKind Kind = TDialogKind::Message;
    std::string Caption;
    std::string Text;
    // The open-file dialog's set-up.
    std::string FilterName;
    std::string Pattern;
    std::string DefaultExt;
    std::string Preset;  // file name the dialog starts with
};

struct TDialogReply {
    TDialogAnswer Answer = TDialogAnswer::Cancel;
    std::string FileName;  // the open-file dialog's choice, with Ok
};

using TDialogAnswerer = std::function<TDialogReply(const TDialogRequest&)>;

// Replaces every dialog with the answerer; an empty function restores the real ones.
void SetDialogAnswerer(TDialogAnswerer answerer);

// While set, no dialog is shown: questions count as No, messages are dropped.
// Set once the program is ending, so nothing waits for an operator who has closed it.
void SetDialogsSuppressed(bool suppressed);
bool DialogsSuppressed();

// The message box's style for a kind: icon and buttons.
UINT MessageBoxStyle(TDialogKind kind);

bool AskYesNoBox(HWND owner, const std::string& caption, const std::string& question);
void ShowMessageBox(HWND owner, const std::string& caption, const std::string& text);
void ShowErrorBox(HWND owner, const std::string& caption, const std::string& text);
void ShowWarningBox(HWND owner, const std::string& caption, const std::string& text);

// The open-file dialog with the form's title, filter and default extension;
// the chosen file, or nothing when the operator cancels. Raises EError when
// the dialog itself fails.
std::optional<std::string> OpenFileBox(HWND owner, const std::string& preset);
