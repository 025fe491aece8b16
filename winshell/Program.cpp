/*
 * Turns the main thread's message loops and lets worker threads have steps run in them. A wake-up
 * is posted to a hidden window, so whichever loop dispatches it runs the waiting steps. The main
 * loop, DispatchPendingMessages and PumpMessagesUntil share DispatchProgramMessage, which gives
 * the keyboard the same behaviour in each. InstallWakeHook must be called on the main thread,
 * because a window's messages go to the thread that made it.
 */
#include "winshell/Program.h"

#include "form/FormProgram.h"
#include "platform/Error.h"
#include "platform/Thread.h"
#include "winshell/Application.h"
#include "winshell/ShowMsg.h"

namespace {

const UINT kWakeMessage = WM_APP + 1;
HWND GWakeWindow = nullptr;

LRESULT CALLBACK WakeProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message != kWakeMessage)
        return DefWindowProcW(window, message, wParam, lParam);
    // Inside a running step (a box's loop) this runs nothing: the step's end wakes again.
    try {
        CheckSynchronize(0);
    } catch (...) {
        // Caught here because an exception must not pass through the system's code that called
        // this procedure.
        ShowException(std::current_exception());
    }
    return 0;
}

// Return on a focused push button of ours clicks it, whatever the button's default state.
bool ClickFocusedButton(const MSG& message)
{
    if (message.message != WM_KEYDOWN || message.wParam != VK_RETURN)
        return false;
    HWND focus = GetFocus();
    if (!focus || !TFormWindow::FromHandle(GetAncestor(focus, GA_ROOT)))
        return false;
    wchar_t name[16];
    if (!GetClassNameW(focus, name, 16) || _wcsicmp(name, L"Button") != 0)
        return false;
    // Check boxes and radio buttons have the class "Button" too; the style type tells them from
    // push buttons.
    const LONG_PTR type = GetWindowLongPtrW(focus, GWL_STYLE) & BS_TYPEMASK;
    if (type != BS_PUSHBUTTON && type != BS_DEFPUSHBUTTON)
        return false;
    SendMessageW(focus, BM_CLICK, 0, 0);
    // True makes the caller drop the key, so the dialog handling cannot press a default button as
    // well.
    return true;
}

}  // namespace

void InstallWakeHook()
{
    SetMainThread();
    if (!GWakeWindow) {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof(windowClass);
        windowClass.lpfnWndProc = WakeProc;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = L"UpkWake";
        RegisterClassExW(&windowClass);
        GWakeWindow = CreateWindowExW(0, L"UpkWake", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                      GetModuleHandleW(nullptr), nullptr);
        if (!GWakeWindow)
            throw SysError("wake-up window", static_cast<int>(GetLastError()));
    }
    // Captured by value, so workers never read the global that the main thread changes.
    HWND window = GWakeWindow;
    SetWakeMainThread([window] { PostMessageW(window, kWakeMessage, 0, 0); });
}

void RemoveWakeHook()
{
    // The hook goes first, so that no new wake-up is aimed at a destroyed window.
    SetWakeMainThread(nullptr);
    if (GWakeWindow) {
        DestroyWindow(GWakeWindow);
        GWakeWindow = nullptr;
    }
}

void DispatchProgramMessage(MSG& message)
{
    if (ClickFocusedButton(message))
        return;
    // Our windows get the dialog keys; any other (a tool tip) is dispatched plainly.
    HWND root = message.hwnd ? GetAncestor(message.hwnd, GA_ROOT) : nullptr;
    if (root && TFormWindow::FromHandle(root) && IsDialogMessageW(root, &message))
        return;
    TranslateMessage(&message);
    DispatchMessageW(&message);
}

bool DispatchPendingMessages()
{
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT) {
            PostQuitMessage(static_cast<int>(message.wParam));
            return false;
        }
        DispatchProgramMessage(message);
    }
    return true;
}

bool PumpMessagesUntil(const std::function<bool()>& condition, int timeoutMs)
{
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeoutMs);
    for (;;) {
        // On quit the condition has the last word: it may have come true during the dispatch.
        if (!DispatchPendingMessages())
            return condition();
        if (condition())
            return true;
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline)
            return false;
        // Waits for the remaining time only: 380 ms if 120 of 500 have passed. MWMO_INPUTAVAILABLE
        // also returns for input already seen but still queued, which would otherwise be slept on.
        MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(deadline - now), QS_ALLINPUT,
                                    MWMO_INPUTAVAILABLE);
    }
}

int RunProgram(TFormSetup setup)
{
    return RunFormProgram(FormProgFrm, ShowMsgFrm, [&setup] {
        FormProgFrm = new TFormProgFrm(std::move(setup));
        // Made second because it needs the main window's handle.
        ShowMsgFrm = new TShowMsgFrm(FormProgFrm->Handle());
        FormProgFrm->CentreOnWorkArea();
        ShowWindow(FormProgFrm->Handle(), SW_SHOW);
        UpdateWindow(FormProgFrm->Handle());
        MSG message;
        // GetMessageW gives 0 for quit and -1 for an error; both end the loop.
        while (GetMessageW(&message, nullptr, 0, 0) > 0)
            DispatchProgramMessage(message);
    }, ShowException);
}
