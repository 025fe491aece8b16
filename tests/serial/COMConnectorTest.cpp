#include "serial/COMConnector.h"

#include "platform/Error.h"
#include "serial/PtyHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <semaphore.h>
#include <string>
#include <sys/syscall.h>
#include <termios.h>
#include <vector>

namespace {

using namespace serialtest;
using TLog = std::vector<std::string>;

// The connector, with the id of its thread, so a test can see it parked in its wait.
class TProbeConnector : public TComConnector {
public:
    explicit TProbeConnector(TOpenDevice openDevice = {}) : TComConnector(true, std::move(openDevice)) {}
    // The loop waits without a time-out: it must be stopped, not only terminated.
    ~TProbeConnector() override
    {
        Stop();
        TerminateAndWait();
    }
    pid_t Tid() const { return FTid.load(); }

protected:
    void Execute() override
    {
        FTid = gettid();
        TComConnector::Execute();
    }

private:
    std::atomic<pid_t> FTid{0};
};

// True while the thread sleeps in poll(), which for the connector with a port
// open is only its wait for events.
bool BlockedInPoll(pid_t tid)
{
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long call = -1;
    file >> call;  // "running" leaves it at -1
#ifdef SYS_poll
    if (call == SYS_poll)
        return true;
#endif
    return call == SYS_ppoll;
}

// Keeps a thread inside a signal handler until released. A thread held while
// it waits in poll() sees, once released, every event set meanwhile at once.
class TThreadHold {
public:
    explicit TThreadHold(pid_t tid)
    {
        sem_init(&Release, 0, 0);
        Held = false;
        struct sigaction action {};
        action.sa_handler = Handler;
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR1, &action, &FOld);
        FSent = syscall(SYS_tgkill, getpid(), tid, SIGUSR1) == 0;
    }
    ~TThreadHold()
    {
        sem_post(&Release);
        // The handler may still be returning; the old action goes back once it has.
        PumpUntil([] { return !Held; });
        sigaction(SIGUSR1, &FOld, nullptr);
        sem_destroy(&Release);
    }
    bool WaitHeld() const { return FSent && PumpUntil([] { return Held.load(); }); }

private:
    static void Handler(int)
    {
        const int saved = errno;
        Held = true;
        while (sem_wait(&Release) != 0 && errno == EINTR) {
        }
        Held = false;
        errno = saved;
    }

    static inline sem_t Release;
    static inline std::atomic<bool> Held{false};
    struct sigaction FOld {};
    bool FSent = false;
};

bool CanOpen(const std::string& path)
{
    try {
        TSerialDevice::Open(path);
        return true;
    } catch (const EError&) {
        return false;
    }
}

class ConnectorTest : public testing::Test {
protected:
    virtual TComConnector::TOpenDevice OpenDevice() { return {}; }  // the real serial device

    void SetUp() override
    {
        SetMainThread();
        ASSERT_EQ(FPty.Error(), "");
        FConnector = std::make_unique<TProbeConnector>(OpenDevice());
        FConnector->OnOpen = [this](TComConnector* sender) {
            EXPECT_EQ(sender, FConnector.get());
            EXPECT_NE(sender->Port(), nullptr);  // OnOpen starts the I/O thread on it
            FLog.push_back("open");
        };
        FConnector->OnError = [this](TComConnector* sender) {
            EXPECT_EQ(sender->Port(), nullptr);
            FErrorTimes.push_back(TClock::now());
            FLog.push_back("error");
        };
        FConnector->OnClose = [this](TComConnector* sender) {
            // The port is closed by now, and released: anyone may open it.
            EXPECT_EQ(sender->Port(), nullptr);
            EXPECT_TRUE(CanOpen(FPty.SlavePath()));
            FLog.push_back("close");
        };
        FConnector->OnDsrOn = [this](TComConnector*) { FLog.push_back("dsr on"); };
        FConnector->OnDsrOff = [this](TComConnector*) { FLog.push_back("dsr off"); };
        FConnector->Resume();
    }

    void TearDown() override { FConnector.reset(); }  // its callbacks use the log

    int Count(const std::string& what) const { return static_cast<int>(std::count(FLog.begin(), FLog.end(), what)); }

    // Opens the pty and waits until the connector sleeps in its wait with the
    // port open: after the open step and the DSR check that follows it.
    void OpenAndSettle()
    {
        const int opens = Count("open");
        FConnector->SetPortName(FPty.SlavePath());
        ASSERT_TRUE(PumpUntil([&] { return Count("open") > opens; }));
        ASSERT_TRUE(PumpSteps(1));
        ASSERT_TRUE(PumpUntil([&] { return BlockedInPoll(FConnector->Tid()); }));
    }

    TPty FPty;
    std::unique_ptr<TProbeConnector> FConnector;
    TLog FLog;
    std::vector<TClock::time_point> FErrorTimes;
};

TEST_F(ConnectorTest, OpenConfiguresThePortAndReportsOpen)
{
    FConnector->SetPortName(FPty.SlavePath());
    ASSERT_TRUE(PumpUntil([&] { return Count("open") == 1; }));
    ASSERT_NE(FConnector->Port(), nullptr);
    EXPECT_EQ(FConnector->Port()->Path(), FPty.SlavePath());
    EXPECT_EQ(FConnector->LastError().Message(), "");
    EXPECT_FALSE(FConnector->Dsr());  // a pty has no modem lines

    // Both ends of a pty share one set of line settings.
    termios tio{};
    ASSERT_EQ(tcgetattr(FPty.Master(), &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), B38400);
    EXPECT_EQ(tio.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS), static_cast<tcflag_t>(CS8));
    EXPECT_TRUE(tio.c_cflag & CLOCAL);
    EXPECT_FALSE(tio.c_lflag & (ICANON | ECHO));
    EXPECT_FALSE(tio.c_iflag & (IXON | IXOFF));
    EXPECT_EQ(FLog, TLog({"open"}));
}

// DTR cannot be seen on a pty and DSR never rises there, so no OnDsrOff.
TEST_F(ConnectorTest, EmptyNameClosesThePortOnceAndThenStaysQuiet)
{
    OpenAndSettle();
    FConnector->SetPortName("");
    ASSERT_TRUE(PumpUntil([&] { return Count("close") == 1; }));
    EXPECT_EQ(FConnector->Port(), nullptr);

    ASSERT_TRUE(PumpSteps(3));  // the open step keeps running for the empty name
    EXPECT_EQ(FLog, TLog({"open", "close"}));
}

TEST_F(ConnectorTest, SameNameAgainDoesNothing)
{
    OpenAndSettle();
    FConnector->SetPortName(FPty.SlavePath());
    EXPECT_EQ(PumpFor(300), 0);
    EXPECT_EQ(FLog, TLog({"open"}));
    EXPECT_NE(FConnector->Port(), nullptr);
}

TEST_F(ConnectorTest, EmptyThenSameNameForcesOneCloseAndOneOpen)
{
    OpenAndSettle();
    FConnector->SetPortName("");
    FConnector->SetPortName(FPty.SlavePath());
    ASSERT_TRUE(PumpUntil([&] { return Count("open") == 2; }));
    // The wait that the close cancelled is reported on the new port: a DSR
    // check that finds nothing changed.
    ASSERT_TRUE(PumpSteps(1));
    EXPECT_EQ(FLog, TLog({"open", "close", "open"}));
    EXPECT_NE(FConnector->Port(), nullptr);
}

TEST_F(ConnectorTest, FailedOpenKeepsPathAndReasonUntilAnOpenSucceeds)
{
    const std::string unique = std::to_string(getpid());
    const std::string missing = testing::TempDir() + "upk-no-such-port-" + unique;
    const std::string plainFile = testing::TempDir() + "upk-not-a-terminal-" + unique;
    std::ofstream(plainFile) << "x";
    struct TCase {
        std::string Name;
        std::string Reason;
        TErrorCategory Category;
        int Code;
    };
    for (const TCase& c : {TCase{missing, std::strerror(ENOENT), TErrorCategory::NotFound, ENOENT},
                           TCase{plainFile, "not a serial port", TErrorCategory::General, 0}}) {
        SCOPED_TRACE(c.Name);
        const int errors = Count("error");
        FConnector->SetPortName(c.Name);
        ASSERT_TRUE(PumpUntil([&] { return Count("error") > errors; }));
        EXPECT_EQ(FConnector->LastError().Message(), c.Name + ": " + c.Reason);
        // The code survives the silent abort, so callers act on it rather than on the text.
        EXPECT_EQ(FConnector->LastError().Category(), c.Category);
        EXPECT_EQ(FConnector->LastError().Code(), c.Code);
        EXPECT_EQ(FConnector->Port(), nullptr);
    }
    std::remove(plainFile.c_str());

    OpenAndSettle();
    EXPECT_EQ(FConnector->LastError().Message(), "");
    EXPECT_EQ(Count("close"), 0);  // a failed open never reports a close
}

TEST_F(ConnectorTest, MissingPortRetriesAboutEvery100msUntilTheNameIsCleared)
{
    FConnector->SetPortName(testing::TempDir() + "upk-no-such-port-" + std::to_string(getpid()));
    ASSERT_TRUE(PumpUntil([&] { return FErrorTimes.size() >= 6; }));
    // Five pauses of 100 ms lie between the first and the sixth attempt.
    const auto span = std::chrono::duration_cast<milliseconds>(FErrorTimes[5] - FErrorTimes[0]).count();
    EXPECT_GE(span, 400);
    EXPECT_LT(span, 3000);

    // The open step reads the name when it runs, so none of them fails now.
    FConnector->SetPortName("");
    const std::size_t errors = FErrorTimes.size();
    ASSERT_TRUE(PumpSteps(3));
    EXPECT_EQ(FErrorTimes.size(), errors);
    EXPECT_EQ(Count("open"), 0);
}

TEST_F(ConnectorTest, StopOnAnOpenPortClosesItOnceWithTheStopCode)
{
    OpenAndSettle();
    FConnector->Stop();
    EXPECT_EQ(FConnector->WaitFor(), -10);  // runs the close step meanwhile
    EXPECT_EQ(FLog, TLog({"open", "close"}));
    EXPECT_EQ(FConnector->Port(), nullptr);
}

// Window destruction clears the name and then stops. With both requests
// waiting when the loop looks, the stop ranks first: its close step, not an
// open step, and the stop code. The loop is held in its wait meanwhile, or it
// could wake on the name alone.
TEST_F(ConnectorTest, NameClearedThenStopTakesTheStopPath)
{
    OpenAndSettle();
    {
        TThreadHold hold(FConnector->Tid());
        ASSERT_TRUE(hold.WaitHeld());
        FConnector->SetPortName("");
        FConnector->Stop();
    }
    EXPECT_EQ(FConnector->WaitFor(), -10);
    EXPECT_EQ(FLog, TLog({"open", "close"}));
    EXPECT_EQ(FConnector->Port(), nullptr);
}

// The modem lines of the port as a test sets them; the rest is the pty.
struct TScriptedLines {
    std::mutex Mutex;
    bool Dsr = false;
    bool Readable = true;
    TEvent* Waiting = nullptr;  // the connector's outstanding line-event wait

    bool WaitOutstanding()
    {
        std::lock_guard lock(Mutex);
        return Waiting != nullptr;
    }
    void Set(bool dsr, bool readable)
    {
        std::lock_guard lock(Mutex);
        Dsr = dsr;
        Readable = readable;
    }
    // Completes the outstanding wait, as a change of a watched line does.
    void Fire()
    {
        std::lock_guard lock(Mutex);
        if (Waiting)
            Waiting->Set();
        Waiting = nullptr;
    }
};

class TScriptedDevice : public TComDevice {
public:
    TScriptedDevice(std::unique_ptr<TSerialDevice> device, TScriptedLines& lines)
        : TComDevice(std::move(device)), FLines(lines)
    {
    }
    bool ReadModemStatus(bool& dsr) override
    {
        std::lock_guard lock(FLines.Mutex);
        dsr = FLines.Readable && FLines.Dsr;
        return FLines.Readable;
    }
    TIoStart StartLineEventWait(TEvent& done) override
    {
        std::lock_guard lock(FLines.Mutex);
        done.Reset();
        FLines.Waiting = &done;
        return TIoStart::Pending;
    }
    void Close() override
    {
        FLines.Fire();  // closing ends the outstanding wait
        TComDevice::Close();
    }

private:
    TScriptedLines& FLines;
};

class ConnectorLinesTest : public ConnectorTest {
protected:
    TComConnector::TOpenDevice OpenDevice() override
    {
        return [this](const std::string& name) {
            return std::make_unique<TScriptedDevice>(TSerialDevice::Open(name), FLines);
        };
    }

    // Changes the lines with the connector's wait outstanding and runs the check that follows.
    void LinesChange(bool dsr, bool readable)
    {
        ASSERT_TRUE(PumpUntil([&] { return FLines.WaitOutstanding(); }));
        FLines.Set(dsr, readable);
        FLines.Fire();
        ASSERT_TRUE(PumpSteps(1));
    }

    TScriptedLines FLines;
};

TEST_F(ConnectorLinesTest, LineEventsReportOnlyAChangeOfDsr)
{
    struct TStep {
        const char* Name;
        bool Dsr;
        bool Readable;
        TLog Reported;
    };
    const TStep steps[] = {
        {"rise", true, true, {"dsr on"}},
        {"no change", true, true, {}},
        {"fall", false, true, {"dsr off"}},
        {"unreadable while inactive", true, false, {}},
        {"rise again", true, true, {"dsr on"}},
        {"unreadable counts as inactive", true, false, {"dsr off"}},
    };
    OpenAndSettle();
    for (const TStep& step : steps) {
        SCOPED_TRACE(step.Name);
        FLog.clear();
        LinesChange(step.Dsr, step.Readable);
        EXPECT_EQ(FLog, step.Reported);
        EXPECT_EQ(FConnector->Dsr(), step.Dsr && step.Readable);
    }
    EXPECT_NE(FConnector->Port(), nullptr);  // a failed read leaves the port open
}

TEST_F(ConnectorLinesTest, ClosingWithDsrActiveReportsItOffAndKeepsTheState)
{
    FLines.Set(true, true);
    OpenAndSettle();
    EXPECT_TRUE(FConnector->Dsr());
    EXPECT_EQ(FLog, TLog({"open"}));  // the state read at open is not reported

    FConnector->SetPortName("");
    ASSERT_TRUE(PumpUntil([&] { return Count("close") == 1; }));
    EXPECT_EQ(FLog, TLog({"open", "dsr off", "close"}));
    EXPECT_TRUE(FConnector->Dsr());  // until the next open reads the line

    // The wait the close ended is checked on the new port against what its open read.
    FLines.Set(false, true);
    OpenAndSettle();
    EXPECT_FALSE(FConnector->Dsr());
    EXPECT_EQ(FLog, TLog({"open", "dsr off", "close", "open"}));
}

TEST_F(ConnectorLinesTest, UnreadableStatusAtOpenClosesThePortAndReportsAnError)
{
    FLines.Set(false, false);
    FConnector->SetPortName(FPty.SlavePath());
    ASSERT_TRUE(PumpUntil([&] { return Count("error") == 1; }));
    EXPECT_EQ(FLog, TLog({"open", "error"}));  // no close: the port never counted as open
    EXPECT_EQ(FConnector->Port(), nullptr);
    EXPECT_TRUE(CanOpen(FPty.SlavePath()));
    EXPECT_EQ(FConnector->LastError().Message().rfind(FPty.SlavePath() + ": ", 0), 0u) << FConnector->LastError().Message();

    // The next attempt finds the status readable.
    FLines.Set(false, true);
    ASSERT_TRUE(PumpUntil([&] { return Count("open") == 2; }));
    EXPECT_EQ(FLog, TLog({"open", "error", "open"}));
    EXPECT_NE(FConnector->Port(), nullptr);
    EXPECT_EQ(FConnector->LastError().Message(), "");
}

TEST(ConnectorDestroyed, WithThePortOpenClosesItWithoutCallbacks)
{
    SetMainThread();
    TPty pty;
    ASSERT_EQ(pty.Error(), "");
    TLog log;
    auto connector = std::make_unique<TComConnector>(true);
    connector->OnOpen = [&](TComConnector*) { log.push_back("open"); };
    connector->OnError = [&](TComConnector*) { log.push_back("error"); };
    connector->OnClose = [&](TComConnector*) { log.push_back("close"); };
    connector->Resume();
    connector->SetPortName(pty.SlavePath());
    ASSERT_TRUE(PumpUntil([&] { return !log.empty(); }));

    connector.reset();  // without Stop first: must not wait for ever
    EXPECT_EQ(log, TLog({"open"}));
    EXPECT_TRUE(CanOpen(pty.SlavePath()));
}

TEST(ConnectorNotStarted, StopBeforeItRanEndsWithoutOpening)
{
    SetMainThread();
    TPty pty;
    ASSERT_EQ(pty.Error(), "");
    int callbacks = 0;
    TComConnector connector(true);
    connector.OnOpen = connector.OnError = connector.OnClose = [&](TComConnector*) { ++callbacks; };
    connector.SetPortName(pty.SlavePath());
    connector.Stop();
    EXPECT_EQ(connector.WaitFor(), 0);
    EXPECT_EQ(callbacks, 0);
    EXPECT_EQ(connector.Port(), nullptr);
}

}  // namespace
