#include "sim/SimPort.h"

#include "platform/Error.h"
#include "platform/CommState_win.h"
#include "platform/Event.h"
#include "platform/WideText.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <vector>

// One overlapped read is always in flight, so bytes leave the driver's queue as
// they arrive; a read ends a millisecond after the last byte of a burst, and a
// wait on its event is the simulator's wait for input. Writes go out one at a
// time: the simulator paces them itself, so the next waits for the one before.

namespace {

constexpr DWORD kReadSize = 4096;

std::string DevicePath(const std::string& name)
{
    return name.find_first_of("\\/") == std::string::npos ? "\\\\.\\" + name : name;
}

// The milliseconds until `deadline`, rounded up so a wait never ends before it.
int WaitMs(TSimTime deadline)
{
    if (deadline == TSimTime::max())
        return kInfinite;
    const auto left = deadline - TSimClock::now();
    if (left <= TSimClock::duration::zero())
        return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<long long>(ms, INT_MAX - 1));
}

}  // namespace

struct TSimPort::TImpl {
    HANDLE Handle = INVALID_HANDLE_VALUE;
    DWORD LostError = 0;  // the line failed: every later Read and Write says so

    TEvent ReadDone;
    OVERLAPPED ReadOverlapped{};
    std::uint8_t ReadBuffer[kReadSize]{};
    bool ReadPending = false;  // issued; result not yet collected
    std::vector<std::uint8_t> In;  // arrived, not yet handed out
    std::size_t InAt = 0;

    TEvent WriteDone;
    OVERLAPPED WriteOverlapped{};
    std::vector<std::uint8_t> Out;
    bool WritePending = false;

    ~TImpl()
    {
        if (Handle == INVALID_HANDLE_VALUE)
            return;
        // The system writes into our buffers until a cancelled operation has ended.
        CancelIoEx(Handle, nullptr);
        DWORD ignored = 0;
        if (ReadPending)
            GetOverlappedResult(Handle, &ReadOverlapped, &ignored, TRUE);
        if (WritePending)
            GetOverlappedResult(Handle, &WriteOverlapped, &ignored, TRUE);
        CloseHandle(Handle);
    }

    void StartRead()
    {
        if (ReadPending || LostError)
            return;
        ReadDone.Reset();
        ReadOverlapped = OVERLAPPED{};
        ReadOverlapped.hEvent = ReadDone.Handle();
        if (ReadFile(Handle, ReadBuffer, kReadSize, nullptr, &ReadOverlapped) || GetLastError() == ERROR_IO_PENDING) {
            ReadPending = true;  // also when done at once: collected like one that was pending
            return;
        }
        LostError = GetLastError();
    }

    // Takes a finished read's bytes into In; StartRead issues the next.
    void CollectRead(bool wait)
    {
        if (!ReadPending || (!wait && !ReadDone.IsSet()))
            return;
        DWORD count = 0;
        if (!GetOverlappedResult(Handle, &ReadOverlapped, &count, wait ? TRUE : FALSE)) {
            const DWORD error = GetLastError();
            if (error == ERROR_IO_INCOMPLETE)
                return;
            // Wine reports a read its time-out ended as ERROR_TIMEOUT; what it got still counts.
            if (error != ERROR_TIMEOUT && error != ERROR_OPERATION_ABORTED)
                LostError = error;
        }
        ReadPending = false;
        if (InAt == In.size()) {
            In.clear();
            InAt = 0;
        }
        In.insert(In.end(), ReadBuffer, ReadBuffer + std::min(count, kReadSize));
    }

    // False while the write is still going on.
    bool CollectWrite(bool wait)
    {
        if (!WritePending)
            return true;
        DWORD count = 0;
        if (!GetOverlappedResult(Handle, &WriteOverlapped, &count, wait ? TRUE : FALSE)) {
            const DWORD error = GetLastError();
            if (error == ERROR_IO_INCOMPLETE)
                return false;
            if (!LostError)
                LostError = error;
        }
        WritePending = false;
        return true;
    }
};

TSimPort::TSimPort() : FImpl(std::make_unique<TImpl>()) {}

TSimPort::~TSimPort() = default;

bool TSimPort::CanCreatePty()
{
    return false;
}

std::unique_ptr<TSimPort> TSimPort::CreatePty(const std::string&)
{
    throw EError("pseudo-terminals exist only on POSIX systems; attach a serial port instead");
}

std::unique_ptr<TSimPort> TSimPort::Attach(const std::string& path)
{
    std::unique_ptr<TSimPort> port(new TSimPort);
    TImpl& impl = *port->FImpl;
    // Messages name the port as the operator gave it ("COM8").
    port->FPath = path;
    impl.Handle = CreateFileW(Widen(DevicePath(path)).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
    if (impl.Handle == INVALID_HANDLE_VALUE)
        throw SysError(path, static_cast<int>(GetLastError()));
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (GetFileType(impl.Handle) != FILE_TYPE_CHAR || !GetCommState(impl.Handle, &dcb))
        throw EError(path + ": not a serial port");
    // 38400 8N1, no flow control; DTR and RTS raised as an instrument's port has them.
    SetInstrumentLine(dcb, RTS_CONTROL_ENABLE);
    // A read waits as long as it takes for its first byte and ends 1 ms after the last.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = 1;
    if (!SetCommState(impl.Handle, &dcb) || !SetCommTimeouts(impl.Handle, &timeouts) ||
        !PurgeComm(impl.Handle, PURGE_RXCLEAR | PURGE_TXCLEAR))
        throw SysError(path, static_cast<int>(GetLastError()));
    impl.StartRead();
    return port;
}

bool TSimPort::HasSessions() const
{
    return false;
}

void TSimPort::HandleWatch() {}

TSimPort::TReady TSimPort::Wait(TEvent& stop, TSimTime deadline, bool wantWrite, bool wantRead)
{
    TImpl& impl = *FImpl;
    impl.StartRead();
    TReady ready;
    ready.Input = (wantRead && impl.InAt < impl.In.size()) || impl.LostError != 0;
    ready.Output = wantWrite && !impl.WritePending;
    TEvent* events[3] = {&stop};
    std::size_t count = 1;
    if (wantRead && impl.ReadPending)
        events[count++] = &impl.ReadDone;
    if (wantWrite && impl.WritePending)
        events[count++] = &impl.WriteDone;
    const int timeoutMs = ready.Input || ready.Output ? 0 : WaitMs(deadline);
    if (WaitForEvents(events, count, timeoutMs) == kWaitFailed)
        throw SysError(FPath, static_cast<int>(GetLastError()));
    ready.Stop = stop.IsSet();
    if (wantRead && impl.ReadPending && impl.ReadDone.IsSet())
        ready.Input = true;
    if (wantWrite && impl.WritePending && impl.WriteDone.IsSet())
        ready.Output = true;
    return ready;
}

std::size_t TSimPort::Read(std::uint8_t* dest, std::size_t size)
{
    TImpl& impl = *FImpl;
    impl.CollectRead(false);
    impl.StartRead();
    // What came before a failure is handed out first.
    if (impl.InAt < impl.In.size()) {
        const std::size_t count = std::min(size, impl.In.size() - impl.InAt);
        std::memcpy(dest, impl.In.data() + impl.InAt, count);
        impl.InAt += count;
        return count;
    }
    if (impl.LostError)
        throw SysError(FPath, static_cast<int>(impl.LostError));
    return 0;
}

std::size_t TSimPort::Write(const std::uint8_t* data, std::size_t count)
{
    TImpl& impl = *FImpl;
    const bool free = impl.CollectWrite(false);
    if (impl.LostError)
        throw SysError(FPath, static_cast<int>(impl.LostError));
    if (!free || count == 0)
        return 0;
    const DWORD size = static_cast<DWORD>(std::min<std::size_t>(count, MAXDWORD));
    impl.Out.assign(data, data + size);
    impl.WriteDone.Reset();
    impl.WriteOverlapped = OVERLAPPED{};
    impl.WriteOverlapped.hEvent = impl.WriteDone.Handle();
    if (!WriteFile(impl.Handle, impl.Out.data(), size, nullptr, &impl.WriteOverlapped) &&
        GetLastError() != ERROR_IO_PENDING) {
        impl.LostError = GetLastError();
        throw SysError(FPath, static_cast<int>(impl.LostError));
    }
    impl.WritePending = true;
    return size;
}

void TSimPort::DropQueued()
{
    TImpl& impl = *FImpl;
    // The read in flight may already hold some of what is to be dropped.
    if (impl.ReadPending) {
        CancelIoEx(impl.Handle, &impl.ReadOverlapped);
        impl.CollectRead(true);
    }
    PurgeComm(impl.Handle, PURGE_RXCLEAR | PURGE_TXCLEAR);
    impl.In.clear();
    impl.InAt = 0;
    impl.StartRead();
}

void TSimPort::DrainOutput(TEvent& stop)
{
    TImpl& impl = *FImpl;
    if (!impl.WritePending)
        return;
    TEvent* events[2] = {&impl.WriteDone, &stop};
    if (WaitForEvents(events, 2, kInfinite) == 0)
        impl.CollectWrite(false);
}
