#pragma once

#include "form/ErrorDisplay.h"

#include <exception>
#include <string>

// The program-wide title and the error display of the Win32 window.
//
// Threading contract: main thread only.

// Shows an exception as the error display does: the silent abort shows
// nothing, the project's exception its message, anything else an empty box.
void ShowException(std::exception_ptr error);
