#pragma once

#include "form/FormLogic.h"
#include "winshell/FormWindow.h"

#include <memory>
#include <string>
#include <vector>

// The main window on the system's controls, with the system's boxes, file
// chooser and prompt window for the session (TFormLogic), which owns the core
// and everything else the window does.
//
// Threading contract: main thread only. The link's workers reach the window
// only through steps run in the main thread (the wake-up hook of Program.h).
class TFormProgFrm : public TFormWindow {
public:
    explicit TFormProgFrm(TFormSetup setup = {});
    ~TFormProgFrm() override;  // takes the link down if FormDestroy has not; never writes the settings

    TFormLogic& Logic() { return FLogic; }

    // The controls as the session sets and reads them.
    TFormControls& Controls();

protected:
    // Closing the window ends the program: every message loop is left, the
    // innermost first, and the link is taken down after the outermost.
    LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
    void Command(std::string_view control, int code) override;

private:
    class TToolkit;
    std::unique_ptr<TToolkit> FToolkit;  // the controls, boxes and prompt as the session asks for them
    TFormLogic FLogic;                   // last: it goes first, while the controls are there
};

// The one main window, or null while none exists.
extern TFormProgFrm* FormProgFrm;
