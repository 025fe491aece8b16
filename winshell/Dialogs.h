#pragma once

#include "form/Dialogs.h"

#include <windows.h>

#include <optional>
#include <string>

// The program's modal dialogs with the system's message boxes and open-file
// dialog, each with its own nested message loop. The dialog seam
// (form/Dialogs.h) answers first; a box that ends without an answer (the
// program quitting) counts as No. Texts are UTF-8.
//
// Threading contract: main thread only.

// The message box's style for a kind: icon and buttons.
UINT MessageBoxStyle(TDialogKind kind);

// A message box of the request's kind: Yes or No for a question, Ok for the others.
TDialogAnswer ShowDialogBox(HWND owner, const TDialogRequest& request);

// The open-file dialog of the request; the chosen file, or nothing when the
// operator cancels. Raises EError when the dialog itself fails.
std::optional<std::string> OpenFileBox(HWND owner, const TDialogRequest& request);
