#include "shell/Application.h"

#include "platform/Error.h"
#include "platform/Thread.h"
#include "shell/Dialogs.h"

#include <QMetaObject>

void ShowException(std::exception_ptr error)
{
    if (const std::optional<std::string> message = ErrorDisplayMessage(error))
        ShowDialogBox(nullptr, BoxRequest(TDialogKind::Error, ApplicationTitle(), *message));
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
