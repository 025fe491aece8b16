#include "serial/IOUnit.h"

#include "platform/Contract.h"

#include <functional>

namespace {

constexpr int kStoppedExitCode = -10;
// The loop looks at the stop flag at least this often.
constexpr int kWaitMs = 1000;
constexpr std::size_t kReadBytes = 80;

}  // namespace

TIOUnit::TIOUnit(bool createSuspended, TPortHandle port) : TThread(true), FPort(port), FReadSize(kReadBytes)
{
    SetPriority(TThreadPriority::tpNormal);
    FEvents[ioReadNext].Set();
    if (!createSuspended)
        Resume();
}

TIOUnit::~TIOUnit()
{
    TerminateAndWait();
    // The port still refers to the events of what it has in flight. Every read
    // and write ends by its time-out, or at once when the port is closed.
    // Reset reads the event the port set last, which orders its Set before
    // the event goes.
    if (FReadPending) {
        FEvents[ioReadDone].Wait(kInfinite);
        FEvents[ioReadDone].Reset();
    }
    if (FWritePending) {
        FEvents[ioWriteDone].Wait(kInfinite);
        FEvents[ioWriteDone].Reset();
    }
}

void TIOUnit::Send(const TBytes& data)
{
    UPK_CONTRACT(FDelivering && InMainThread(), "only from inside the receive callback");
    FTxBuffer.insert(FTxBuffer.end(), data.begin(), data.end());
    FEvents[ioWriteNext].Set();
}

std::size_t TIOUnit::PendingBytes() const
{
    UPK_CONTRACT(FDelivering && InMainThread(), "only from inside the receive callback");
    return FTxBuffer.size();
}

void TIOUnit::RequestStop()
{
    Resume();  // only does something while the thread is still suspended
    FEvents[ioStop].Set();
    FStopRequested = true;
}

void TIOUnit::DeliverReceived()
{
    if (!FRxBuffer.empty() && OnReceive) {
        FDelivering = true;
        struct TDeliveryEnd {
            bool& Flag;
            ~TDeliveryEnd() { Flag = false; }
        } deliveryEnd{FDelivering};
        OnReceive(this, FRxBuffer);
    }
    const std::size_t wanted = ReadSize ? ReadSize(FRxBuffer) : 0;
    FReadSize = wanted == 0 || wanted > kReadBytes ? kReadBytes : wanted;
}

void TIOUnit::Execute()
{
    std::uint8_t scratch[kReadBytes];
    const std::function<void()> deliverStep = [this] { DeliverReceived(); };
    TEvent* events[ioEventCount];
    for (int i = 0; i < ioEventCount; ++i)
        events[i] = &FEvents[i];

    FReadCount = 0;
    FWriteCount = 0;
    while (!Terminated()) {
        // The lowest index wins: a stop beats everything, and a completion is
        // collected before the next operation of its kind is started.
        switch (WaitForEvents(events, ioEventCount, kWaitMs)) {
        case kWaitTimeout:
            if (FStopRequested)
                Terminate();
            break;
        case ioStop:
            FEvents[ioStop].Reset();
            FStopRequested = true;
            SetReturnValue(kStoppedExitCode);
            FEvents[ioStopped].Set();  // last: whoever it wakes finds the exit code in place
            return;
        case ioReadDone:
            FReadPending = false;
            if (!FPort->ReadResult(scratch, FReadCount))
                FPort->ClearErrors();
            FEvents[ioReadDone].Reset();
            [[fallthrough]];
        case ioReadNext:
            if (FReadCount != 0) {
                FRxBuffer.insert(FRxBuffer.end(), scratch, scratch + FReadCount);
                FReadCount = 0;
            }
            // Every pass delivers, bytes or not, so the main thread hears from
            // this thread at least once per read time-out.
            Synchronize(deliverStep);
            if (LineHungUp()) {
                FEvents[ioReadNext].Reset();
                break;
            }
            StartRead();
            break;
        case ioWriteDone:
            FWritePending = false;
            if (!FPort->WriteResult(FWriteCount))
                FPort->ClearErrors();
            FEvents[ioWriteDone].Reset();
            [[fallthrough]];
        case ioWriteNext:
            WriteNext();
            break;
        default:
            break;
        }
    }
}

// A hung-up line fails every read from now on: say so once, rather than let the
// owner wait for bytes that cannot come.
bool TIOUnit::LineHungUp()
{
    if (!FPort->HungUp())
        return false;
    const std::string message = FPort->Path() + ": the line was hung up";
    Synchronize([this, &message] {
        if (OnHangUp)
            OnHangUp(this, message);
    });
    return true;
}

void TIOUnit::StartRead()
{
    switch (FPort->StartRead(FReadSize, FEvents[ioReadDone])) {
    case TIoStart::Pending:
        FReadPending = true;
        FEvents[ioReadNext].Reset();
        break;
    case TIoStart::Failed:
        FPort->ClearErrors();
        // A closed port fails every read at once: retrying would spin, each
        // pass handing a delivery to the main thread. Wait for the stop instead.
        if (!FPort->IsOpen()) {
            FEvents[ioReadNext].Reset();
            break;
        }
        [[fallthrough]];
    case TIoStart::Completed:
        FEvents[ioReadNext].Set();
        break;
    }
}

void TIOUnit::WriteNext()
{
    if (FWriteCount != 0) {
        // Only what the port reports as written leaves the buffer: the rest of
        // a short write stays at the front, ahead of anything sent since.
        if (FTxBuffer.size() < FWriteCount)
            FTxBuffer.clear();
        else
            FTxBuffer.erase(FTxBuffer.begin(), FTxBuffer.begin() + FWriteCount);
        FWriteCount = 0;
    }
    // Nothing to start: a write in flight takes the rest along when it
    // completes, and Send raises ioWriteNext again. Left raised, the wait
    // would report it at once for ever.
    if (FWritePending || FTxBuffer.empty()) {
        FEvents[ioWriteNext].Reset();
        return;
    }
    // The port copies the bytes, so Send may append while they are in flight.
    switch (FPort->StartWrite(FTxBuffer.data(), FTxBuffer.size(), FEvents[ioWriteDone])) {
    case TIoStart::Pending:
        FWritePending = true;
        FEvents[ioWriteNext].Reset();
        break;
    case TIoStart::Failed:
        FPort->ClearErrors();
        if (!FPort->IsOpen()) {
            FEvents[ioWriteNext].Reset();
            break;
        }
        [[fallthrough]];
    case TIoStart::Completed:
        FEvents[ioWriteNext].Set();
        break;
    }
}
