#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class TEvent;

// Time-outs of a port (milliseconds): an interval and a total. A read ends at its
// byte count, after more than ReadIntervalMs of silence after the first byte,
// or after ReadTotalConstantMs + ReadTotalMultiplierMs per requested byte.
// A write ends after at most WriteTotalConstantMs + WriteTotalMultiplierMs per byte.
struct TCommTimeouts {
    std::uint32_t ReadIntervalMs = 20;
    std::uint32_t ReadTotalMultiplierMs = 20;
    std::uint32_t ReadTotalConstantMs = 50;
    std::uint32_t WriteTotalMultiplierMs = 20;
    std::uint32_t WriteTotalConstantMs = 20;
};

// How an overlapped operation started.
enum class TIoStart { Completed, Pending, Failed };

// An open serial port (or pseudo-terminal) with the semantics the connector and
// the I/O thread were written against: exclusive open, overlapped read, write
// and line-event wait whose completion sets an event.
//
// Threading contract: open, configuration and Close run in the main thread;
// the Start*/…Result calls and ClearErrors run in a worker (at most one read,
// one write and one line-event wait in flight); completions are performed by
// the device's own helper and set the operation's event. Close may run while
// operations are pending: it cancels them and still sets their events.
class TSerialDevice {
public:
    // POSIX: "ttyUSB0" opens /dev/ttyUSB0; a name with a "/" is a path; exclusive
    // through TIOCEXCL and flock. Windows: "COM7" opens \\.\COM7 (Path() stays
    // "COM7"); a name with a "\" or "/" is a path; exclusive through the share mode
    // (and a named lock for devices that do not enforce it). Raises EError("<path>: <system reason>"), or
    // EError("<path>: not a serial port") for a file that is no terminal or comm device.
    static std::unique_ptr<TSerialDevice> Open(const std::string& name);
    ~TSerialDevice();  // Close()
    TSerialDevice(const TSerialDevice&) = delete;
    TSerialDevice& operator=(const TSerialDevice&) = delete;

    const std::string& Path() const;
    // POSIX: the open device's numbers as the kernel gives them, "major:minor" ("188:0"),
    // to compare with what sysfs says of a tty. Empty on Windows or when closed.
    std::string DeviceNumbers() const;

    // Each configuration step raises EError("<path>: <system reason>") on failure.
    void SetQueueSizes(std::size_t inBytes, std::size_t outBytes);  // where the driver allows
    void SetLineSettings();  // 38400 baud 8N1, raw, no flow control, CLOCAL, RTS inactive
    void SetTimeouts(const TCommTimeouts& timeouts);
    void SetDtr(bool raised);  // no-op on a pseudo-terminal
    void ArmDsrEvents();       // the line-event wait reports DSR changes
    // False when the status cannot be read; a pseudo-terminal reads DSR inactive.
    bool ReadModemStatus(bool& dsr);
    void ClearErrors();

    // Overlapped operations. Start* resets `done`; it is set when the operation
    // completes, fails or is cancelled. Data is copied in (writes) and out
    // (ReadResult), so the caller's buffers need not outlive the operation.
    TIoStart StartRead(std::size_t count, TEvent& done);
    bool ReadResult(std::uint8_t* dest, std::uint32_t& count);  // false: failed or cancelled (count 0)
    TIoStart StartWrite(const std::uint8_t* data, std::size_t count, TEvent& done);
    bool WriteResult(std::uint32_t& count);
    TIoStart StartLineEventWait(TEvent& done);

    void Close();  // cancels what is pending and sets its events; idempotent
    bool IsOpen() const;
    // The line was hung up under the open port (a USB adapter pulled, the far end of a
    // pseudo-terminal closed): every read and write from now on fails. Any thread.
    bool HungUp() const;
    int LastError() const;  // errno (Windows: GetLastError value) of the last failed operation

private:
    struct TImpl;
    explicit TSerialDevice(std::unique_ptr<TImpl> impl);
    std::unique_ptr<TImpl> FImpl;
};

// The port handle the connector owns and the I/O thread borrows; nullptr while closed.
using TPortHandle = TSerialDevice*;
