#pragma once

#include "form/FormLogic.h"

#include <exception>
#include <functional>

// The program's run around its two windows, the same for every toolkit: the
// windows made and the loop run until the main window closes; then, with no
// operator left to answer a box, the prompt window goes and the main window's
// shutdown (FormDestroy) runs before the main window goes. An exception from
// the start or the loop, and one from the shutdown, is shown by the error display.
//
// Threading contract: main thread only.
struct TFormProgramSteps {
    std::function<void()> OpenAndLoop;           // builds both windows, shows the main one, runs the loop
    std::function<TFormLogic*()> MainForm;       // the main window's session, or null when it was not made
    std::function<void()> DeletePromptWindow;
    std::function<void()> DeleteMainWindow;
    std::function<void(std::exception_ptr)> ShowException;
};

// Returns 0.
int RunFormProgram(const TFormProgramSteps& steps);

// The same for a window pair held in the toolkit's two pointers (each window's
// destructor empties its own); the main window gives its session as Logic().
template <class TMainWindow, class TPromptWindow>
int RunFormProgram(TMainWindow*& mainWindow, TPromptWindow*& promptWindow, std::function<void()> openAndLoop,
                   void (*showException)(std::exception_ptr))
{
    return RunFormProgram(TFormProgramSteps{
        std::move(openAndLoop),
        [&mainWindow]() -> TFormLogic* { return mainWindow ? &mainWindow->Logic() : nullptr; },
        [&promptWindow] { delete promptWindow; },
        [&mainWindow] { delete mainWindow; },
        showException,
    });
}
