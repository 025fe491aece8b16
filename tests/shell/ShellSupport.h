#pragma once

#include "form/WindowTestSupport.h"
#include "shell/ProgForm.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <functional>
#include <string>

// The window on a settings file of the test's own, with no system ports: only
// those of the settings file are listed.
inline TFormSetup SetupWithSettings(const std::string& settingsPath)
{
    TFormSetup setup;
    setup.SettingsPath = settingsPath;
    setup.PortList = [](const std::vector<TPortEntry>& extra) { return extra; };
    return setup;
}

// Turns the event loop (and so the worker steps) until the condition holds or the time is up.
inline bool WaitFor(const std::function<bool()>& condition, int timeoutMs = 20000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}
