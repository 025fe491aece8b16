// The desktop updater's entry on Windows: software-update.exe [FILE]
#include "platform/Utf8Path.h"
#include "platform/WideText.h"
#include "winshell/Application.h"
#include "winshell/Program.h"

#include <shellapi.h>

#include <filesystem>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    try {
        SetApplicationTitle("Software Update");
        // An update file named on the command line is read as if chosen.
        TFormSetup setup;
        int count = 0;
        if (LPWSTR* arguments = CommandLineToArgvW(GetCommandLineW(), &count)) {
            if (count > 1)
                setup.InitialFile = Utf8Text(std::filesystem::absolute(std::filesystem::path(arguments[1])));
            LocalFree(arguments);
        }
        InstallWakeHook();
        const int result = RunProgram(std::move(setup));
        RemoveWakeHook();
        return result;
    } catch (...) {
        ShowException(std::current_exception());
        return 0;
    }
}
