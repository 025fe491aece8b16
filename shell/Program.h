#pragma once

#include "shell/ProgForm.h"

// The program once its application object exists: the main window, then the
// hidden prompt window, the event loop until the main window closes; then the
// prompt window goes, and the main window's shutdown runs. An exception that
// escapes any of it is shown by the error display. Returns 0.
int RunProgram(TFormSetup setup = {});
