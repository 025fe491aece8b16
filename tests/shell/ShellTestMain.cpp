// The Qt suites share one application object, made before any test runs, with
// the worker steps handed to its event loop as in the program.
#include "shell/Application.h"

#include <QStyleFactory>

#include <gtest/gtest.h>

#include <cstdlib>

// Qt's own threads (the image thread pool, the event dispatcher) synchronise
// through primitives a ThreadSanitizer build cannot see into; their reports are
// Qt's. Read only by that build.
extern "C" const char* __tsan_default_suppressions()
{
    return "race:libQt6Core.so\n"
           "race:libQt6Gui.so\n"
           "race:libQt6Widgets.so\n";
}

int main(int argc, char** argv)
{
    // The suites run without a display unless told otherwise (CTest sets it too).
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    TApplication application(argc, argv);
    application.setStyle(QStyleFactory::create("Fusion"));
    InstallWakeHook();
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    RemoveWakeHook();
    return result;
}
