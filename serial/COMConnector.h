#pragma once

#include "platform/Error.h"
#include "platform/Event.h"
#include "platform/SerialDevice.h"
#include "platform/Thread.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>

// The port as the connector drives it: a serial device whose modem-line side
// can be replaced (a test scripts DSR and failed status reads through it). The
// device itself is what the I/O thread borrows.
// Threading contract: StartLineEventWait runs in the connector thread, the rest
// in the main thread, as for the device.
class TComDevice {
public:
    explicit TComDevice(std::unique_ptr<TSerialDevice> device) : FDevice(std::move(device)) {}
    virtual ~TComDevice() = default;
    TComDevice(const TComDevice&) = delete;
    TComDevice& operator=(const TComDevice&) = delete;

    TSerialDevice& Device() const { return *FDevice; }
    virtual bool ReadModemStatus(bool& dsr) { return FDevice->ReadModemStatus(dsr); }
    virtual TIoStart StartLineEventWait(TEvent& done) { return FDevice->StartLineEventWait(done); }
    virtual void Close() { FDevice->Close(); }

private:
    std::unique_ptr<TSerialDevice> FDevice;
};

// The worker that owns the serial port: opens the wanted port by name,
// configures it, watches DSR, retries a failed open every 100 ms and closes
// the port when another name (or none) is wanted.
//
// Threading contract: the owner (main thread) calls SetPortName, Stop and the
// accessors and assigns the callbacks; the loop runs in this thread and hands
// every step that touches the port (open, close, DSR check) to the main
// thread through Synchronize, so all callbacks run in the main thread.
// The owner ends it with Stop and WaitFor (which runs the final close step);
// destroyed without that, it closes the port quietly: no DTR change, no callbacks.
// The port it hands out stays a valid object, closed, until the next close.
class TComConnector : public TThread {
public:
    using TNotify = std::function<void(TComConnector* sender)>;
    // Opens the named port; raises EError as TSerialDevice::Open does.
    using TOpenDevice = std::function<std::unique_ptr<TComDevice>(const std::string& name)>;

    // Without openDevice, names are opened as serial devices.
    explicit TComConnector(bool createSuspended, TOpenDevice openDevice = {});
    ~TComConnector() override;

    void SetPortName(const std::string& name);  // main thread; a different name makes the loop reopen
    // The time-outs every later open gives the port; main thread. The defaults are the port's usual ones.
    void SetTimeouts(const TCommTimeouts& timeouts) { FTimeouts = timeouts; }
    void Stop();                                // Terminate, raise ccStop, resume if suspended

    TPortHandle Port() const { return FPort; }          // the open port, nullptr while closed
    const std::string& PortName() const { return FPortName; }
    bool Dsr() const { return FDsr; }
    // The last failed open ("/dev/ttyUSB0: Permission denied", its category and the
    // system's code); an empty message after a successful open.
    const EError& LastError() const { return FLastError; }

    TNotify OnOpen;
    TNotify OnError;
    TNotify OnClose;
    TNotify OnDsrOn;
    TNotify OnDsrOff;

    // Event indices, in priority order.
    enum { ccStop = 0, ccPortName = 1, ccLineEvent = 2, ccWatchNext = 3, ccEventCount = 4 };

protected:
    void Execute() override;

private:
    void OpenPort();
    void ClosePort();
    void CheckDsr();

    void WatchLine();
    void RetireDevice();

    TEvent FEvents[ccEventCount];
    TOpenDevice FOpenDevice;
    std::unique_ptr<TComDevice> FDevice;
    // The port closed last, kept (closed) until the next close: an I/O thread
    // that borrowed it may still be on its way out and must find a closed port,
    // not freed memory.
    std::unique_ptr<TComDevice> FRetiredDevice;
    // Set by the destructor: the stop it raises to wake the loop leaves the
    // port to the destructor, without steps or callbacks.
    std::atomic<bool> FDestroying{false};
    TPortHandle FPort = nullptr;
    std::string FPortName;
    bool FDsr = false;
    EError FLastError{{}};
    TCommTimeouts FTimeouts;
};
