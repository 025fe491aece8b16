// The desktop updater's entry.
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
    const int result = RunProgram();
    RemoveWakeHook();
    return result;
}
