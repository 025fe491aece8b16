/*
 * Runs TSerialDevice against a real pair of joined ports: FDevice is the one under test, FFar the
 * other end that feeds it or collects what it wrote. Each transfer takes the same three steps: a
 * Start call is given an event, the test waits for that event, and a Result call fetches the
 * outcome and byte count. The time-out tests reopen FDevice with their own TCommTimeouts, since
 * SetUp opens both ports with the defaults.
 */
#include "platform/SerialDevice.h"

#include "platform/Error.h"
#include "platform/Event.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

// The port under test and its far end are two COM ports joined like a null-modem
// cable (UPK_TEST_COM_PAIR="COM7,COM8"; scripts/test-windows.sh links them to
// pseudo-terminals in a wine prefix).

namespace {

using TClock = std::chrono::steady_clock;
// Upper limit for waits that should end much sooner; it is used up only when something has gone
// wrong, so a slow machine does not fail a test.
constexpr int kGenerousMs = 10000;

long long MsSince(TClock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - start).count();
}

class SerialDeviceWin : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* pair = std::getenv("UPK_TEST_COM_PAIR");
        ASSERT_NE(pair, nullptr) << "UPK_TEST_COM_PAIR (e.g. COM7,COM8) names no port pair";
        // "COM7,COM8" splits at index 4 into "COM7" and "COM8". Nothing is trimmed, so a blank
        // after the comma would become part of the second name.
        const std::string names = pair;
        const std::size_t comma = names.find(',');
        ASSERT_NE(comma, std::string::npos) << names;
        FName = names.substr(0, comma);
        FFarName = names.substr(comma + 1);
        FDevice = OpenConfigured(FName);
        FFar = OpenConfigured(FFarName);
    }

    static std::unique_ptr<TSerialDevice> OpenConfigured(const std::string& name, const TCommTimeouts& timeouts = {})
    {
        // The tests fill TCommTimeouts by position: the first three numbers are the read's
        // interval, its time per byte and its constant, in milliseconds.
        auto device = TSerialDevice::Open(name);
        device->SetQueueSizes(4096, 4096);
        device->SetLineSettings();
        device->SetTimeouts(timeouts);
        device->SetDtr(true);
        device->ArmDsrEvents();
        return device;
    }

    // Writes `bytes` on the far end and waits for the write to end.
    void SendFromFar(const std::string& bytes)
    {
        TEvent done;
        // The start may report completion at once or a pending write; only Failed is an error, and
        // the event is waited for in both other cases.
        const TIoStart start =
            FFar->StartWrite(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), done);
        ASSERT_NE(start, TIoStart::Failed) << FFar->LastError();
        ASSERT_TRUE(done.Wait(kGenerousMs));
        std::uint32_t count = 0;
        ASSERT_TRUE(FFar->WriteResult(count));
        ASSERT_EQ(count, bytes.size());
    }

    // Reads on the far end until `size` bytes have come (or the generous deadline).
    std::string ReceiveOnFar(std::size_t size)
    {
        std::string got;
        const auto start = TClock::now();
        // Bytes may come in several pieces, so each round asks only for the rest. A read that
        // fails or brings nothing is tried again until the deadline. Keep `size` within 256,
        // because the first round asks for all of it and the result goes into a 256-byte buffer.
        while (got.size() < size && MsSince(start) < kGenerousMs) {
            TEvent done;
            if (FFar->StartRead(size - got.size(), done) == TIoStart::Failed || !done.Wait(kGenerousMs))
                break;
            std::uint8_t buffer[256];
            std::uint32_t count = 0;
            if (FFar->ReadResult(buffer, count))
                got.append(reinterpret_cast<const char*>(buffer), count);
        }
        return got;
    }

    std::string FName;
    std::string FFarName;
    std::unique_ptr<TSerialDevice> FDevice;
    std::unique_ptr<TSerialDevice> FFar;
};

TEST_F(SerialDeviceWin, PathIsThePortNameAndModemLinesOfAPseudoTerminalReadInactive)
{
    EXPECT_EQ(FDevice->Path(), FName);
    // Starts as true, so the check below proves that the call stored a value.
    bool dsr = true;
    EXPECT_TRUE(FDevice->ReadModemStatus(dsr));
    EXPECT_FALSE(dsr);
    EXPECT_NO_THROW(FDevice->SetDtr(false));
}

TEST_F(SerialDeviceWin, SecondOpenFailsWithTheSystemsReason)
{
    try {
        // FDevice has held this port since SetUp.
        TSerialDevice::Open(FName);
        FAIL() << "opened " << FName << " twice";
    } catch (const EError& e) {
        EXPECT_EQ(e.Message(), SysErrorText(FName, ERROR_ACCESS_DENIED));
        EXPECT_EQ(e.Message().find(FName + ": "), 0u) << e.Message();
    }
    // Closed, it opens again.
    FDevice->Close();
    // The explicit Close comes first because the right-hand side opens the port before the
    // assignment destroys the old device.
    EXPECT_NO_THROW(FDevice = TSerialDevice::Open(FName));
}

TEST_F(SerialDeviceWin, MissingPortAndNoSerialPortAreErrorsNamingThem)
{
    try {
        TSerialDevice::Open("COM99");
        FAIL() << "opened COM99";
    } catch (const EError& e) {
        // rfind with position 0 matches only at the very start, so this is a "begins with" test;
        // the system's own wording after it is left open.
        EXPECT_EQ(e.Message().rfind("COM99: ", 0), 0u) << e.Message();
    }
    try {
        TSerialDevice::Open("NUL");
        FAIL() << "opened NUL as a serial port";
    } catch (const EError& e) {
        EXPECT_EQ(e.Message(), "NUL: not a serial port");
    }
}

TEST_F(SerialDeviceWin, WriteCompletesAndTheBytesArriveAtTheFarEnd)
{
    // The control bytes, among them 0x03 and 0x0A, must cross the line untranslated. There is no
    // zero byte, which would end the string early.
    const std::string frame = "\x55\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b";
    TEvent done;
    const TIoStart start = FDevice->StartWrite(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size(), done);
    ASSERT_NE(start, TIoStart::Failed) << FDevice->LastError();
    ASSERT_TRUE(done.Wait(kGenerousMs));
    std::uint32_t count = 0;
    ASSERT_TRUE(FDevice->WriteResult(count));
    EXPECT_EQ(count, frame.size());
    EXPECT_EQ(ReceiveOnFar(frame.size()), frame);
}

// A read of 80 bytes ends on the interval time-out after the bytes that came,
// long before its total time-out.
TEST_F(SerialDeviceWin, ReadEndsOnTheIntervalAfterTheFirstBytes)
{
    // Lets go of the port before it is opened again. A plain reassignment would open the new
    // device while the old one still held the port, and that second open is refused.
    FDevice = nullptr;
    FDevice = OpenConfigured(FName, TCommTimeouts{20, 0, 5000, 20, 20});
    TEvent done;
    ASSERT_NE(FDevice->StartRead(80, done), TIoStart::Failed);
    const auto start = TClock::now();
    SendFromFar("12345");
    ASSERT_TRUE(done.Wait(kGenerousMs));
    const long long elapsed = MsSince(start);
    std::uint8_t buffer[80];
    std::uint32_t count = 0;
    ASSERT_TRUE(FDevice->ReadResult(buffer, count)) << FDevice->LastError();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer), count), "12345");
    // The total time-out is 5000 + 0 * 80 = 5000 ms, the interval 20 ms. Half the total leaves
    // room for a slow send and still tells the two apart.
    EXPECT_LT(elapsed, 2500) << "ended by the total time-out, not the interval";
}

// Nothing comes: the read ends at its total time-out, successfully, with no bytes.
TEST_F(SerialDeviceWin, SilentReadEndsAtTheTotalTimeOutWithNoBytes)
{
    FDevice = nullptr;
    FDevice = OpenConfigured(FName, TCommTimeouts{20, 10, 100, 20, 20});  // 100 + 10 * 20 = 300 ms
    TEvent done;
    const auto start = TClock::now();
    ASSERT_NE(FDevice->StartRead(20, done), TIoStart::Failed);
    ASSERT_TRUE(done.Wait(kGenerousMs));
    const long long elapsed = MsSince(start);
    std::uint8_t buffer[20];
    // A value the read cannot give, so that the zero below must have been stored by ReadResult.
    std::uint32_t count = 99;
    EXPECT_TRUE(FDevice->ReadResult(buffer, count)) << FDevice->LastError();
    EXPECT_EQ(count, 0u);
    // 50 ms below the nominal 300 to allow for coarse system timers.
    EXPECT_GE(elapsed, 250);
    EXPECT_LT(elapsed, 5000);
}

TEST_F(SerialDeviceWin, ReadEndsAtItsByteCount)
{
    FDevice = nullptr;
    FDevice = OpenConfigured(FName, TCommTimeouts{0, 0, 0, 20, 20});  // no time-out at all
    TEvent done;
    ASSERT_NE(FDevice->StartRead(4, done), TIoStart::Failed);
    // Two bytes more than asked for: without time-outs the read can end only by its count, and
    // "ef" must not show up in the result.
    SendFromFar("abcdef");
    ASSERT_TRUE(done.Wait(kGenerousMs));
    std::uint8_t buffer[4];
    std::uint32_t count = 0;
    ASSERT_TRUE(FDevice->ReadResult(buffer, count));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer), count), "abcd");
}

// Close cancels every pending operation and sets its event; the results say so.
TEST_F(SerialDeviceWin, CloseCancelsPendingOperationsAndSetsTheirEvents)
{
    FDevice = nullptr;
    FDevice = OpenConfigured(FName, TCommTimeouts{0, 0, 0, 20, 20});  // the read waits for ever
    TEvent readDone;
    TEvent lineDone;
    ASSERT_EQ(FDevice->StartRead(10, readDone), TIoStart::Pending);
    ASSERT_EQ(FDevice->StartLineEventWait(lineDone), TIoStart::Pending);
    EXPECT_FALSE(readDone.Wait(100));
    EXPECT_FALSE(lineDone.IsSet());

    FDevice->Close();
    // IsSet rather than Wait: the events must already be set when Close returns.
    EXPECT_TRUE(readDone.IsSet());
    EXPECT_TRUE(lineDone.IsSet());
    std::uint8_t buffer[10];
    std::uint32_t count = 99;
    EXPECT_FALSE(FDevice->ReadResult(buffer, count));
    EXPECT_EQ(count, 0u);
    // Read before the next StartRead, whose failure may leave another error.
    EXPECT_EQ(FDevice->LastError(), ERROR_OPERATION_ABORTED);
    EXPECT_FALSE(FDevice->IsOpen());
    EXPECT_EQ(FDevice->StartRead(10, readDone), TIoStart::Failed);
    // Closing the port oneself does not count as the line hanging up.
    EXPECT_FALSE(FDevice->HungUp());
}

// At most one read in flight: a second start while the first is pending is refused.
TEST_F(SerialDeviceWin, SecondReadWhileOneIsPendingFails)
{
    FDevice = nullptr;
    FDevice = OpenConfigured(FName, TCommTimeouts{0, 0, 0, 20, 20});
    TEvent first;
    TEvent second;
    ASSERT_EQ(FDevice->StartRead(10, first), TIoStart::Pending);
    EXPECT_EQ(FDevice->StartRead(10, second), TIoStart::Failed);
    EXPECT_EQ(FDevice->LastError(), ERROR_BUSY);
    // The refused start must not have disturbed the first read, which still gets all ten bytes.
    SendFromFar("0123456789");
    ASSERT_TRUE(first.Wait(kGenerousMs));
    std::uint8_t buffer[10];
    std::uint32_t count = 0;
    ASSERT_TRUE(FDevice->ReadResult(buffer, count));
    EXPECT_EQ(count, 10u);
}

}  // namespace
