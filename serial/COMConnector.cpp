#include "serial/COMConnector.h"

#include "platform/Contract.h"
#include "platform/Error.h"

namespace {

constexpr int kStoppedExitCode = -10;
constexpr int kRetryPauseMs = 100;
constexpr std::size_t kQueueBytes = 4096;

}  // namespace

TComConnector::TComConnector(bool createSuspended, TOpenDevice openDevice)
    : TThread(true), FOpenDevice(std::move(openDevice))
{
    if (!FOpenDevice)
        FOpenDevice = [](const std::string& name) { return std::make_unique<TComDevice>(TSerialDevice::Open(name)); };
    SetPriority(TThreadPriority::tpHighest);
    if (!createSuspended)
        Resume();
}

TComConnector::~TComConnector()
{
    // The loop waits without a time-out: an owner that did not Stop first
    // would wait here for ever.
    FDestroying = true;
    Stop();
    TerminateAndWait();
    // The owner is going away: no DTR change, no callbacks.
    if (FDevice)
        FDevice->Close();
}

void TComConnector::SetPortName(const std::string& name)
{
    UPK_MAIN_THREAD_ONLY();
    if (name == FPortName)
        return;
    FPortName = name;
    FEvents[ccPortName].Set();
}

void TComConnector::Stop()
{
    Terminate();
    FEvents[ccStop].Set();
    Resume();
}

void TComConnector::Execute()
{
    const std::function<void()> openStep = [this] { OpenPort(); };
    const std::function<void()> closeStep = [this] { ClosePort(); };
    const std::function<void()> checkStep = [this] { CheckDsr(); };
    TEvent* events[ccEventCount] = {&FEvents[ccStop], &FEvents[ccPortName], &FEvents[ccLineEvent], &FEvents[ccWatchNext]};

    // FPort is written only inside the steps, which run while this thread
    // waits for them, so reading it between steps needs no lock. The line
    // events are reached only with a port open: a closed port always leaves
    // ccPortName set, and that ranks higher.
    while (!Terminated()) {
        switch (WaitForEvents(events, ccEventCount, kInfinite)) {
        case ccStop:
            FEvents[ccStop].Reset();
            if (!FDestroying)
                Synchronize(closeStep);
            SetReturnValue(kStoppedExitCode);
            return;
        case ccPortName:
            Synchronize(openStep);
            if (FPort)
                FEvents[ccWatchNext].Set();
            else if (!Terminated() && !FEvents[ccStop].Wait(kRetryPauseMs))
                FEvents[ccPortName].Set();
            break;
        case ccLineEvent:
            FPort->ClearErrors();
            FEvents[ccLineEvent].Reset();
            Synchronize(checkStep);
            WatchLine();
            break;
        case ccWatchNext:
            Synchronize(checkStep);
            WatchLine();
            break;
        default:  // the wait itself failed
            Synchronize(closeStep);
            return;
        }
    }
}

void TComConnector::WatchLine()
{
    switch (FDevice->StartLineEventWait(FEvents[ccLineEvent])) {
    case TIoStart::Pending:
        break;
    case TIoStart::Failed:
        FPort->ClearErrors();
        [[fallthrough]];
    case TIoStart::Completed:
        FEvents[ccWatchNext].Set();
        break;
    }
}

void TComConnector::OpenPort()
{
    ClosePort();
    if (FPortName.empty())
        return;

    bool shown = false;  // OnOpen has run: the owner may have lent the port out
    try {
        try {
            FDevice = FOpenDevice(FPortName);
            FPort = &FDevice->Device();
            FPort->SetQueueSizes(kQueueBytes, kQueueBytes);
            FPort->SetLineSettings();
            FPort->SetTimeouts(FTimeouts);
            FPort->SetDtr(true);
            FPort->ArmDsrEvents();
        } catch (const EAbort&) {
            throw;
        } catch (const EError& e) {
            throw EAbort(e.Message(), e.Category(), e.Code());
        }
        shown = true;
        if (OnOpen)
            OnOpen(this);
        bool dsr = false;
        if (!FDevice->ReadModemStatus(dsr)) {
            const EError error = SysError(FPort->Path(), FPort->LastError());
            throw EAbort(error.Message(), error.Category(), error.Code());
        }
        FDsr = dsr;
        // The report of DSR at open is left out: nothing listens for it, and
        // later changes are reported by CheckDsr.
        FEvents[ccPortName].Reset();
        FLastError = EError({});
    } catch (const EAbort& e) {
        FLastError = e;
        if (FDevice) {
            if (shown)
                RetireDevice();
            else
                FDevice.reset();  // closes it; nobody else has seen it
        }
        FPort = nullptr;
        if (OnError)
            OnError(this);
    }
}

void TComConnector::ClosePort()
{
    if (!FPort)
        return;
    try {
        FPort->SetDtr(false);
    } catch (const EError&) {
        // A port that cannot lower DTR is closed all the same.
    }
    if (FDsr && OnDsrOff)
        OnDsrOff(this);
    RetireDevice();
    FPort = nullptr;
    if (OnClose)
        OnClose(this);
}

void TComConnector::RetireDevice()
{
    FDevice->Close();
    FRetiredDevice = std::move(FDevice);
}

void TComConnector::CheckDsr()
{
    FEvents[ccWatchNext].Reset();
    bool line = false;
    const bool dsr = FDevice->ReadModemStatus(line) && line;  // unreadable counts as inactive
    if (dsr == FDsr)
        return;
    FDsr = dsr;
    if (dsr) {
        if (OnDsrOn)
            OnDsrOn(this);
    } else if (OnDsrOff) {
        OnDsrOff(this);
    }
}
