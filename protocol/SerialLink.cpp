/*
 * Adapts the threaded serial classes to the abstract link that the updater core drives. The
 * connector wrapper opens and closes the port and makes I/O wrappers around the port handle it
 * holds at that moment. Events travel the other way: the wrapped objects call lambdas, which
 * forward to the wrapper's own callbacks. The low-latency choice has two halves, port time-outs
 * and read sizes, and has to be made before the open and the I/O thread it is meant for.
 */
#include "protocol/SerialLink.h"

#include "platform/Event.h"
#include "platform/Thread.h"
#include "protocol/Frames.h"
#include "serial/COMConnector.h"
#include "serial/IOUnit.h"

namespace {

class TIOUnitLink : public TLinkIO {
public:
    TIOUnitLink(TPortHandle port, bool lowLatency) : FUnit(std::make_unique<TIOUnit>(true, port))
    {
        // Each read asks for what completes the status frame under way, so the
        // frame is handed on at its last byte rather than after the line's silence.
        if (lowLatency)
            FUnit->ReadSize = [](const TBytes& buffer) { return StatusFrameBytesMissing(buffer); };
        // The callback is tested at each delivery, so the owner can set it after construction, as
        // long as the thread is still suspended.
        FUnit->OnReceive = [this](TIOUnit*, TBytes& buffer) {
            if (OnReceive)
                OnReceive(buffer);
        };
        FUnit->OnHangUp = [this](TIOUnit*, const std::string& message) {
            if (OnHangUp)
                OnHangUp(message);
        };
    }

    void Send(const TBytes& data) override { FUnit->Send(data); }
    std::size_t PendingBytes() const override { return FUnit->PendingBytes(); }
    void RequestStop() override { FUnit->RequestStop(); }
    void Terminate() override { FUnit->Terminate(); }
    void Resume() override { FUnit->Resume(); }
    bool Suspended() const override { return FUnit->Suspended(); }

    bool WaitStopped(int timeoutMs) override
    {
        // A thread can end without raising its stopped event, so its finished event is watched
        // too; a result of zero or more means that one of them came.
        TEvent* events[] = {&FUnit->GetStoppedEvent(), &FUnit->FinishedEvent()};
        return WaitForEventsSynchronizing(events, 2, timeoutMs) >= 0;
    }

private:
    std::unique_ptr<TIOUnit> FUnit;
};

class TComConnectorLink : public TLinkPort {
public:
    explicit TComConnectorLink(TComConnector::TOpenDevice open = {}) : FConnector(true, std::move(open))
    {
        FConnector.OnOpen = [this](TComConnector*) {
            if (OnOpen)
                OnOpen();
        };
        FConnector.OnError = [this](TComConnector*) {
            if (OnError)
                OnError();
        };
        FConnector.OnClose = [this](TComConnector*) {
            if (OnClose)
                OnClose();
        };
    }

    void SetPortName(const std::string& name) override { FConnector.SetPortName(name); }
    void SetLowLatency(bool on) override
    {
        // Kept for CreateIOThread: the time-outs belong to the connector, but the read size is set
        // on each I/O thread.
        FLowLatency = on;
        FConnector.SetTimeouts(on ? LowLatencyTimeouts() : TCommTimeouts{});
    }
    const std::string& PortName() const override { return FConnector.PortName(); }
    bool PortOpen() const override { return FConnector.Port() != nullptr; }
    EError LastOpenError() const override { return FConnector.LastError(); }
    void Resume() override { FConnector.Resume(); }
    bool Suspended() const override { return FConnector.Suspended(); }
    void Stop() override { FConnector.Stop(); }
    void WaitFor() override { FConnector.WaitFor(); }
    std::unique_ptr<TLinkIO> CreateIOThread() override
    {
        // Takes the handle as it is now, so the port has to be open when this is called.
        return std::make_unique<TIOUnitLink>(FConnector.Port(), FLowLatency);
    }

private:
    TComConnector FConnector;
    bool FLowLatency = false;
};

}  // namespace

TCommTimeouts LowLatencyTimeouts()
{
    TCommTimeouts timeouts;
    timeouts.ReadIntervalMs = 1;
    // Reads ask only for what completes a frame; their total stays that of the
    // usual 80-byte read (50 + 80 × 20 ms), so a silent line wakes the I/O
    // thread no more often than in the standard mode.
    timeouts.ReadTotalMultiplierMs = 0;
    timeouts.ReadTotalConstantMs = 1650;
    return timeouts;
}

std::unique_ptr<TLinkPort> CreateSerialLink()
{
    return std::make_unique<TComConnectorLink>();
}

std::unique_ptr<TLinkPort> CreateSerialLinkOpening(TPortOpener open)
{
    // The connector works on a TComDevice, so the opener's device is wrapped in one; an EError
    // from the opener passes through to the connector.
    return std::make_unique<TComConnectorLink>([open = std::move(open)](const std::string& name) {
        return std::make_unique<TComDevice>(open(name));
    });
}
