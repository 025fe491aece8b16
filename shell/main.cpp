// The desktop updater's entry.
#include "shell/Application.h"
#include "shell/Artwork.h"
#include "shell/Program.h"

#include <QFileInfo>
#include <QStyleFactory>

int main(int argc, char** argv)
{
    TApplication application(argc, argv);
    application.setStyle(QStyleFactory::create("Fusion"));
    application.setWindowIcon(ProgramIcon());
    SetApplicationTitle("Software Update");
    InstallWakeHook();
    // An update file named on the command line (a double-click on one) is chosen at start.
    TFormSetup setup;
    const QStringList arguments = QApplication::arguments();
    if (arguments.size() > 1)
        setup.InitialFile = QFileInfo(arguments.at(1)).absoluteFilePath().toStdString();
    const int result = RunProgram(std::move(setup));
    RemoveWakeHook();
    return result;
}
