#pragma once

#include "winshell/ProgForm.h"

#include <functional>
#include <string>

// The program's run: the message loop with the dialog keys (Tab, Return on the
// focused button, Alt+F4), the hand-over of worker steps to it, and the whole
// life of the two windows.
//
// Threading contract: main thread only, except the wake-up hook that
// InstallWakeHook installs, which workers call.

// Makes every step a worker hands to the main thread run from whichever
// message loop is turning: the hook posts a private message to a hidden
// window whose procedure calls CheckSynchronize(0). RemoveWakeHook undoes it.
void InstallWakeHook();
void RemoveWakeHook();

// Dispatches one message as the program's loop does.
void DispatchProgramMessage(MSG& message);
// Dispatches what is waiting without waiting; a quit message found is posted
// again for the loop it belongs to, and false returned.
bool DispatchPendingMessages();
// Runs the loop until the condition holds (true), the time is up or the
// program quits (false). Sleeps in the system's wait between messages.
bool PumpMessagesUntil(const std::function<bool()>& condition, int timeoutMs);

// Program entry after the application title is set: builds both windows, runs
// the loop until the main window is closed, takes everything down and writes
// the settings (RunFormProgram). Returns 0.
int RunProgram(TFormSetup setup = {});
