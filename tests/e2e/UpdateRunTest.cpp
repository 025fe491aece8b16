// End to end: the updater core on the real serial link against the simulated
// instrument on a pseudo-terminal, both in this process.
#include "platform/Thread.h"
#include "protocol/SerialLink.h"
#include "protocol/Updater.h"
#include "sim/Simulator.h"
#include "support/Files.h"
#include "support/SampleFile.h"
#include "updatefile/UpdateFile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <optional>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

// A front-end that answers from a script and remembers what it was shown.
class TScriptedView : public TUpdaterView, public TRunObserver {
public:
    // Used up from the front, one for each question. Once the script is empty, AskYesNo answers
    // no, so a question the test did not foresee is declined but still shows up in Questions.
    std::deque<bool> Answers;
    std::vector<std::string> Questions;
    std::vector<std::string> Messages;
    std::vector<std::string> Errors;
    // StartSimulator puts the name of the simulator's pty here, and SelectedPort hands it to the
    // updater.
    std::string Port;
    int Position = 0;
    int Prompts = 0;

    void ShowProgress(int position, int) override { Position = position; }
    void ShowPrompt(const std::string&) override { ++Prompts; }
    bool AskYesNo(TQuestion, const std::string&, const std::string& question) override
    {
        Questions.push_back(question);
        if (Answers.empty())
            return false;
        const bool answer = Answers.front();
        Answers.pop_front();
        return answer;
    }
    void ShowMessage(TRunOutcome, const std::string&, const std::string& text) override { Messages.push_back(text); }
    bool ChooseFile(std::string&) override { return false; }
    std::optional<std::string> SelectedPort() override { return Port; }
    // Errors that ended a run under way; every end is kept as well.
    void RunEnded(const TRunEnd& end) override
    {
        // Ends keeps every cause, while Errors takes only the two below. An empty Errors therefore
        // does not mean that no run has ended.
        Ends.push_back(end);
        if (end.Cause == TEndCause::RunError || end.Cause == TEndCause::PortFailed)
            Errors.push_back(end.Text);
    }
    std::vector<TRunEnd> Ends;
};

// The test's own thread plays the main thread and drives the updater, while the simulator runs in
// FSimThread on the other end of the pty. A test starts the simulator first, which sets the port,
// then calls Start, pumps until RunOver, and joins the simulator before it reads the report.
class UpdateRunTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetMainThread();
        FTemp.emplace("upk-e2e");
        FDir = FTemp->Path();

        // 12 pages of 32 words, the last one 5 words short.
        const TBytes bytes =
            PackSampleFile({.Pages = 12,
                            .PageSize = 72,
                            .ShortBy = 10,
                            .HwList = {3, 7},
                            .SwList = {0x1203, 0x1204},
                            .PageHeader = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7},
                            .Byte = [](std::size_t i) { return static_cast<std::uint8_t>(i * 31 + 7); }});
        FFile = (FDir / "image.upk").string();
        WriteBytes(FFile, bytes);

        FUpdater = std::make_unique<TUpdater>(FView, CreateSerialLink);
        // The view is passed twice because it has two roles: the updater asks and shows through
        // it, and RunEnded reaches it as an observer.
        FUpdater->AttachObserver(FView);
        FUpdater->LinkSetUp();
        FUpdater->SetFileNameEdit(FFile);
        FUpdater->SetDialogFileName(FFile);
    }

    // The updater goes first, while the simulator still holds its end of the line. The thread must
    // be joined even after a failed assertion, since destroying a joinable std::thread terminates
    // the process.
    void TearDown() override
    {
        FUpdater.reset();
        StopSimulator();
        FTemp.reset();
    }

    // The instrument, switched on when the updater opens the port, on a line as fast as the pty goes.
    TSimOptions Instrument() const
    {
        TSimOptions options;
        options.Expect = ReadUpdateFile(FFile);
        // The defaults satisfy the file: revision 3 is in HwList and 0x1203 in SwList, so a plain
        // run raises no question about versions. Each test changes only what it is about.
        options.HwVersion = THwVersion{105, 3, 2};
        options.SwVersion = 0x1203;
        options.StartOnOpen = true;
        options.Baud = 0;
        options.AnswerTimeoutMs = 300;
        options.Seed = 7;
        return options;
    }

    // No thread may still be running an earlier simulator here, because the assignment destroys
    // that one before RunSimulatorAgain gets to its join.
    void StartSimulator(const TSimOptions& options)
    {
        FSimulator = std::make_unique<TSimulator>(options);
        FView.Port = FSimulator->OpenPty();
        RunSimulatorAgain();
    }

    // Runs the same simulator on the same pty once more, so FView.Port stays valid. The join comes
    // first because assigning to a joinable std::thread terminates the process.
    void RunSimulatorAgain()
    {
        if (FSimThread.joinable())
            FSimThread.join();
        FSimThread = std::thread([this] { FReport = FSimulator->Run(); });
    }

    // Waits for the run to end by itself; when the instrument would go on waiting, call
    // StopSimulator first. FReport is written by the thread, so it may be read only after a join.
    // A second call returns the same report.
    TSimReport JoinSimulator()
    {
        if (FSimThread.joinable())
            FSimThread.join();
        return FReport;
    }

    void StopSimulator()
    {
        if (FSimulator)
            FSimulator->Stop();
        if (FSimThread.joinable())
            FSimThread.join();
    }

    // Runs the main thread's share of the work until `done` or the deadline.
    template <typename TCondition>
    bool PumpUntil(TCondition done, std::chrono::milliseconds limit = 20s)
    {
        // The limit is checked only between calls of CheckSynchronize, so work that blocks in
        // there can overrun it. The condition is tested before the clock, so one fulfilled late
        // still counts.
        const auto deadline = TClock::now() + limit;
        while (!done()) {
            if (TClock::now() > deadline)
                return false;
            CheckSynchronize(20);
        }
        return true;
    }

    // Running alone is not enough: the port must be closed as well before another run can open it.
    // Not usable after LinkTakeDown, which leaves no connector.
    bool RunOver() const { return !FUpdater->Running() && !FUpdater->Connector()->PortOpen(); }

    void Start()
    {
        // Put in front of what the test has scripted, because this question comes first: {true}
        // for a waiver becomes {true, true}.
        FView.Answers.push_front(true);  // the instrument is switched off
        FUpdater->ActionProgramExecute();
        ASSERT_TRUE(FUpdater->Running());
    }

    // Optional so that SetUp and TearDown can be repeated within one test, each time with a new
    // folder.
    std::optional<TTempDir> FTemp;
    fs::path FDir;
    std::string FFile;
    TScriptedView FView;
    std::unique_ptr<TUpdater> FUpdater;
    std::unique_ptr<TSimulator> FSimulator;
    std::thread FSimThread;
    TSimReport FReport;
};

struct TCompleteCase {
    const char* Name;
    void (*Adjust)(TSimOptions&);
};

// Runs that must complete with every page verified, whatever the line throws at them.
TEST_F(UpdateRunTest, CompletesAndTheInstrumentHoldsTheImage)
{
    const std::vector<TCompleteCase> cases = {
        {"plain", [](TSimOptions&) {}},
        {"random flag nibbles", [](TSimOptions& o) { o.RandomFlags = true; }},
        {"random page order", [](TSimOptions& o) { o.Order = TPageOrder::Random; }},
        {"garbage and corrupted requests", [](TSimOptions& o) {
             o.Garbage = 0.4;
             o.Corrupt = 0.2;
             o.Retries = 20;
         }},
        {"an unknown frame type first", [](TSimOptions& o) { o.UnknownType = 9; }},
        {"every frame split in two", [](TSimOptions& o) { o.Split = 1.0; }},
        {"loading an instrument without software", [](TSimOptions& o) {
             // 0x7777 is not in the file's SwList, so this case also shows that the list does not
             // hold up an instrument being loaded.
             o.Loading = true;
             o.SwVersion = 0x7777;
         }},
    };
    for (const TCompleteCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // The framework has already called SetUp once, so each case first undoes the one before,
        // and the last is left to the framework's TearDown. The view is replaced in between, while
        // no updater refers to it.
        TearDown();
        FView = TScriptedView{};
        SetUp();
        TSimOptions options = Instrument();
        c.Adjust(options);
        StartSimulator(options);
        Start();
        ASSERT_TRUE(PumpUntil([&] { return RunOver(); }));
        const TSimReport report = JoinSimulator();
        EXPECT_TRUE(report.Passed) << report.Reason;
        EXPECT_EQ(report.Received.size(), 12u);
        EXPECT_EQ(FView.Messages, std::vector<std::string>{kPowerCycleMessage});
        EXPECT_TRUE(FView.Questions.size() == 1u) << "only the start question";
        EXPECT_TRUE(FView.Errors.empty());
        if (options.Split > 0) {
            // The equality holds only because Split is 1.0; a smaller share would leave some
            // frames whole.
            EXPECT_EQ(report.SplitFrames, report.Requests + report.ProgressReports);
        }
        if (options.Corrupt > 0) {
            // Garbage and corruption come by chance, so the test asks only that each happened at
            // least once.
            EXPECT_GT(report.CorruptedRequests, 0);
            EXPECT_GT(report.GarbageBursts, 0);
        }
    }
}

TEST_F(UpdateRunTest, WaivedHardwareTestEndsTheRunAndTheNextRunCompletes)
{
    TSimOptions options = Instrument();
    options.HwVersion = THwVersion{105, 9, 2};  // revision 9 is not in the file's list
    StartSimulator(options);
    FView.Answers = {true};  // waive the hardware test
    Start();
    ASSERT_TRUE(PumpUntil([&] { return RunOver(); }));
    EXPECT_TRUE(FUpdater->HwCheckCancelled());
    EXPECT_EQ(FView.Messages, std::vector<std::string>{kIncompleteMessage});
    // The instrument has not received its image, so its run has to be stopped before it can be
    // joined.
    StopSimulator();
    EXPECT_FALSE(JoinSimulator().Passed);

    // The simulator still reports revision 9 and only the start question has an answer, so this
    // run must complete on the waiver already given.
    RunSimulatorAgain();
    Start();
    ASSERT_TRUE(PumpUntil([&] { return RunOver(); }));
    const TSimReport second = JoinSimulator();
    EXPECT_TRUE(second.Passed) << second.Reason;
    EXPECT_EQ(FView.Messages.back(), kPowerCycleMessage);
    EXPECT_EQ(FView.Prompts, 2);
}

TEST_F(UpdateRunTest, TwoRunsInARowOnTheSamePort)
{
    StartSimulator(Instrument());
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        if (run > 0)
            RunSimulatorAgain();
        Start();
        ASSERT_TRUE(PumpUntil([&] { return RunOver(); }));
        const TSimReport report = JoinSimulator();
        EXPECT_TRUE(report.Passed) << report.Reason;
        // A retry in the second run would mean that the first had left something behind on the
        // port.
        EXPECT_EQ(report.Retries, 0);
    }
    EXPECT_EQ(FView.Messages, (std::vector<std::string>{kPowerCycleMessage, kPowerCycleMessage}));
}

TEST_F(UpdateRunTest, DefectiveDeviceEndsTheRun)
{
    TSimOptions options = Instrument();
    options.DefectiveAt = 4;
    StartSimulator(options);
    Start();
    ASSERT_TRUE(PumpUntil([&] { return RunOver(); }));
    EXPECT_EQ(FView.Messages, std::vector<std::string>{kIncompleteMessage});
    EXPECT_EQ(FUpdater->LastError(), kDefectiveError);
    EXPECT_EQ(JoinSimulator().Outcome, TSimOutcome::Defective);
}

TEST_F(UpdateRunTest, StopInTheMiddle)
{
    TSimOptions options = Instrument();
    // Slows the instrument down so that pages are still outstanding when the stop comes at
    // position 3 of 12.
    options.WriteMs = 20;
    StartSimulator(options);
    Start();
    ASSERT_TRUE(PumpUntil([&] { return FView.Position >= 3; }));
    FUpdater->ExecuteActionStop();
    ASSERT_TRUE(PumpUntil([&] { return RunOver(); }));
    EXPECT_EQ(FView.Messages, std::vector<std::string>{kIncompleteMessage});
    StopSimulator();
    EXPECT_FALSE(JoinSimulator().Passed);
}

// An error that ends the I/O thread must not hold the main thread for the
// stopped event's full 10 s when the run is stopped afterwards.
TEST_F(UpdateRunTest, StopAfterAnErrorDoesNotWaitForTheStoppedEvent)
{
    TSimOptions options = Instrument();
    // The file has only 12 pages, so the updater must reject this request.
    options.BadPage = 40;
    StartSimulator(options);
    Start();
    // Waits for the error and not for RunOver, since the run still counts as running after it and
    // has to be stopped.
    ASSERT_TRUE(PumpUntil([&] { return !FUpdater->LastError().empty(); }));
    EXPECT_EQ(FUpdater->LastError(), "Incorrect page number: 40");
    EXPECT_TRUE(FUpdater->Running());
    // Taken before the stop because PumpUntil starts its own 8 s only once ExecuteActionStop has
    // returned. Time blocked inside that call is caught by the last check, and 8 s is short enough
    // to expose a full 10 s wait.
    const auto before = TClock::now();
    FUpdater->ExecuteActionStop();
    ASSERT_TRUE(PumpUntil([&] { return RunOver(); }, 8s));
    EXPECT_LT(TClock::now() - before, 8s);
}

TEST_F(UpdateRunTest, ClosingDuringARunReturnsPromptly)
{
    TSimOptions options = Instrument();
    options.WriteMs = 20;
    StartSimulator(options);
    Start();
    ASSERT_TRUE(PumpUntil([&] { return FView.Position >= 2; }));
    const auto before = TClock::now();
    // Blocks until the link is down, with no pumping in between, so the time is measured around
    // the call itself.
    FUpdater->LinkTakeDown();
    // The terminate request alone never raises the stopped event; the wait ends with the thread.
    EXPECT_LT(TClock::now() - before, 4s);
    EXPECT_EQ(FUpdater->Connector(), nullptr);
}

}  // namespace
