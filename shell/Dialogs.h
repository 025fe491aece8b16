#pragma once

#include "form/Dialogs.h"

#include <memory>
#include <optional>
#include <string>

class QFileDialog;
class QWidget;

// The program's modal dialogs with Qt's boxes and file dialog, each in a
// nested event loop. The dialog seam (form/Dialogs.h) answers first; a box
// that the loop leaves without an answer (the application quitting) counts as No.
//
// Threading contract: main thread only.

// A message box of the request's kind: Yes or No for a question, Ok for the others.
TDialogAnswer ShowDialogBox(QWidget* parent, const TDialogRequest& request);
// The open-file dialog of the request; the chosen file, or nothing when the operator cancels.
std::optional<std::string> OpenFileBox(QWidget* parent, const TDialogRequest& request);

// The open-file dialog OpenFileBox runs, set up but not yet shown: a typed
// name without an extension finds the file with the default extension in any letter case.
std::unique_ptr<QFileDialog> MakeOpenFileDialog(QWidget* parent, const TDialogRequest& request);
