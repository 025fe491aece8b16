#include "serial/COMConnector.h"

#include "platform/Error.h"
#include "serial/PtyHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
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
    TProbeConnector() : TComConnector(true) {}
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
    void SetUp() override
    {
        SetMainThread();
        ASSERT_EQ(FPty.Error(), "");
        FConnector = std::make_unique<TProbeConnector>();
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
    EXPECT_EQ(FConnector->LastError(), "");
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
        int Error;
    };
    for (const TCase& c : {TCase{missing, ENOENT}, TCase{plainFile, ENOTTY}}) {
        SCOPED_TRACE(c.Name);
        const int errors = Count("error");
        FConnector->SetPortName(c.Name);
        ASSERT_TRUE(PumpUntil([&] { return Count("error") > errors; }));
        EXPECT_EQ(FConnector->LastError(), c.Name + ": " + std::strerror(c.Error));
        EXPECT_EQ(FConnector->Port(), nullptr);
    }
    std::remove(plainFile.c_str());

    OpenAndSettle();
    EXPECT_EQ(FConnector->LastError(), "");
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

// Window destruction clears the name and then stops. Whether the loop sees
// both requests at once (stop path, -10) or wakes on the name first (open
// step, then the loop test ends it, 0) depends on how soon it wakes; either
// way the port is closed exactly once.
TEST_F(ConnectorTest, NameClearedThenStopClosesOnce)
{
    OpenAndSettle();
    FConnector->SetPortName("");
    FConnector->Stop();
    const int exitCode = FConnector->WaitFor();
    EXPECT_TRUE(exitCode == -10 || exitCode == 0) << exitCode;
    EXPECT_EQ(FLog, TLog({"open", "close"}));
    EXPECT_EQ(FConnector->Port(), nullptr);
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
