#include "platform/Subprocess.h"

#include "platform/Error.h"
#include "platform/InterruptEvent.h"
#include "platform/WideText.h"

#include <windows.h>

#include <cstdio>

// The child's process handle is kept until destruction, so its id cannot be
// reused while Interrupt may still address its process group.
struct TSubprocess::TImpl {
    HANDLE Process = nullptr;
    DWORD ProcessId = 0;
    HANDLE Interrupt = nullptr;  // the child's interrupt event, made before it runs
    HANDLE Out = nullptr;  // read end of the child's standard output
};

namespace {

// Closes a handle however the start ends.
class THandle {
public:
    THandle() = default;
    ~THandle() { Reset(); }
    THandle(const THandle&) = delete;
    THandle& operator=(const THandle&) = delete;
    HANDLE* Out() { return &FHandle; }
    HANDLE Get() const { return FHandle; }
    HANDLE Release()
    {
        const HANDLE handle = FHandle;
        FHandle = nullptr;
        return handle;
    }
    void Reset(HANDLE handle = nullptr)
    {
        if (FHandle && FHandle != INVALID_HANDLE_VALUE)
            CloseHandle(FHandle);
        FHandle = handle;
    }

private:
    HANDLE FHandle = nullptr;
};

// One argument as the C runtime's command-line parser reads it back: quoted when it
// holds a blank or a quote, or is empty; a quote and the backslashes right before
// a quote (or before the closing one) escaped.
std::wstring QuoteArgument(const std::wstring& argument)
{
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos)
        return argument;
    std::wstring quoted = L"\"";
    for (auto it = argument.begin();; ++it) {
        std::size_t backslashes = 0;
        while (it != argument.end() && *it == L'\\') {
            ++it;
            ++backslashes;
        }
        if (it == argument.end()) {
            quoted.append(backslashes * 2, L'\\');
            break;
        }
        if (*it == L'"')
            quoted.append(backslashes * 2 + 1, L'\\');
        else
            quoted.append(backslashes, L'\\');
        quoted.push_back(*it);
    }
    quoted.push_back(L'"');
    return quoted;
}

EError StartError(const std::string& program, DWORD error)
{
    return SysError(program, static_cast<int>(error));
}

// A copy of one of this process's handles that the child inherits; none when it has no such stream.
bool InheritableCopy(HANDLE source, THandle& copy)
{
    if (!source || source == INVALID_HANDLE_VALUE)
        return true;
    return DuplicateHandle(GetCurrentProcess(), source, GetCurrentProcess(), copy.Out(), 0, TRUE,
                           DUPLICATE_SAME_ACCESS) != 0;
}

// The job every child is put in, made once. Only this process holds a handle to it (the
// handle is not inherited), so however this process ends, the system closes the handle
// and ends the children with it. Nothing when the system would not make one.
HANDLE ChildrenJob(DWORD& error)
{
    static DWORD made = ERROR_SUCCESS;
    static const HANDLE job = []() -> HANDLE {
        HANDLE handle = CreateJobObjectW(nullptr, nullptr);
        if (!handle) {
            made = GetLastError();
            return nullptr;
        }
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!SetInformationJobObject(handle, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
            made = GetLastError();
            CloseHandle(handle);
            return nullptr;
        }
        return handle;
    }();
    error = made;
    return job;
}

}  // namespace

TSubprocess::TSubprocess(const std::string& program, const std::vector<std::string>& arguments)
    : FImpl(std::make_unique<TImpl>())
{
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    THandle readEnd;
    THandle writeEnd;
    if (!CreatePipe(readEnd.Out(), writeEnd.Out(), &inherit, 0) ||
        !SetHandleInformation(readEnd.Get(), HANDLE_FLAG_INHERIT, 0))
        throw StartError(program, GetLastError());
    THandle nul;
    nul.Reset(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                          nullptr));
    if (nul.Get() == INVALID_HANDLE_VALUE)
        throw StartError(program, GetLastError());
    THandle error;
    if (!InheritableCopy(GetStdHandle(STD_ERROR_HANDLE), error))
        throw StartError(program, GetLastError());

    DWORD jobError = ERROR_SUCCESS;
    const HANDLE job = ChildrenJob(jobError);
    if (!job)
        throw StartError(program, jobError);

    std::wstring commandLine = L"\"" + Widen(program) + L"\"";
    for (const std::string& argument : arguments)
        commandLine += L" " + QuoteArgument(Widen(argument));

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nul.Get();
    startup.hStdOutput = writeEnd.Get();
    startup.hStdError = error.Get();
    PROCESS_INFORMATION info{};
    // Its own process group: a Ctrl-C at the console reaches it only through Interrupt.
    // Suspended until its interrupt event exists, so an early Interrupt is not lost.
    if (!CreateProcessW(Widen(program).c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                        CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED, nullptr, nullptr,
                        &startup, &info))
        throw StartError(program, GetLastError());
    // In the job before it runs a single instruction: a child left out would outlive this process.
    if (!AssignProcessToJobObject(job, info.hProcess)) {
        const DWORD assignError = GetLastError();
        TerminateProcess(info.hProcess, 1);
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
        throw StartError(program, assignError);
    }
    FImpl->Process = info.hProcess;
    FImpl->ProcessId = info.dwProcessId;
    FImpl->Interrupt = CreateEventW(nullptr, FALSE, FALSE, InterruptEventName(info.dwProcessId).c_str());
    ResumeThread(info.hThread);
    CloseHandle(info.hThread);
    FImpl->Out = readEnd.Release();
}

TSubprocess::~TSubprocess()
{
    if (FImpl->Out)
        CloseHandle(FImpl->Out);
    Wait();
    if (FImpl->Interrupt)
        CloseHandle(FImpl->Interrupt);
    if (FImpl->Process)
        CloseHandle(FImpl->Process);
}

bool TSubprocess::ReadSome(std::string& into)
{
    char chunk[4096];
    DWORD n = 0;
    // The pipe's end (ERROR_BROKEN_PIPE) comes once the child and every copy of
    // its write end are gone; a read that succeeds with nothing was a write of nothing.
    if (!ReadFile(FImpl->Out, chunk, sizeof chunk, &n, nullptr))
        return false;
    into.append(chunk, n);
    return true;
}

// Ctrl-Break for a child on this process's console; the event for one that has
// none (each reaches the same handler, which only sets flags).
void TSubprocess::Interrupt()
{
    if (!FImpl->Process || WaitForSingleObject(FImpl->Process, 0) != WAIT_TIMEOUT)
        return;
    GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, FImpl->ProcessId);
    if (FImpl->Interrupt)
        SetEvent(FImpl->Interrupt);
}

int TSubprocess::Wait()
{
    if (!FImpl->Process)
        return -1;
    WaitForSingleObject(FImpl->Process, INFINITE);
    DWORD code = 0;
    if (!GetExitCodeProcess(FImpl->Process, &code))
        return -1;
    return static_cast<int>(code);
}

unsigned long TSubprocess::ProcessId() const
{
    return FImpl->ProcessId;
}

std::string TSubprocess::EndText()
{
    Wait();
    DWORD code = 0;
    if (!FImpl->Process || !GetExitCodeProcess(FImpl->Process, &code))
        return "exit status unknown";
    // A status of the system (an access violation, 0xC0000005) reads best in hexadecimal.
    if (code >= 0xC0000000UL) {
        char text[32];
        std::snprintf(text, sizeof text, "exit code 0x%08lX", static_cast<unsigned long>(code));
        return text;
    }
    return "exit code " + std::to_string(code);
}
