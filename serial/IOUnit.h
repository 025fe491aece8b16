#pragma once

#include "platform/Event.h"
#include "platform/SerialDevice.h"
#include "platform/Thread.h"
#include "platform/Types.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

// The worker that moves bytes between an open port and two buffers: received
// bytes are offered to OnReceive in the main thread, bytes handed to Send are
// written out.
//
// Threading contract: the owner (main thread) calls Send (only from inside
// OnReceive), RequestStop and GetStoppedEvent; OnReceive runs in the main
// thread while this thread waits, which is what keeps the buffers apart. The
// port is borrowed: never configured or closed here, and it must outlive this
// object. Destruction waits for a read or write still in flight to end (by the
// port's time-outs, or at once when the port closes). A hang-up of the line is
// handed to OnHangUp in the main thread once; the thread then reads no more and
// waits for its stop.
class TIOUnit : public TThread {
public:
    using TReceiveEvent = std::function<void(TIOUnit* sender, TBytes& buffer)>;
    using THangUpEvent = std::function<void(TIOUnit* sender, const std::string& message)>;
    using TReadSizeEvent = std::function<std::size_t(const TBytes& buffer)>;

    TIOUnit(bool createSuspended, TPortHandle port);
    ~TIOUnit() override;

    void Send(const TBytes& data);
    // What Send was given and the port has not yet reported written; only from
    // inside the receive callback, like Send.
    std::size_t PendingBytes() const;
    void RequestStop();
    TEvent& GetStoppedEvent() { return FEvents[ioStopped]; }

    TReceiveEvent OnReceive;
    THangUpEvent OnHangUp;  // "<port path>: the line was hung up"
    // How many bytes the next read asks for, given what is left in the receive
    // buffer; run in the main thread after each delivery. Unset (or 0, or more
    // than 80): 80. A read ends at its count without waiting for the line to
    // fall silent, so a reader that knows where its message ends is handed the
    // message as soon as its last byte is in.
    TReadSizeEvent ReadSize;

    // Event indices, in priority order.
    enum { ioStop = 0, ioReadDone = 1, ioReadNext = 2, ioWriteDone = 3, ioWriteNext = 4, ioStopped = 5, ioEventCount = 6 };

protected:
    void Execute() override;

private:
    void DeliverReceived();
    bool LineHungUp();
    void StartRead();
    void WriteNext();

    TPortHandle FPort;
    std::uint32_t FReadCount = 0;
    std::size_t FReadSize;  // of the next read; set in the main thread inside a delivery
    std::uint32_t FWriteCount = 0;
    TEvent FEvents[ioEventCount];
    TBytes FRxBuffer;
    TBytes FTxBuffer;
    std::atomic<bool> FStopRequested{false};
    bool FDelivering = false;  // inside OnReceive, in the main thread
    // A read or write handed to the port whose completion this thread has not
    // yet collected; the port sets its event when it ends, so the events must
    // outlive it. Touched by this thread, read by the destructor after it ended.
    bool FReadPending = false;
    bool FWritePending = false;
};
