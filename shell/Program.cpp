/*
 * Creates the main and prompt windows, then runs Qt's event loop, all inside the callback given to
 * RunFormProgram along with the error display.
 */
#include "shell/Program.h"

#include "form/FormProgram.h"
#include "shell/Application.h"
#include "shell/ShowMsg.h"

int RunProgram(TFormSetup setup)
{
    return RunFormProgram(FormProgFrm, ShowMsgFrm, [&setup] {
        FormProgFrm = new TFormProgFrm(nullptr, std::move(setup));
        ShowMsgFrm = new TShowMsgFrm();
        FormProgFrm->CentreByFrame();
        FormProgFrm->show();
        QApplication::exec();
    }, ShowException);
}
