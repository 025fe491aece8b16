#include "shell/Dialogs.h"

#include "form/FormLogic.h"
#include "platform/Contract.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>

namespace {

TDialogAnswerer& Answerer()
{
    static TDialogAnswerer answerer;
    return answerer;
}

bool GSuppressed = false;

TDialogAnswer RunBox(QWidget* parent, const TDialogRequest& request)
{
    UPK_MAIN_THREAD_ONLY();
    if (Answerer())
        return Answerer()(request).Answer;
    if (GSuppressed)
        return TDialogAnswer::No;

    QMessageBox box(parent);
    box.setWindowTitle(request.Caption);
    box.setText(request.Text);
    box.setTextFormat(Qt::PlainText);
    switch (request.Kind) {
    case TDialogKind::Question:
        box.setIcon(QMessageBox::Question);
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box.setDefaultButton(QMessageBox::Yes);
        break;
    case TDialogKind::Error:
        box.setIcon(QMessageBox::Critical);
        box.setStandardButtons(QMessageBox::Ok);
        break;
    case TDialogKind::Warning:
        box.setIcon(QMessageBox::Warning);
        box.setStandardButtons(QMessageBox::Ok);
        break;
    default:
        box.setIcon(QMessageBox::NoIcon);
        box.setStandardButtons(QMessageBox::Ok);
        break;
    }
    // exec() returns at once, or early, when the application is quitting: anything
    // but a click on Yes is No.
    const int result = box.exec();
    if (request.Kind == TDialogKind::Question)
        return result == QMessageBox::Yes ? TDialogAnswer::Yes : TDialogAnswer::No;
    return TDialogAnswer::Ok;
}

}  // namespace

void SetDialogAnswerer(TDialogAnswerer answerer)
{
    Answerer() = std::move(answerer);
}

void SetDialogsSuppressed(bool suppressed)
{
    GSuppressed = suppressed;
}

bool DialogsSuppressed()
{
    return GSuppressed;
}

bool AskYesNoBox(QWidget* parent, const QString& caption, const QString& question)
{
    return RunBox(parent, {TDialogKind::Question, caption, question, {}, {}, {}}) == TDialogAnswer::Yes;
}

void MessageBox(QWidget* parent, const QString& caption, const QString& text)
{
    RunBox(parent, {TDialogKind::Message, caption, text, {}, {}, {}});
}

void ErrorBox(QWidget* parent, const QString& caption, const QString& text)
{
    RunBox(parent, {TDialogKind::Error, caption, text, {}, {}, {}});
}

void WarningBox(QWidget* parent, const QString& caption, const QString& text)
{
    RunBox(parent, {TDialogKind::Warning, caption, text, {}, {}, {}});
}

std::optional<QString> OpenFileBox(QWidget* parent, const QString& caption, const QString& filter,
                                   const QString& defaultSuffix, const QString& preset)
{
    const TDialogRequest request{TDialogKind::OpenFile, caption, {}, filter, defaultSuffix, preset};
    if (Answerer()) {
        const TDialogReply reply = Answerer()(request);
        if (reply.Answer != TDialogAnswer::Ok)
            return std::nullopt;
        return reply.FileName;
    }
    if (GSuppressed)
        return std::nullopt;

    const std::unique_ptr<QFileDialog> dialog = MakeOpenFileDialog(parent, caption, filter, defaultSuffix, preset);
    if (dialog->exec() != QDialog::Accepted || dialog->selectedFiles().isEmpty())
        return std::nullopt;
    return dialog->selectedFiles().front();
}

namespace {

// The dialog adds the default extension itself, in the letter case given, so
// on a case-sensitive file system "name" would miss name.upk; this one finds
// the file in any letter case before the dialog checks that it exists.
class TOpenFileDialog : public QFileDialog {
public:
    TOpenFileDialog(QWidget* parent, const QString& caption, QString defaultExt)
        : QFileDialog(parent, caption), FDefaultExt(std::move(defaultExt))
    {
    }

    void accept() override
    {
        const QStringList typed = selectedFiles();
        if (typed.size() == 1) {
            const QString resolved =
                QString::fromStdString(ResolveTypedFileName(typed.front().toStdString(), FDefaultExt.toStdString()));
            if (resolved != typed.front())
                selectFile(resolved);
        }
        QFileDialog::accept();
    }

private:
    QString FDefaultExt;
};

}  // namespace

std::unique_ptr<QFileDialog> MakeOpenFileDialog(QWidget* parent, const QString& caption, const QString& filter,
                                                const QString& defaultSuffix, const QString& preset)
{
    auto dialog = std::make_unique<TOpenFileDialog>(parent, caption, defaultSuffix);
    // Qt's own dialog on every desktop: a native one would add the extension in its own way.
    dialog->setOption(QFileDialog::DontUseNativeDialog, true);
    dialog->setNameFilter(filter);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setOption(QFileDialog::ReadOnly, false);
    dialog->setSizeGripEnabled(true);
    if (!preset.isEmpty()) {
        const QFileInfo info(preset);
        dialog->setDirectory(info.absolutePath());
        dialog->selectFile(info.fileName());
    }
    return dialog;
}
