#include "shell/Application.h"

#include "platform/Error.h"
#include "platform/Thread.h"
#include "shell/Dialogs.h"

#include <QMetaObject>

namespace {

std::string& Title()
{
    static std::string title = "Software Update";
    return title;
}

}  // namespace

const std::string& ApplicationTitle()
{
    return Title();
}

void SetApplicationTitle(const std::string& title)
{
    Title() = title;
}

std::string ErrorDisplayText(const std::string& message)
{
    if (!message.empty() && static_cast<unsigned char>(message.back()) > static_cast<unsigned char>('.'))
        return message + ".";
    return message;
}

void ShowException(std::exception_ptr error)
{
    std::string message;
    try {
        std::rethrow_exception(error);
    } catch (const EAbort&) {
        return;
    } catch (const EError& e) {
        message = e.Message();
    } catch (...) {
        // Not one of ours: shown as an empty message, as the display cannot know what it says.
    }
    ErrorBox(nullptr, QString::fromStdString(ApplicationTitle()), QString::fromStdString(ErrorDisplayText(message)));
}

void InstallWakeHook()
{
    SetMainThread();
    SetWakeMainThread([] {
        // Posted, so it runs from whichever event loop is turning; a nested loop
        // inside a running step leaves the queue alone and the step is woken again.
        if (QCoreApplication* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(app, [] { CheckSynchronize(0); }, Qt::QueuedConnection);
    });
}

void RemoveWakeHook()
{
    SetWakeMainThread(nullptr);
}

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv)
{
}

TApplication::~TApplication() = default;

bool TApplication::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        ShowException(std::current_exception());
        return false;
    }
}
