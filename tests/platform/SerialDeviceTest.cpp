/*
 * Runs TSerialDevice on the slave end of a pseudo-terminal while the test plays the peer on the
 * master end. Operations are asynchronous: a start call returns Pending, the event passed to it is
 * set when the operation ends, and ReadResult or WriteResult then tells success and byte count.
 * The time-outs set before a start decide when it ends by itself. On a live port a time-out is a
 * success with fewer bytes, while Close or a hangup makes the pending read fail with a count of
 * zero.
 */
#include "platform/SerialDevice.h"

#include "platform/Error.h"
#include "platform/Event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// An upper bound for waits that should end far sooner: a slow machine still passes, and a hang
// becomes a failure after 10 s.
constexpr int kGenerousMs = 10000;

// User plus system time of the whole process, so the work of other threads counts too. With 1 s
// 250000 us of user and 50000 us of system time it gives 1000 + 300 = 1300.
long long CpuMs()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000LL + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
}

// The cast cuts off fractions, 99.9 ms giving 99, so a lower bound checked with this holds in
// full.
long long MsSince(TClock::time_point start)
{
    return std::chrono::duration_cast<milliseconds>(TClock::now() - start).count();
}

// An operation's total limit is its constant plus its multiplier times the bytes asked for; the
// interval is the silence that ends a read once data has begun.
TCommTimeouts Timeouts(std::uint32_t interval, std::uint32_t constant, std::uint32_t multiplier = 0,
                       std::uint32_t writeConstant = 10000, std::uint32_t writeMultiplier = 0)
{
    TCommTimeouts t;
    t.ReadIntervalMs = interval;
    t.ReadTotalConstantMs = constant;
    t.ReadTotalMultiplierMs = multiplier;
    t.WriteTotalConstantMs = writeConstant;
    t.WriteTotalMultiplierMs = writeMultiplier;
    return t;
}

// Gives "opened" when nothing was thrown, so a comparison with an expected message fails readably.
// The device opened here is dropped at once.
std::string OpenError(const std::string& name)
{
    try {
        TSerialDevice::Open(name);
    } catch (const EError& e) {
        return e.Message();
    }
    return "opened";
}

// A pseudo-terminal pair; the device under test opens the slave by its path.
class SerialDeviceTest : public ::testing::Test {
protected:
    // Line settings are applied before each test body, so bytes pass the terminal unchanged. The
    // fixture keeps its own slave descriptor besides the device's; a test reads the terminal's
    // settings through it.
    void SetUp() override
    {
        char name[128] = {};
        ASSERT_EQ(openpty(&FMaster, &FSlave, name, nullptr, nullptr), 0) << std::strerror(errno);
        FPath = name;
        ASSERT_NO_THROW(FDevice = TSerialDevice::Open(FPath));
        ASSERT_NO_THROW(FDevice->SetLineSettings());
    }

    void TearDown() override
    {
        FDevice.reset();
        CloseMaster();
        if (FSlave >= 0)
            close(FSlave);
    }

    // May be called twice: the hangup test closes the master itself and TearDown calls this again.
    // Without the reset to -1 the second call could close a descriptor number that has been
    // reused.
    void CloseMaster()
    {
        if (FMaster >= 0)
            close(FMaster);
        FMaster = -1;
    }

    // A failed ASSERT leaves only this helper; the calling test goes on.
    void WriteMaster(const std::vector<std::uint8_t>& bytes)
    {
        ASSERT_EQ(write(FMaster, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Reads from the master until `count` bytes came or the deadline passed.
    std::vector<std::uint8_t> ReadMaster(std::size_t count, int timeoutMs = kGenerousMs)
    {
        std::vector<std::uint8_t> got;
        std::vector<std::uint8_t> chunk(65536);
        const auto deadline = TClock::now() + milliseconds(timeoutMs);
        while (got.size() < count && TClock::now() < deadline) {
            pollfd fd{FMaster, POLLIN, 0};
            // Waits in slices of 100 ms so that the deadline is looked at again; the call can
            // overrun it by about one slice.
            if (poll(&fd, 1, 100) <= 0)
                continue;
            // Asks for no more than is still missing, so surplus bytes stay in the terminal for a
            // later call to find.
            const ssize_t n = read(FMaster, chunk.data(), std::min(chunk.size(), count - got.size()));
            // End of file or an error ends the loop early, and the caller gets what had come.
            if (n <= 0)
                break;
            got.insert(got.end(), chunk.begin(), chunk.begin() + n);
        }
        return got;
    }

    int FMaster = -1;
    int FSlave = -1;
    std::string FPath;
    std::unique_ptr<TSerialDevice> FDevice;
};

TEST(SerialDeviceOpen, FailuresNameThePathAndTheReason)
{
    struct TCase {
        const char* Label;
        std::string Name;
        std::string Message;
    } cases[] = {
        {"missing path", "/tmp/upk-no-such-port", "/tmp/upk-no-such-port: No such file or directory"},
        {"bare name opens under /dev", "upk-no-such-port", "/dev/upk-no-such-port: No such file or directory"},
        {"not a terminal", "/dev/null", "/dev/null: not a serial port"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Label);
        EXPECT_EQ(OpenError(c.Name), c.Message);
    }
}

// The path is refused while the device holds it and free again after Close, even though the device
// object still exists.
TEST_F(SerialDeviceTest, OpensByPathExclusively)
{
    EXPECT_EQ(FDevice->Path(), FPath);
    EXPECT_TRUE(FDevice->IsOpen());
    EXPECT_EQ(OpenError(FPath), FPath + ": Device or resource busy");

    FDevice->Close();
    EXPECT_FALSE(FDevice->IsOpen());
    std::unique_ptr<TSerialDevice> again;
    EXPECT_NO_THROW(again = TSerialDevice::Open(FPath));
}

TEST_F(SerialDeviceTest, LineSettingsAreRaw38400EightNoneOne)
{
    // Settings belong to the terminal, not to a descriptor, so the test's own slave descriptor
    // shows what SetLineSettings did.
    termios tio{};
    ASSERT_EQ(tcgetattr(FSlave, &tio), 0);
    EXPECT_EQ(cfgetispeed(&tio), static_cast<speed_t>(B38400));
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B38400));
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    // With IXON set the line would swallow 0x11 and 0x13, and ICRNL would turn 0x0D into 0x0A.
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | IXANY | ICRNL | ISTRIP | INPCK), 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
}

TEST_F(SerialDeviceTest, PseudoTerminalHasNoModemLines)
{
    EXPECT_NO_THROW(FDevice->SetDtr(true));
    EXPECT_NO_THROW(FDevice->SetDtr(false));
    EXPECT_NO_THROW(FDevice->ArmDsrEvents());
    // Starts as true so that the check below proves the call wrote false.
    bool dsr = true;
    EXPECT_TRUE(FDevice->ReadModemStatus(dsr));
    EXPECT_FALSE(dsr);
}

TEST_F(SerialDeviceTest, ReadEndsAtItsCountThenAfterSilence)
{
    // 50 ms of silence or 8 s in all ends a read that has not reached its count.
    FDevice->SetTimeouts(Timeouts(50, 8000));
    // Control characters a cooked line would swallow or translate.
    const std::vector<std::uint8_t> sent = {0x03, 0x0D, 0x11, 0x13, 0x00, 0xFF};
    TEvent done;
    ASSERT_EQ(FDevice->StartRead(4, done), TIoStart::Pending);
    // Six bytes arrive for a read of four: the two left over must be kept for the next read, not
    // dropped.
    WriteMaster(sent);
    ASSERT_TRUE(done.Wait(kGenerousMs));
    std::uint8_t buffer[8] = {};
    std::uint32_t count = 0;
    ASSERT_TRUE(FDevice->ReadResult(buffer, count));
    EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + count), std::vector<std::uint8_t>(sent.begin(), sent.begin() + 4));

    // Two of six bytes: only the gap after them can end this read before its 8 s total.
    const auto start = TClock::now();
    ASSERT_EQ(FDevice->StartRead(6, done), TIoStart::Pending);
    ASSERT_TRUE(done.Wait(kGenerousMs));
    // Half the 8 s total: ending earlier shows that the 50 ms gap ended the read.
    EXPECT_LT(MsSince(start), 4000);
    ASSERT_TRUE(FDevice->ReadResult(buffer, count));
    EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + count), std::vector<std::uint8_t>(sent.begin() + 4, sent.end()));
}

TEST_F(SerialDeviceTest, ReadWithoutDataEndsEmptyAtTotalTimeout)
{
    FDevice->SetTimeouts(Timeouts(20, 150, 2));  // 150 ms + 2 ms x 10 bytes
    TEvent done;
    const auto start = TClock::now();
    ASSERT_EQ(FDevice->StartRead(10, done), TIoStart::Pending);
    // The 20 ms interval has long passed by now, but silence counts only after a first byte, so
    // the read is still pending.
    EXPECT_FALSE(done.Wait(80));
    ASSERT_TRUE(done.Wait(kGenerousMs));
    EXPECT_GE(MsSince(start), 170);
    std::uint8_t buffer[10];
    // Starts at 99 so that a zero afterwards must come from ReadResult.
    std::uint32_t count = 99;
    EXPECT_TRUE(FDevice->ReadResult(buffer, count));
    EXPECT_EQ(count, 0u);
}

TEST_F(SerialDeviceTest, LargeWriteCompletesWhileThePeerReads)
{
    FDevice->SetTimeouts(TCommTimeouts{});  // 20 ms per byte: far beyond what this takes
    std::vector<std::uint8_t> data(256 * 1024);
    // The i / 256 term makes neighbouring blocks differ, so lost or swapped data shows: byte 0 is
    // 0, byte 256 is 1792 + 1, cut to 1. With i * 7 alone each block of 256 would be the same.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7 + i / 256);

    std::vector<std::uint8_t> received;
    // A pseudo-terminal holds far less than 256 KiB, so the write can only finish while another
    // thread drains the master.
    std::thread reader([&] { received = ReadMaster(data.size(), 30000); });
    TEvent done;
    ASSERT_EQ(FDevice->StartWrite(data.data(), data.size(), done), TIoStart::Pending);
    // The outcome is kept and asserted after the join: a failed ASSERT returns, and destroying a
    // thread that is still joinable terminates the process.
    const bool completed = done.Wait(30000);
    reader.join();
    ASSERT_TRUE(completed);
    std::uint32_t count = 0;
    EXPECT_TRUE(FDevice->WriteResult(count));
    EXPECT_EQ(count, data.size());
    EXPECT_TRUE(received == data);
}

TEST_F(SerialDeviceTest, WriteEndsShortAtItsTimeout)
{
    // The write gets 100 ms in all, whatever its size. Nobody reads the master meanwhile, so it
    // stalls once the terminal is full.
    FDevice->SetTimeouts(Timeouts(20, 50, 0, 100, 0));
    const std::vector<std::uint8_t> data(4 * 1024 * 1024, 0x5A);  // more than a pty holds
    TEvent done;
    const auto start = TClock::now();
    ASSERT_EQ(FDevice->StartWrite(data.data(), data.size(), done), TIoStart::Pending);
    ASSERT_TRUE(done.Wait(kGenerousMs));
    EXPECT_GE(MsSince(start), 100);
    std::uint32_t count = 0;
    EXPECT_TRUE(FDevice->WriteResult(count));
    EXPECT_GT(count, 0u);
    EXPECT_LT(count, data.size());
    // The count is what really went out.
    EXPECT_EQ(ReadMaster(count).size(), count);
    // The unsent rest must not trickle out after the write has ended; the read above took exactly
    // count bytes, so any surplus would show here.
    EXPECT_TRUE(ReadMaster(1, 200).empty());
}

TEST_F(SerialDeviceTest, CloseCancelsPendingOperationsAndSetsTheirEvents)
{
    // With totals of 60 s, neither the read nor the write can time out during the test.
    FDevice->SetTimeouts(Timeouts(20, 60000, 0, 60000, 0));
    FDevice->ArmDsrEvents();
    const std::vector<std::uint8_t> data(4 * 1024 * 1024, 0xA5);
    TEvent readDone, writeDone, lineDone;
    ASSERT_EQ(FDevice->StartRead(80, readDone), TIoStart::Pending);
    ASSERT_EQ(FDevice->StartWrite(data.data(), data.size(), writeDone), TIoStart::Pending);
    ASSERT_EQ(FDevice->StartLineEventWait(lineDone), TIoStart::Pending);
    // No modem lines: nothing but Close ends the line-event wait.
    EXPECT_EQ(WaitForEvents({&readDone, &writeDone, &lineDone}, 200), kWaitTimeout);

    // The events are checked without waiting, so Close must have set them by the time it returns.
    FDevice->Close();
    EXPECT_TRUE(readDone.IsSet());
    EXPECT_TRUE(writeDone.IsSet());
    EXPECT_TRUE(lineDone.IsSet());
    std::uint8_t buffer[80];
    std::uint32_t count = 99;
    EXPECT_FALSE(FDevice->ReadResult(buffer, count));
    EXPECT_EQ(count, 0u);
    count = 99;
    EXPECT_FALSE(FDevice->WriteResult(count));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(FDevice->LastError(), ECANCELED);

    // A closed device refuses new operations at the start call, and the error changes from
    // ECANCELED to EBADF.
    EXPECT_EQ(FDevice->StartRead(80, readDone), TIoStart::Failed);
    EXPECT_EQ(FDevice->StartWrite(data.data(), 1, writeDone), TIoStart::Failed);
    EXPECT_EQ(FDevice->StartLineEventWait(lineDone), TIoStart::Failed);
    EXPECT_EQ(FDevice->LastError(), EBADF);
}

TEST_F(SerialDeviceTest, CloseWhileAWorkerKeepsReading)
{
    // Short limits keep the worker starting reads quickly, so Close may fall within a read or
    // between two.
    FDevice->SetTimeouts(Timeouts(5, 5));
    std::atomic<int> completions{0};
    std::atomic<bool> failedStart{false};
    std::thread worker([&] {
        TEvent done;
        std::uint8_t buffer[80];
        for (;;) {
            // The worker's regular way out: after Close the next start fails. A read cancelled by
            // Close still sets its event and passes through the loop once more.
            if (FDevice->StartRead(sizeof buffer, done) == TIoStart::Failed) {
                failedStart = true;
                return;
            }
            if (!done.Wait(kGenerousMs))
                return;
            std::uint32_t count = 0;
            FDevice->ReadResult(buffer, count);
            ++completions;
        }
    });
    const auto deadline = TClock::now() + milliseconds(kGenerousMs);
    // Close has to meet a running loop, so three reads must end first; the deadline keeps a stuck
    // worker from holding the test here.
    while (completions < 3 && TClock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(1));
    FDevice->Close();
    worker.join();
    EXPECT_GE(completions, 3);
    EXPECT_TRUE(failedStart);
}

TEST_F(SerialDeviceTest, HangupFailsThePendingReadAndDoesNotSpin)
{
    // With a 60 s total, only the hangup can end this read within the 10 s wait.
    FDevice->SetTimeouts(Timeouts(20, 60000, 0, 60000, 0));
    TEvent done;
    std::uint8_t buffer[80];
    std::uint32_t count = 99;
    ASSERT_EQ(FDevice->StartRead(sizeof buffer, done), TIoStart::Pending);
    // Closing the master is what the slave sees as a hangup.
    CloseMaster();
    ASSERT_TRUE(done.Wait(kGenerousMs));
    EXPECT_FALSE(FDevice->ReadResult(buffer, count));
    EXPECT_EQ(count, 0u);

    // Reads re-issued on a hung-up port each wait for their total time-out.
    constexpr int kTotalMs = 50;
    constexpr int kWindowMs = 500;
    FDevice->SetTimeouts(Timeouts(20, kTotalMs, 0, kTotalMs, 0));
    int completions = 0;
    int successes = 0;
    const long long cpuStart = CpuMs();
    const auto start = TClock::now();
    while (MsSince(start) < kWindowMs) {
        ASSERT_EQ(FDevice->StartRead(sizeof buffer, done), TIoStart::Pending);
        ASSERT_TRUE(done.Wait(kGenerousMs));
        // Adds 1 for a successful result and 0 for a failed one.
        successes += FDevice->ReadResult(buffer, count);
        ++completions;
    }
    EXPECT_EQ(successes, 0);
    // At 50 ms each, 500 ms has room for 10 reads; 3 more are allowed for slack. Reads that failed
    // at once would run far past 13.
    EXPECT_LE(completions, kWindowMs / kTotalMs + 3);
    // A helper polling the dead port would burn a core for the whole window.
    EXPECT_LT(CpuMs() - cpuStart, kWindowMs / 2);

    // A write to the dead port also waits out its 50 ms before it fails, so a caller that retries
    // is slowed down in the same way.
    const auto writeStart = TClock::now();
    ASSERT_EQ(FDevice->StartWrite(buffer, 10, done), TIoStart::Pending);
    ASSERT_TRUE(done.Wait(kGenerousMs));
    EXPECT_GE(MsSince(writeStart), kTotalMs);
    EXPECT_FALSE(FDevice->WriteResult(count));
}

}  // namespace
