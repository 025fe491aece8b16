#include "protocol/SerialLink.h"

#include "platform/Event.h"
#include "platform/Thread.h"
#include "serial/COMConnector.h"
#include "serial/IOUnit.h"

namespace {

class TIOUnitLink : public TLinkIO {
public:
    explicit TIOUnitLink(TPortHandle port) : FUnit(std::make_unique<TIOUnit>(true, port))
    {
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
        TEvent* events[] = {&FUnit->GetStoppedEvent(), &FUnit->FinishedEvent()};
        return WaitForEventsSynchronizing(events, 2, timeoutMs) >= 0;
    }

private:
    std::unique_ptr<TIOUnit> FUnit;
};

class TComConnectorLink : public TLinkPort {
public:
    TComConnectorLink() : FConnector(true)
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
    void SetLowLatency(bool on) override { FConnector.SetTimeouts(on ? LowLatencyTimeouts() : TCommTimeouts{}); }
    const std::string& PortName() const override { return FConnector.PortName(); }
    bool PortOpen() const override { return FConnector.Port() != nullptr; }
    EError LastOpenError() const override { return FConnector.LastError(); }
    void Resume() override { FConnector.Resume(); }
    bool Suspended() const override { return FConnector.Suspended(); }
    void Stop() override { FConnector.Stop(); }
    void WaitFor() override { FConnector.WaitFor(); }
    std::unique_ptr<TLinkIO> CreateIOThread() override { return std::make_unique<TIOUnitLink>(FConnector.Port()); }

private:
    TComConnector FConnector;
};

}  // namespace

TCommTimeouts LowLatencyTimeouts()
{
    TCommTimeouts timeouts;
    timeouts.ReadIntervalMs = 1;
    return timeouts;
}

std::unique_ptr<TLinkPort> CreateSerialLink()
{
    return std::make_unique<TComConnectorLink>();
}
