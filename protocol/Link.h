#pragma once

#include "platform/Error.h"
#include "platform/Types.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

// The serial link as the updater core sees it: the I/O thread of one open port
// and the port connector. The real pair wraps TIOUnit and TComConnector
// (SerialLink.h); tests put recording fakes in their place.

// One I/O thread on the open port. Destroying it marks it terminated, resumes
// it if needed and waits for its end, running the steps it hands to the main thread.
class TLinkIO {
public:
    virtual ~TLinkIO() = default;

    // Receive callback, run in the main thread with the receive buffer; the
    // callee erases from the front what it has dealt with.
    std::function<void(TBytes& buffer)> OnReceive;
    // Run once in the main thread when the port's line hangs up under the
    // thread, with "<port>: the line was hung up"; nothing is read after it.
    std::function<void(const std::string& message)> OnHangUp;

    virtual void Send(const TBytes& data) = 0;
    // Bytes handed to Send that the port has not yet reported written: what
    // still waits to go out. Main thread, inside OnReceive, like Send.
    virtual std::size_t PendingBytes() const = 0;
    virtual void RequestStop() = 0;
    virtual void Terminate() = 0;
    virtual void Resume() = 0;
    virtual bool Suspended() const = 0;
    // Waits up to timeoutMs for the stopped event, or for the thread's end,
    // whichever comes first; true when one of them came. Meanwhile runs the
    // steps the workers hand to the main thread, so a thread blocked in a
    // delivery can still get to its end.
    virtual bool WaitStopped(int timeoutMs) = 0;
};

// The port connector. Callbacks run in the main thread and are skipped when empty.
class TLinkPort {
public:
    virtual ~TLinkPort() = default;

    std::function<void()> OnOpen;
    std::function<void()> OnError;
    std::function<void()> OnClose;

    virtual void SetPortName(const std::string& name) = 0;
    // Low latency: each later I/O thread reads exactly the bytes that complete the
    // status frame under way, so a request is handed on at its last byte, and each
    // later open gives the port a read interval of a few byte times instead of the
    // usual 20 ms for whatever does not make a whole frame (noise, a split frame).
    virtual void SetLowLatency(bool /*on*/) {}
    virtual const std::string& PortName() const = 0;
    virtual bool PortOpen() const = 0;
    // Why the last open attempt failed ("/dev/ttyUSB0: Permission denied", with its
    // category and the system's code); an empty message when none did.
    virtual EError LastOpenError() const = 0;
    virtual void Resume() = 0;
    virtual bool Suspended() const = 0;
    virtual void Stop() = 0;
    // Waits for the connector thread's end, running the steps it hands to the main thread.
    virtual void WaitFor() = 0;
    // A new I/O thread, created suspended, on the port that is open now.
    virtual std::unique_ptr<TLinkIO> CreateIOThread() = 0;
};
