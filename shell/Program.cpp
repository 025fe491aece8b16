#include "shell/Program.h"

#include "shell/Application.h"
#include "shell/Dialogs.h"
#include "shell/ShowMsg.h"
#include "shell/Theme.h"

int RunProgram(TFormSetup setup)
{
    SetDialogsSuppressed(false);
    try {
        FormProgFrm = new TFormProgFrm(nullptr, std::move(setup));
        ShowMsgFrm = new TShowMsgFrm();
        FormProgFrm->CentreByFrame();
        FormProgFrm->show();
        QApplication::exec();
    } catch (...) {
        ShowException(std::current_exception());
    }

    // Nobody is left to answer a question or read a message once the loop has ended.
    SetDialogsSuppressed(true);
    delete ShowMsgFrm;
    if (FormProgFrm) {
        try {
            FormProgFrm->FormDestroy();
        } catch (...) {
            SetDialogsSuppressed(false);
            ShowException(std::current_exception());
        }
        delete FormProgFrm;
    }
    SetDialogsSuppressed(false);
    return 0;
}
