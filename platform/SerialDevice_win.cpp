#include "platform/SerialDevice.h"

#include "platform/Error.h"
#include "platform/CommState_win.h"
#include "platform/Event.h"
#include "platform/WideText.h"

#include <windows.h>

#include <cstring>
#include <mutex>
#include <vector>

// Each operation is the system's own overlapped call whose OVERLAPPED names the
// caller's event, so the system sets it on completion, failure and cancellation.
// The device keeps each operation's buffer and OVERLAPPED until the operation
// has ended and its result has been collected, or until Close has waited for it;
// one the system does not end within Close's wait keeps the device's memory for good.

namespace {

// How long Close waits for the system to end what it cancelled. Past it the
// operation is given up for lost rather than holding up the caller for ever.
constexpr DWORD kCancelWaitMs = 500;

// A port without modem lines (wine's COM port on a pseudo-terminal; virtual
// ports whose driver has no such lines) fails the modem calls for this reason.
bool NoModemLines(DWORD error)
{
    return error == ERROR_SUCCESS || error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION;
}

// The line is gone under the open handle: a USB adapter pulled, the far end of
// a pseudo-terminal closed.
bool LineGone(DWORD error)
{
    switch (error) {
    case ERROR_ACCESS_DENIED:
    case ERROR_BAD_COMMAND:
    case ERROR_BROKEN_PIPE:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEVICE_REMOVED:
    case ERROR_GEN_FAILURE:
    case ERROR_NOT_READY:
    case ERROR_HANDLE_EOF:
        return true;
    default:
        return false;
    }
}

std::string DevicePath(const std::string& name)
{
    return name.find_first_of("\\/") == std::string::npos ? "\\\\.\\" + name : name;
}

// The name of the kernel object that marks a port as open: the path without its
// separators (which such names may not hold), in upper case as the system's device names compare.
std::wstring LockName(const std::string& path)
{
    std::wstring name = L"Global\\upk-port-";
    for (const wchar_t c : Widen(path))
        name += c == L'\\' || c == L'/' ? L'!' : static_cast<wchar_t>(towupper(c));
    return name;
}

}  // namespace

struct TSerialDevice::TImpl {
    struct TOp {
        OVERLAPPED Overlapped{};
        std::vector<std::uint8_t> Data;
        bool Pending = false;  // issued; result not yet collected
        bool Ok = false;
        DWORD Count = 0;
    };

    std::string Path;
    HANDLE Handle = INVALID_HANDLE_VALUE;
    HANDLE Lock = nullptr;

    mutable std::mutex Mutex;
    bool Open = true;
    bool HungUp = false;
    DWORD Error = 0;

    TOp Read;
    TOp Write;

    OVERLAPPED LineOverlapped{};
    DWORD LineMask = 0;
    bool LinePending = false;
    // The system cannot watch the lines of this port: the wait stays pending until Close.
    bool LineIdle = false;
    TEvent* LineDone = nullptr;
    // Close gave up on an operation the system did not end: it may still write into
    // this object, which must then never be freed.
    bool Abandoned = false;

    ~TImpl()
    {
        if (Handle != INVALID_HANDLE_VALUE)
            CloseHandle(Handle);
        if (Lock)
            CloseHandle(Lock);
    }

    EError Fail(DWORD error)
    {
        Error = error;
        return SysError(Path, static_cast<int>(error));
    }

    void NoteFailure(DWORD error)
    {
        Error = error;
        if (LineGone(error))
            HungUp = true;
    }

    // Collects the result of an operation that was issued; false while it is still in flight.
    bool Collect(TOp& op, bool wait)
    {
        if (!op.Pending)
            return true;
        DWORD count = 0;
        if (GetOverlappedResult(Handle, &op.Overlapped, &count, wait ? TRUE : FALSE)) {
            op.Ok = true;
        } else {
            const DWORD error = GetLastError();
            if (error == ERROR_IO_INCOMPLETE) {
                Error = error;
                return false;
            }
            // Wine ends an operation at its total time-out with ERROR_TIMEOUT where
            // Windows reports success; the bytes moved until then count either way.
            op.Ok = error == ERROR_TIMEOUT;
            if (!op.Ok) {
                count = 0;
                if (Open)
                    NoteFailure(error);
                else
                    Error = error;
            }
        }
        op.Count = count;
        op.Pending = false;
        return true;
    }

    // Close's wait for an operation it has cancelled, up to `deadline` (a tick count).
    // False when the system has not ended it by then: it is given up for lost, and
    // its event is set here so that whoever waits for it goes on.
    bool Settle(OVERLAPPED& overlapped, ULONGLONG deadline)
    {
        const ULONGLONG now = GetTickCount64();
        const DWORD left = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
        if (WaitForSingleObject(overlapped.hEvent, left) == WAIT_OBJECT_0 && HasOverlappedIoCompleted(&overlapped))
            return true;
        Abandoned = true;
        SetEvent(overlapped.hEvent);
        return false;
    }

    void Settle(TOp& op, ULONGLONG deadline)
    {
        if (!op.Pending)
            return;
        if (Settle(op.Overlapped, deadline) && Collect(op, false))
            return;
        Abandoned = true;
        op.Pending = false;
        op.Ok = false;
        op.Count = 0;
    }

    TIoStart Start(TOp& op, const std::uint8_t* data, std::size_t count, TEvent& done)
    {
        std::lock_guard guard(Mutex);
        if (!Open) {
            Error = ERROR_INVALID_HANDLE;
            return TIoStart::Failed;
        }
        if (op.Pending && !Collect(op, false)) {
            Error = ERROR_BUSY;
            return TIoStart::Failed;
        }
        if (count > MAXDWORD) {
            Error = ERROR_INVALID_PARAMETER;
            return TIoStart::Failed;
        }
        done.Reset();
        if (data)
            op.Data.assign(data, data + count);
        else
            op.Data.assign(count, 0);
        op.Overlapped = OVERLAPPED{};
        op.Overlapped.hEvent = done.Handle();
        op.Ok = false;
        op.Count = 0;
        const DWORD size = static_cast<DWORD>(count);
        const BOOL started = data ? WriteFile(Handle, op.Data.data(), size, nullptr, &op.Overlapped)
                                  : ReadFile(Handle, op.Data.data(), size, nullptr, &op.Overlapped);
        if (started) {
            op.Pending = true;  // its result is collected like that of one that went pending
            return TIoStart::Completed;
        }
        const DWORD error = GetLastError();
        if (error == ERROR_IO_PENDING) {
            op.Pending = true;
            return TIoStart::Pending;
        }
        NoteFailure(error);
        return TIoStart::Failed;
    }
};

std::unique_ptr<TSerialDevice> TSerialDevice::Open(const std::string& name)
{
    auto impl = std::make_unique<TImpl>();
    // Messages name the port as the operator knows it ("COM7"), not by its device path.
    impl->Path = name;
    const std::string device = DevicePath(name);
    impl->Handle = CreateFileW(Widen(device).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr);
    if (impl->Handle == INVALID_HANDLE_VALUE)
        throw impl->Fail(GetLastError());
    // A disk file or NUL opens fine; the text of the failing comm call would not tell the operator why.
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (GetFileType(impl->Handle) != FILE_TYPE_CHAR || !GetCommState(impl->Handle, &dcb))
        throw EError(impl->Path + ": not a serial port");
    // The device refuses a second open itself; this holds the same between
    // programs on a system whose devices do not (wine's pseudo-terminal ports).
    impl->Lock = CreateMutexW(nullptr, FALSE, LockName(device).c_str());
    if (!impl->Lock)
        throw impl->Fail(GetLastError());
    if (GetLastError() == ERROR_ALREADY_EXISTS)
        throw impl->Fail(ERROR_ACCESS_DENIED);
    return std::unique_ptr<TSerialDevice>(new TSerialDevice(std::move(impl)));
}

TSerialDevice::TSerialDevice(std::unique_ptr<TImpl> impl) : FImpl(std::move(impl)) {}

TSerialDevice::~TSerialDevice()
{
    Close();
    // The system may still complete what Close gave up on, into this memory.
    if (FImpl->Abandoned)
        static_cast<void>(FImpl.release());
}

const std::string& TSerialDevice::Path() const
{
    return FImpl->Path;
}

// A COM port has no device numbers to compare with anything.
std::string TSerialDevice::DeviceNumbers() const
{
    return {};
}

void TSerialDevice::SetQueueSizes(std::size_t inBytes, std::size_t outBytes)
{
    std::lock_guard guard(FImpl->Mutex);
    if (!FImpl->Open)
        throw FImpl->Fail(ERROR_INVALID_HANDLE);
    if (!SetupComm(FImpl->Handle, static_cast<DWORD>(inBytes), static_cast<DWORD>(outBytes)))
        throw FImpl->Fail(GetLastError());
}

void TSerialDevice::SetLineSettings()
{
    std::lock_guard guard(FImpl->Mutex);
    if (!FImpl->Open)
        throw FImpl->Fail(ERROR_INVALID_HANDLE);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(FImpl->Handle, &dcb))
        throw FImpl->Fail(GetLastError());
    SetInstrumentLine(dcb, RTS_CONTROL_DISABLE);
    if (!SetCommState(FImpl->Handle, &dcb))
        throw FImpl->Fail(GetLastError());
}

void TSerialDevice::SetTimeouts(const TCommTimeouts& timeouts)
{
    std::lock_guard guard(FImpl->Mutex);
    if (!FImpl->Open)
        throw FImpl->Fail(ERROR_INVALID_HANDLE);
    COMMTIMEOUTS system{};
    system.ReadIntervalTimeout = timeouts.ReadIntervalMs;
    system.ReadTotalTimeoutMultiplier = timeouts.ReadTotalMultiplierMs;
    system.ReadTotalTimeoutConstant = timeouts.ReadTotalConstantMs;
    system.WriteTotalTimeoutMultiplier = timeouts.WriteTotalMultiplierMs;
    system.WriteTotalTimeoutConstant = timeouts.WriteTotalConstantMs;
    if (!SetCommTimeouts(FImpl->Handle, &system))
        throw FImpl->Fail(GetLastError());
}

void TSerialDevice::SetDtr(bool raised)
{
    std::lock_guard guard(FImpl->Mutex);
    if (!FImpl->Open)
        throw FImpl->Fail(ERROR_INVALID_HANDLE);
    SetLastError(ERROR_SUCCESS);
    if (EscapeCommFunction(FImpl->Handle, raised ? SETDTR : CLRDTR))
        return;
    const DWORD error = GetLastError();
    if (!NoModemLines(error))
        throw FImpl->Fail(error);
}

void TSerialDevice::ArmDsrEvents()
{
    std::lock_guard guard(FImpl->Mutex);
    if (!FImpl->Open)
        throw FImpl->Fail(ERROR_INVALID_HANDLE);
    if (!SetCommMask(FImpl->Handle, EV_DSR))
        throw FImpl->Fail(GetLastError());
}

bool TSerialDevice::ReadModemStatus(bool& dsr)
{
    std::lock_guard guard(FImpl->Mutex);
    dsr = false;
    if (!FImpl->Open) {
        FImpl->Error = ERROR_INVALID_HANDLE;
        return false;
    }
    DWORD status = 0;
    SetLastError(ERROR_SUCCESS);
    if (GetCommModemStatus(FImpl->Handle, &status)) {
        dsr = (status & MS_DSR_ON) != 0;
        return true;
    }
    const DWORD error = GetLastError();
    if (NoModemLines(error))
        return true;
    FImpl->Error = error;
    return false;
}

void TSerialDevice::ClearErrors()
{
    std::lock_guard guard(FImpl->Mutex);
    if (FImpl->Open) {
        DWORD errors = 0;
        ClearCommError(FImpl->Handle, &errors, nullptr);
    }
}

TIoStart TSerialDevice::StartRead(std::size_t count, TEvent& done)
{
    return FImpl->Start(FImpl->Read, nullptr, count, done);
}

bool TSerialDevice::ReadResult(std::uint8_t* dest, std::uint32_t& count)
{
    std::lock_guard guard(FImpl->Mutex);
    TImpl::TOp& op = FImpl->Read;
    count = 0;
    if (!FImpl->Collect(op, false) || !op.Ok)
        return false;
    if (op.Count > 0)
        std::memcpy(dest, op.Data.data(), op.Count);
    count = op.Count;
    return true;
}

TIoStart TSerialDevice::StartWrite(const std::uint8_t* data, std::size_t count, TEvent& done)
{
    static const std::uint8_t kNothing = 0;
    return FImpl->Start(FImpl->Write, count ? data : &kNothing, count, done);
}

bool TSerialDevice::WriteResult(std::uint32_t& count)
{
    std::lock_guard guard(FImpl->Mutex);
    TImpl::TOp& op = FImpl->Write;
    count = 0;
    if (!FImpl->Collect(op, false) || !op.Ok)
        return false;
    count = op.Count;
    return true;
}

TIoStart TSerialDevice::StartLineEventWait(TEvent& done)
{
    std::lock_guard guard(FImpl->Mutex);
    if (!FImpl->Open) {
        FImpl->Error = ERROR_INVALID_HANDLE;
        return TIoStart::Failed;
    }
    if (FImpl->LineIdle || (FImpl->LinePending && !HasOverlappedIoCompleted(&FImpl->LineOverlapped))) {
        FImpl->Error = ERROR_BUSY;
        return TIoStart::Failed;
    }
    done.Reset();
    FImpl->LineOverlapped = OVERLAPPED{};
    FImpl->LineOverlapped.hEvent = done.Handle();
    FImpl->LineMask = 0;
    FImpl->LinePending = false;
    if (WaitCommEvent(FImpl->Handle, &FImpl->LineMask, &FImpl->LineOverlapped))
        return TIoStart::Completed;
    const DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) {
        FImpl->LinePending = true;
        return TIoStart::Pending;
    }
    // Without modem lines nothing can complete the wait: it stays pending until
    // Close, rather than failing at once and being issued again without end.
    if (NoModemLines(error)) {
        FImpl->LineIdle = true;
        FImpl->LineDone = &done;
        return TIoStart::Pending;
    }
    FImpl->NoteFailure(error);
    return TIoStart::Failed;
}

void TSerialDevice::Close()
{
    std::lock_guard guard(FImpl->Mutex);
    if (!FImpl->Open)
        return;
    FImpl->Open = false;
    // A new event mask ends a pending line-event wait, as the system documents; wine
    // ends its wait on a port with modem lines this way only, not on CancelIoEx.
    // Cancelled reads and writes complete with ERROR_OPERATION_ABORTED, which sets
    // their events; the wait keeps their buffers alive until the system is done with them.
    SetCommMask(FImpl->Handle, 0);
    CancelIoEx(FImpl->Handle, nullptr);
    const ULONGLONG deadline = GetTickCount64() + kCancelWaitMs;
    FImpl->Settle(FImpl->Read, deadline);
    FImpl->Settle(FImpl->Write, deadline);
    if (FImpl->LinePending) {
        FImpl->Settle(FImpl->LineOverlapped, deadline);
        FImpl->LinePending = false;
    }
    if (FImpl->LineIdle) {
        FImpl->LineIdle = false;
        FImpl->LineDone->Set();
        FImpl->LineDone = nullptr;
    }
    CloseHandle(FImpl->Handle);
    FImpl->Handle = INVALID_HANDLE_VALUE;
    CloseHandle(FImpl->Lock);
    FImpl->Lock = nullptr;
}

bool TSerialDevice::IsOpen() const
{
    std::lock_guard guard(FImpl->Mutex);
    return FImpl->Open;
}

bool TSerialDevice::HungUp() const
{
    std::lock_guard guard(FImpl->Mutex);
    return FImpl->HungUp;
}

int TSerialDevice::LastError() const
{
    std::lock_guard guard(FImpl->Mutex);
    return static_cast<int>(FImpl->Error);
}
