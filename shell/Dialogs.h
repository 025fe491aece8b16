#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class QFileDialog;
class QWidget;

// The program's modal dialogs: message boxes and the open-file dialog. Each
// runs a nested event loop; a box that the loop leaves without an answer (the
// application quitting) counts as No. Tests answer them through SetAnswerer,
// set before the action that raises the dialog.
//
// Threading contract: main thread only.
enum class TDialogKind { Question, Message, Error, Warning, OpenFile };
enum class TDialogAnswer { Yes, No, Ok, Cancel };

struct TDialogRequest {
    TDialogKind Kind = TDialogKind::Message;
    QString Caption;
    QString Text;
    // The open-file dialog's set-up.
    QString Filter;
    QString DefaultSuffix;
    QString Preset;  // file name the dialog starts with
};

struct TDialogReply {
    TDialogAnswer Answer = TDialogAnswer::Cancel;
    QString FileName;  // the open-file dialog's choice, with Ok
};

using TDialogAnswerer = std::function<TDialogReply(const TDialogRequest&)>;

// Replaces every dialog with the answerer; an empty function restores the real ones.
void SetDialogAnswerer(TDialogAnswerer answerer);

// While set, no dialog is shown: questions count as No, messages are dropped.
// Set once the program is ending, so nothing waits for an operator who has closed it.
void SetDialogsSuppressed(bool suppressed);
bool DialogsSuppressed();

bool AskYesNoBox(QWidget* parent, const QString& caption, const QString& question);
void MessageBox(QWidget* parent, const QString& caption, const QString& text);
void ErrorBox(QWidget* parent, const QString& caption, const QString& text);
void WarningBox(QWidget* parent, const QString& caption, const QString& text);
// The chosen file, or nothing when the operator cancels.
std::optional<QString> OpenFileBox(QWidget* parent, const QString& caption, const QString& filter,
                                   const QString& defaultSuffix, const QString& preset);

// The open-file dialog OpenFileBox runs, set up but not yet shown: a typed
// name without an extension finds the file with `defaultSuffix` in any letter case.
std::unique_ptr<QFileDialog> MakeOpenFileDialog(QWidget* parent, const QString& caption, const QString& filter,
                                                const QString& defaultSuffix, const QString& preset);
