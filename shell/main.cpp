// The desktop updater's entry.
#include "form/FormLogic.h"
#include "shell/Application.h"
#include "shell/Artwork.h"
#include "shell/Program.h"

#include <QStyleFactory>

int main(int argc, char** argv)
{
    TApplication application(argc, argv);
    application.setStyle(QStyleFactory::create("Fusion"));
    application.setWindowIcon(ProgramIcon());
    SetApplicationTitle("Software Update");
    InstallWakeHook();
    // An update file named on the command line (a double-click on one) is chosen at start.
    // Its name stays the bytes the system gave (Qt has taken its own options out of
    // argv): a name that is not UTF-8 would not survive a trip through QString.
    TFormSetup setup;
    if (argc > 1)
        setup.InitialFile = AbsoluteFileName(argv[1]);
    const int result = RunProgram(std::move(setup));
    RemoveWakeHook();
    return result;
}
