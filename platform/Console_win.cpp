#include "platform/Console.h"

#include "platform/InterruptEvent.h"
#include "platform/WideText.h"

#include <windows.h>

#include <atomic>

namespace {

std::atomic<void (*)()> GHandler{nullptr};

// Runs in a thread the system starts for the event. Ctrl-Break counts as Ctrl-C:
// it is the one event that reaches a process started in its own process group.
BOOL WINAPI OnControl(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        if (void (*handler)() = GHandler.load())
            handler();
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        if (void (*handler)() = GHandler.load())
            handler();
        // Returning ends the process at once, before the run is stopped and recorded. main's
        // return ends this thread with the process; the system's own time limit bounds the wait.
        Sleep(INFINITE);
        return TRUE;
    default:
        return FALSE;
    }
}

// Waits for the process's interrupt event for the rest of its life.
DWORD WINAPI WatchInterruptEvent(void* event)
{
    while (WaitForSingleObject(static_cast<HANDLE>(event), INFINITE) == WAIT_OBJECT_0) {
        if (void (*handler)() = GHandler.load())
            handler();
    }
    return 0;
}

DWORD StdHandleOf(TStdStream stream)
{
    switch (stream) {
    case TStdStream::Input: return STD_INPUT_HANDLE;
    case TStdStream::Output: return STD_OUTPUT_HANDLE;
    case TStdStream::Error: return STD_ERROR_HANDLE;
    }
    return STD_OUTPUT_HANDLE;
}

}  // namespace

std::vector<std::string> ProgramArguments(int argc, char** argv)
{
    SetConsoleOutputCP(CP_UTF8);
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide)
        return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> arguments;
    arguments.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        arguments.push_back(Narrow(std::wstring(wide[i])));
    LocalFree(wide);
    return arguments;
}

bool IsTerminal(TStdStream stream)
{
    const HANDLE handle = GetStdHandle(StdHandleOf(stream));
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || GetFileType(handle) != FILE_TYPE_CHAR)
        return false;
    // NUL is a character device too; only a console has a console mode.
    DWORD mode = 0;
    return GetConsoleMode(handle, &mode) != 0;
}

// A write to a pipe whose reader has gone already fails with an error here.
void SetInterruptHandler(void (*handler)())
{
    GHandler.store(handler);
    // A process started in a new process group begins with Ctrl-C ignored.
    SetConsoleCtrlHandler(nullptr, FALSE);
    // Once: the system would call a handler added twice twice.
    static const bool installed = [] {
        SetConsoleCtrlHandler(OnControl, TRUE);
        // Auto-reset: each interrupt calls the handler once. A parent may have made
        // (and set) the event before this process ran.
        HANDLE event = CreateEventW(nullptr, FALSE, FALSE, InterruptEventName(GetCurrentProcessId()).c_str());
        if (event) {
            HANDLE watcher = CreateThread(nullptr, 0, WatchInterruptEvent, event, 0, nullptr);
            if (watcher)
                CloseHandle(watcher);
            else
                CloseHandle(event);
        }
        return true;
    }();
    (void)installed;
}

std::wstring InterruptEventName(unsigned long processId)
{
    return L"Local\\upk-interrupt-" + std::to_wstring(processId);
}
