#include "shell/Dialogs.h"

#include "form/FormLogic.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>

namespace {

QString Q(const std::string& text)
{
    return QString::fromStdString(text);
}

}  // namespace

TDialogAnswer ShowDialogBox(QWidget* parent, const TDialogRequest& request)
{
    if (const std::optional<TDialogReply> reply = PresetReply(request))
        return reply->Answer;

    QMessageBox box(parent);
    box.setWindowTitle(Q(request.Caption));
    box.setText(Q(request.Text));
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

std::optional<std::string> OpenFileBox(QWidget* parent, const TDialogRequest& request)
{
    if (const std::optional<TDialogReply> reply = PresetReply(request)) {
        if (reply->Answer != TDialogAnswer::Ok)
            return std::nullopt;
        return reply->FileName;
    }
    const std::unique_ptr<QFileDialog> dialog = MakeOpenFileDialog(parent, request);
    if (dialog->exec() != QDialog::Accepted || dialog->selectedFiles().isEmpty())
        return std::nullopt;
    return dialog->selectedFiles().front().toStdString();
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
            // selectFile() leaves the name field alone while the operator is typing
            // in it, and the field is what the dialog reads: the name goes there.
            if (resolved != typed.front()) {
                if (auto* name = findChild<QLineEdit*>("fileNameEdit"))
                    name->setText(resolved);
                else
                    selectFile(resolved);
            }
        }
        QFileDialog::accept();
    }

private:
    QString FDefaultExt;
};

}  // namespace

std::unique_ptr<QFileDialog> MakeOpenFileDialog(QWidget* parent, const TDialogRequest& request)
{
    auto dialog = std::make_unique<TOpenFileDialog>(parent, Q(request.Caption), Q(request.DefaultExt));
    // Qt's own dialog on every desktop: a native one would add the extension in its own way.
    dialog->setOption(QFileDialog::DontUseNativeDialog, true);
    // Qt reads the pattern from the brackets of the filter's name.
    QString filter = Q(request.FilterName);
    if (!filter.contains('('))
        filter += " (" + Q(request.Pattern) + ")";
    dialog->setNameFilter(filter);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setOption(QFileDialog::ReadOnly, false);
    dialog->setSizeGripEnabled(true);
    if (!request.Preset.empty()) {
        const QFileInfo info(Q(request.Preset));
        dialog->setDirectory(info.absolutePath());
        dialog->selectFile(info.fileName());
    }
    return dialog;
}
