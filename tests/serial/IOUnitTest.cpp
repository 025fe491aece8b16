#include "serial/IOUnit.h"

#include "serial/PtyHarness.h"

#include <gtest/gtest.h>

#include <ctime>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace serialtest;

// The I/O thread with its CPU clock, so a test can tell a sleeping loop from a spinning one.
class TProbeIOUnit : public TIOUnit {
public:
    explicit TProbeIOUnit(TPortHandle port) : TIOUnit(true, port) {}
    ~TProbeIOUnit() override { TerminateAndWait(); }

    // CPU time the I/O thread has used, in ms; only while it runs.
    long CpuMs() const
    {
        timespec used{};
        if (!FClockReady.IsSet() || clock_gettime(FClock, &used) != 0)
            return -1;
        return used.tv_sec * 1000L + used.tv_nsec / 1000000L;
    }

protected:
    void Execute() override
    {
        pthread_getcpuclockid(pthread_self(), &FClock);
        FClockReady.Set();
        TIOUnit::Execute();
    }

private:
    clockid_t FClock{};
    TEvent FClockReady;
};

class IOUnitTest : public testing::Test {
protected:
    void SetUp() override { OpenPort(TCommTimeouts{}); }

    void OpenPort(const TCommTimeouts& timeouts)
    {
        SetMainThread();
        ASSERT_EQ(FPty.Error(), "");
        ASSERT_NO_THROW({
            FDevice = TSerialDevice::Open(FPty.SlavePath());
            FDevice->SetLineSettings();
            FDevice->SetTimeouts(timeouts);
        });
        FUnit = std::make_unique<TProbeIOUnit>(FDevice.get());
        FUnit->OnReceive = [this](TIOUnit* sender, TBytes& buffer) {
            EXPECT_EQ(sender, FUnit.get());
            FOffered.push_back(buffer);
            if (FReply)
                FReply(buffer);
        };
    }

    // Pumps until the master has received `count` bytes; returns them.
    TBytes Received(std::size_t count)
    {
        EXPECT_TRUE(PumpUntil([&] {
            FPty.Drain(FFromPort);
            return FFromPort.size() >= count;
        }));
        return FFromPort;
    }

    // Writes a byte on the master and waits until it has been offered.
    void Trigger()
    {
        const std::size_t offered = FOffered.size();
        ASSERT_TRUE(FPty.Write(Bytes("t")));
        ASSERT_TRUE(PumpUntil([&] { return FOffered.size() > offered; }));
    }

    TPty FPty;
    std::unique_ptr<TSerialDevice> FDevice;
    std::unique_ptr<TProbeIOUnit> FUnit;  // declared last: gone before the port it borrows
    std::vector<TBytes> FOffered;         // a copy of the buffer at each OnReceive
    std::function<void(TBytes&)> FReply;  // what OnReceive does besides recording
    TBytes FFromPort;                     // what the master has read so far
};

TEST_F(IOUnitTest, FirstPassDeliversNothingThenBytesFlowBothWays)
{
    FReply = [this](TBytes& buffer) {
        buffer.clear();
        FUnit->Send(Bytes("po"));
        FUnit->Send(Bytes("ng"));
    };
    FUnit->Resume();
    ASSERT_TRUE(PumpSteps(1));  // the first delivery, with nothing received
    EXPECT_TRUE(FOffered.empty());

    ASSERT_TRUE(FPty.Write(Bytes("ping")));
    ASSERT_TRUE(PumpUntil([&] { return !FOffered.empty(); }));
    EXPECT_EQ(FOffered[0], Bytes("ping"));
    EXPECT_EQ(Received(4), Bytes("pong"));
}

TEST_F(IOUnitTest, UnconsumedBytesComeAgainWithTheNextRead)
{
    FReply = [this](TBytes&) {  // consumes nothing
        if (FOffered.size() == 1) {
            ASSERT_TRUE(FPty.Write(Bytes("de")));  // waiting before the next read starts
        }
    };
    FUnit->Resume();
    ASSERT_TRUE(FPty.Write(Bytes("abc")));
    ASSERT_TRUE(PumpUntil([&] { return FOffered.size() >= 2; }));
    EXPECT_EQ(FOffered[0], Bytes("abc"));
    // Not offered again before a read completed: the new bytes come with them.
    EXPECT_EQ(FOffered[1], Bytes("abcde"));
}

// A reader that knows its messages' size gets each at its last byte: with a
// read interval and total of a minute, only the count can end these reads.
TEST_F(IOUnitTest, AReadOfTheSizeAskedEndsAtItsLastByte)
{
    TCommTimeouts timeouts;
    timeouts.ReadIntervalMs = 60000;
    timeouts.ReadTotalConstantMs = 60000;
    timeouts.ReadTotalMultiplierMs = 0;
    FUnit.reset();
    FDevice.reset();
    OpenPort(timeouts);
    std::vector<std::size_t> leftOver;
    FUnit->ReadSize = [&](const TBytes& buffer) {
        leftOver.push_back(buffer.size());
        return 4 - buffer.size() % 4;  // four-byte messages
    };
    FReply = [](TBytes& buffer) { buffer.erase(buffer.begin(), buffer.begin() + buffer.size() / 4 * 4); };
    FUnit->Resume();

    ASSERT_TRUE(FPty.Write(Bytes("abcdefg")));
    ASSERT_TRUE(PumpUntil([&] { return FOffered.size() >= 1; }));
    EXPECT_EQ(FOffered[0], Bytes("abcd"));
    ASSERT_TRUE(PumpUntil([&] { return leftOver.size() >= 2; }));
    EXPECT_EQ(leftOver[1], 0u);  // "efg" waits in the port: the next read asks for 4

    ASSERT_TRUE(FPty.Write(Bytes("h")));
    ASSERT_TRUE(PumpUntil([&] { return FOffered.size() >= 2; }));
    EXPECT_EQ(FOffered[1], Bytes("efgh"));
}

// The master does not read, so the port takes part of a write and the write
// ends on its time-out; the rest must go out first, followed by later sends.
TEST_F(IOUnitTest, ShortWriteKeepsTheRestAtTheFront)
{
    TCommTimeouts timeouts;
    timeouts.WriteTotalConstantMs = 30;
    timeouts.WriteTotalMultiplierMs = 0;
    FUnit.reset();
    FDevice.reset();
    OpenPort(timeouts);

    const TBytes first = Pattern(256 * 1024);
    const TBytes later = Bytes("sent while the rest waited");
    FReply = [&](TBytes& buffer) {
        buffer.clear();
        FUnit->Send(FOffered.size() == 1 ? first : later);
    };
    FUnit->Resume();
    Trigger();
    // Give the write time to end short a few times over; its bytes wait in the pty.
    PumpFor(200);
    Trigger();

    TBytes expected = first;
    expected.insert(expected.end(), later.begin(), later.end());
    EXPECT_EQ(Received(expected.size()), expected);
}

// What waits to be sent: all of it while the master reads nothing and the pty
// holds only part, then nothing once the master has read it all.
TEST_F(IOUnitTest, PendingBytesCountWhatThePortHasNotTakenYet)
{
    TCommTimeouts timeouts;
    timeouts.WriteTotalConstantMs = 30;
    timeouts.WriteTotalMultiplierMs = 0;
    FUnit.reset();
    FDevice.reset();
    OpenPort(timeouts);

    const TBytes block = Pattern(256 * 1024);
    std::vector<std::size_t> pending;
    FReply = [&](TBytes& buffer) {
        buffer.clear();
        pending.push_back(FUnit->PendingBytes());
        if (FOffered.size() == 1)
            FUnit->Send(block);
    };
    FUnit->Resume();
    Trigger();
    PumpFor(200);
    Trigger();
    EXPECT_EQ(Received(block.size()), block);
    PumpFor(100);
    Trigger();

    ASSERT_EQ(pending.size(), 3u);
    EXPECT_EQ(pending[0], 0u);
    EXPECT_GT(pending[1], 0u);
    EXPECT_LT(pending[1], block.size());
    EXPECT_EQ(pending[2], 0u);
}

// A loop that found nothing to write, or a write already in flight, must sleep
// until something changes instead of going round at once.
TEST_F(IOUnitTest, NothingToWriteDoesNotSpin)
{
    struct TCase {
        const char* Name;
        std::vector<TBytes> Sends;  // one per delivery before the quiet time
    };
    const TBytes big = Pattern(256 * 1024);
    const std::vector<TCase> cases = {
        {"empty send", {TBytes{}}},
        {"send while a write is in flight", {big, Bytes("more")}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        FUnit.reset();
        FOffered.clear();
        FFromPort.clear();
        FDevice.reset();
        OpenPort(TCommTimeouts{});

        FReply = [&](TBytes& buffer) {
            buffer.clear();
            const std::size_t n = FOffered.size() - 1;
            FUnit->Send(n < c.Sends.size() ? c.Sends[n] : Bytes("end"));
        };
        FUnit->Resume();
        for (std::size_t i = 0; i < c.Sends.size(); ++i)
            Trigger();

        const long before = FUnit->CpuMs();
        ASSERT_GE(before, 0);
        PumpFor(500);
        const long used = FUnit->CpuMs() - before;
        EXPECT_LT(used, 100) << "the I/O thread was busy for " << used << " ms of 500";

        Trigger();
        TBytes expected;
        for (const TBytes& sent : c.Sends)
            expected.insert(expected.end(), sent.begin(), sent.end());
        const TBytes end = Bytes("end");
        expected.insert(expected.end(), end.begin(), end.end());
        EXPECT_EQ(Received(expected.size()), expected);
    }
}

// A port closed under a running thread fails every read at once; the loop must
// not go round handing empty deliveries to the main thread.
TEST_F(IOUnitTest, ClosedPortDoesNotSpin)
{
    FUnit->Resume();
    ASSERT_TRUE(PumpSteps(1));
    FDevice->Close();
    const int deliveries = PumpFor(500);
    EXPECT_LE(deliveries, 2);
    FUnit->RequestStop();
    EXPECT_TRUE(FUnit->GetStoppedEvent().Wait(5000));
}

TEST_F(IOUnitTest, RequestStopOnSuspendedThreadEndsItWithStoppedSet)
{
    FUnit->RequestStop();
    EXPECT_FALSE(FUnit->Suspended());
    EXPECT_EQ(FUnit->WaitFor(), -10);  // runs the first pass's delivery meanwhile
    EXPECT_TRUE(FUnit->GetStoppedEvent().IsSet());
    FUnit->Terminate();
    EXPECT_TRUE(FUnit->GetStoppedEvent().IsSet());  // nothing clears it
    EXPECT_TRUE(FUnit->GetStoppedEvent().Wait(0));
}

// Asked to stop inside a delivery that also sent a reply and brought new bytes
// on the line: the stop outranks the pending write and any read completion.
TEST_F(IOUnitTest, StopBeatsPendingWritesAndCompletedReads)
{
    FReply = [this](TBytes& buffer) {
        buffer.clear();
        FUnit->Send(Bytes("reply"));
        ASSERT_TRUE(FPty.Write(Bytes("late")));
        FUnit->RequestStop();
    };
    FUnit->Resume();
    ASSERT_TRUE(FPty.Write(Bytes("x")));
    EXPECT_EQ(FUnit->WaitFor(), -10);
    EXPECT_TRUE(FUnit->GetStoppedEvent().IsSet());
    EXPECT_EQ(FOffered.size(), 1u);  // "late" never offered
    PumpFor(200);
    FPty.Drain(FFromPort);
    EXPECT_TRUE(FFromPort.empty());  // "reply" never written
}

TEST_F(IOUnitTest, TerminateAloneEndsTheThreadWithStoppedClear)
{
    FUnit->Resume();
    ASSERT_TRUE(PumpSteps(1));
    FUnit->Terminate();
    ASSERT_TRUE(PumpUntil([&] { return FUnit->FinishedEvent().IsSet(); }));
    EXPECT_EQ(FUnit->WaitFor(), 0);
    EXPECT_FALSE(FUnit->GetStoppedEvent().IsSet());
}

TEST_F(IOUnitTest, ExceptionFromOnReceiveEndsTheThreadSilently)
{
    FReply = [](TBytes&) { throw std::runtime_error("bad frame"); };
    FUnit->Resume();
    ASSERT_TRUE(FPty.Write(Bytes("x")));
    // The step's exception goes back to the I/O thread, not out of CheckSynchronize.
    ASSERT_TRUE(PumpUntil([&] { return FUnit->FinishedEvent().IsSet(); }));
    EXPECT_EQ(FUnit->ReturnValue(), 0);
    EXPECT_FALSE(FUnit->GetStoppedEvent().IsSet());
    ASSERT_NE(FUnit->FatalException(), nullptr);
    EXPECT_THROW(std::rethrow_exception(FUnit->FatalException()), std::runtime_error);
}

// The port still holds the read's completion event when the thread ends; the
// unit must not go before the read does.
TEST_F(IOUnitTest, DestroyedWithReadInFlightLeavesThePortIdle)
{
    FUnit->Resume();
    ASSERT_TRUE(PumpSteps(1));
    FUnit.reset();

    TEvent done;
    EXPECT_EQ(FDevice->StartRead(1, done), TIoStart::Pending);  // no read of the unit's left
    ASSERT_TRUE(FPty.Write(Bytes("z")));
    EXPECT_TRUE(done.Wait(kGenerousMs));
    FDevice->Close();
}

// A line hung up under the port is told once, with the port's path, after the bytes that
// came before it; the thread then reads no more, so it hands over no further steps.
TEST_F(IOUnitTest, HangUpIsToldOnceAfterTheLastBytes)
{
    std::vector<std::string> hangUps;
    FUnit->OnHangUp = [&](TIOUnit* sender, const std::string& message) {
        EXPECT_EQ(sender, FUnit.get());
        EXPECT_EQ(FOffered.size(), 1u) << "the bytes first";
        hangUps.push_back(message);
    };
    FReply = [](TBytes& buffer) { buffer.clear(); };
    FUnit->Resume();
    ASSERT_TRUE(PumpSteps(1));
    ASSERT_TRUE(FPty.Write(Bytes("last")));
    ASSERT_TRUE(PumpUntil([&] { return !FOffered.empty(); }));
    FPty.HangUp();
    ASSERT_TRUE(PumpUntil([&] { return !hangUps.empty(); }));
    EXPECT_EQ(hangUps, std::vector<std::string>{FPty.SlavePath() + ": the line was hung up"});
    EXPECT_EQ(PumpFor(300), 0);
    EXPECT_EQ(hangUps.size(), 1u);
    FUnit->RequestStop();
    EXPECT_TRUE(FUnit->GetStoppedEvent().Wait(kGenerousMs));
}

}  // namespace
