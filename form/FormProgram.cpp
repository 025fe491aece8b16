#include "form/FormProgram.h"

#include "form/Dialogs.h"

int RunFormProgram(const TFormProgramSteps& steps)
{
    SetDialogsSuppressed(false);
    try {
        steps.OpenAndLoop();
    } catch (...) {
        steps.ShowException(std::current_exception());
    }

    // Nobody is left to answer a question or read a message once the loop has ended.
    SetDialogsSuppressed(true);
    steps.DeletePromptWindow();
    if (TFormLogic* session = steps.MainForm()) {
        try {
            session->FormDestroy();
        } catch (...) {
            SetDialogsSuppressed(false);
            steps.ShowException(std::current_exception());
        }
        steps.DeleteMainWindow();
    }
    SetDialogsSuppressed(false);
    return 0;
}
