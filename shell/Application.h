#pragma once

#include <QApplication>

#include "form/ErrorDisplay.h"

#include <exception>
#include <string>

// The application object: the program-wide title, the error display for
// exceptions that leave an event handler, and the hand-over of worker steps
// to the Qt event loop.
//
// Threading contract: main thread only, except the wake-up hook that
// InstallWakeHook installs, which workers call.

// Shows an exception as the error display does: the silent abort shows
// nothing, the project's exception its message, anything else an empty box.
void ShowException(std::exception_ptr error);

// Makes every step a worker hands to the main thread run from the Qt event
// loop. RemoveWakeHook undoes it; call it before the application object goes.
void InstallWakeHook();
void RemoveWakeHook();

class TApplication : public QApplication {
public:
    TApplication(int& argc, char** argv);
    ~TApplication() override;

    // An exception that escapes an event handler goes to the error display,
    // and the event loop goes on.
    bool notify(QObject* receiver, QEvent* event) override;
};
