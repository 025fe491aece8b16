#pragma once

#include <functional>
#include <optional>
#include <string>

// The program's modal dialogs as values: message boxes and the open-file
// dialog, asked for by a request and ended with a reply. Each window shows
// them with its system's own boxes (a box that ends without an answer, the
// program quitting, counts as No); tests answer them through SetDialogAnswerer,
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
    std::string FilterName;  // the one filter entry, its pattern in brackets
    std::string Pattern;
    std::string DefaultExt;  // added to a typed name without one
    std::string Preset;      // file name the dialog starts with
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

// The reply a dialog has before the system shows anything: the answerer's, or
// No while dialogs are suppressed. Nothing when the real dialog is to be shown.
std::optional<TDialogReply> PresetReply(const TDialogRequest& request);

// A message box's request.
TDialogRequest BoxRequest(TDialogKind kind, const std::string& caption, const std::string& text);
// The file chooser of the form: its title, filter and default extension,
// starting from `preset`.
TDialogRequest OpenFileRequest(const std::string& preset);
