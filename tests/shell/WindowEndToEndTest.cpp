// The real window, operated through its controls, updating the simulated
// instrument on a pseudo-terminal.
#include "protocol/Updater.h"
#include "shell/Application.h"
#include "shell/ProgForm.h"
#include "shell/Program.h"
#include "shell/ShowMsg.h"
#include "sim/Simulator.h"
#include "ShellSupport.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <thread>

namespace {

// Counts the prompt window's appearances and disappearances.
class TVisibilityLog : public QObject {
public:
    int Shown = 0;
    int Hidden = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Show)
            ++Shown;
        else if (event->type() == QEvent::Hide)
            ++Hidden;
        // False passes the event on to the window; true would swallow it and the prompt would not
        // process its own show or hide.
        return false;
    }
};

// Runs the simulator on its own thread while the window works on the test's thread. The order is
// StartSimulator(), which writes the settings, then the form, which is given them, with
// RunSimulator() before the click on Start and JoinSimulator() before the report is read.
class WindowEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetApplicationTitle("Software Update");
        FFile = WriteSampleFile(FDir.Path() / "image.upk", 24);
    }

    void TearDown() override
    {
        // Stop comes before join, so a test that left early on a failed ASSERT does not wait here
        // for a simulator still running. The thread has to be joined before the fixture goes,
        // since destroying a joinable std::thread terminates the program.
        if (FSimulator)
            FSimulator->Stop();
        if (FSimThread.joinable())
            FSimThread.join();
        SetDialogsSuppressed(false);
    }

    TSimOptions Instrument(unsigned baud = 0) const
    {
        TSimOptions options;
        // The simulator expects the contents of the same file the window is given, so FFile must
        // be written first, as SetUp() does.
        options.Expect = ReadUpdateFile(FFile);
        options.HwVersion = THwVersion{105, 3, 2};
        options.SwVersion = 0x1203;
        options.StartOnOpen = true;
        options.StartDelayMs = 200;  // long enough to see the prompt before the instrument speaks
        options.Baud = baud;
        options.AnswerTimeoutMs = 2000;
        return options;
    }

    // The simulator on its pty, offered to the window through the settings file.
    void StartSimulator(const TSimOptions& options)
    {
        FSimulator = std::make_unique<TSimulator>(options);
        // The pty is opened first because its name goes into the settings. PortIndex=-1 starts
        // with no port chosen; the nonexistent Aaa is then entry 0 and the simulator entry 1.
        FPort = FSimulator->OpenPty();
        const std::string settings = "[Common]\r\nPortIndex=-1\r\nFileName=" + FFile +
                                     "\r\n[SerialComm]\r\nAaa=/nonexistent/ttyX\r\nSim=" + FPort + "\r\n";
        WriteBytes(SettingsFile(), TBytes(settings.begin(), settings.end()));
    }

    void RunSimulator()
    {
        // Assigning to a thread that is still joinable would terminate the program, so an earlier
        // run is joined first.
        if (FSimThread.joinable())
            FSimThread.join();
        FSimThread = std::thread([this] { FReport = FSimulator->Run(); });
    }

    TSimReport JoinSimulator()
    {
        // FReport is written on the simulator's thread; joining first makes the copy complete and
        // free of a race.
        FSimThread.join();
        return FReport;
    }

    TFormSetup FormSetup() const { return SetupWithSettings(SettingsFile()); }

    std::string SettingsFile() const { return FDir / "software-update.ini"; }

    // Chooses the simulator's port as the operator does: with the keyboard in the list.
    static void ChooseSimulatorPort(TFormProgFrm& form)
    {
        form.ComboBox1->setFocus();
        // Two presses take the index from -1 to 0 and then to 1, so this works only while nothing
        // is chosen.
        QTest::keyClick(form.ComboBox1, Qt::Key_Down);
        QTest::keyClick(form.ComboBox1, Qt::Key_Down);
    }

    TTempDir FDir{"upk-window"};
    // Holds answers queued ahead with Yes() and keeps the texts of each kind for the whole test,
    // so counts add up over several runs.
    TDialogScript FDialogs;
    std::string FFile;
    std::string FPort;
    std::unique_ptr<TSimulator> FSimulator;
    std::thread FSimThread;
    TSimReport FReport;
};

TEST_F(WindowEndToEndTest, StartUpdatesTheInstrumentTwiceOnTheSamePort)
{
    StartSimulator(Instrument());
    TFormProgFrm form(nullptr, FormSetup());
    ShowMsgFrm = new TShowMsgFrm();
    TVisibilityLog prompt;
    ShowMsgFrm->installEventFilter(&prompt);
    form.show();
    // Kept before the failed open, to compare with after a successful one.
    const QColor face = form.ComboBox1->palette().color(QPalette::Button);

    // First a port that cannot be opened: the list turns red until Stop.
    form.ComboBox1->setFocus();
    QTest::keyClick(form.ComboBox1, Qt::Key_Down);
    ASSERT_EQ(form.ComboBox1->currentIndex(), 0);
    // The answer has to be queued before the click, because the question comes up as a result of
    // it.
    FDialogs.Yes();
    QTest::mouseClick(form.BitBtn1, Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return form.ComboBox1->palette().color(QPalette::Button) == QColor(Qt::red); }));
    // The same button, now acting as Stop.
    QTest::mouseClick(form.BitBtn1, Qt::LeftButton);
    ASSERT_EQ(FDialogs.Texts(TDialogKind::Message).size(), 1u);
    EXPECT_EQ(prompt.Shown, 0);

    QTest::keyClick(form.ComboBox1, Qt::Key_Down);
    ASSERT_EQ(form.ComboBox1->currentText().toStdString(), FPort);

    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        RunSimulator();
        FDialogs.Yes();  // the instrument is switched off
        QTest::mouseClick(form.BitBtn1, Qt::LeftButton);
        EXPECT_EQ(form.BitBtn1->text(), "Stop");

        // The prompt shows once the port is open and goes at the instrument's first frame.
        ASSERT_TRUE(WaitFor([&] { return prompt.Shown == run; }));
        ASSERT_TRUE(WaitFor([&] { return prompt.Hidden >= run && !ShowMsgFrm->isVisible(); }));
        ASSERT_TRUE(WaitFor([&] { return form.BitBtn1->text() == "Start"; }));
        // The open that worked turned the list back.
        EXPECT_EQ(form.ComboBox1->palette().color(QPalette::Button), face);

        const TSimReport report = JoinSimulator();
        EXPECT_TRUE(report.Passed) << report.Reason;
        EXPECT_EQ(report.Received.size(), 24u);
        const auto messages = FDialogs.Texts(TDialogKind::Message);
        // One message is left from the failed open and each run adds one: 2 after the first run, 3
        // after the second.
        ASSERT_EQ(messages.size(), static_cast<std::size_t>(run + 1));
        EXPECT_EQ(messages.back(), kPowerCycleMessage);
        // With 24 records the bar ends at 23, the last one counted from 0.
        EXPECT_EQ(form.ProgressBar1->value(), 23);
        EXPECT_EQ(form.Label1->text(), "Updating progress:");
        EXPECT_EQ(form.windowTitle().toStdString(), "Software Update - 'image.upk'");
    }
    // One question for each of the three starts: the failed open and the two runs.
    EXPECT_EQ(FDialogs.Texts(TDialogKind::Question).size(), 3u);
    EXPECT_TRUE(FDialogs.Texts(TDialogKind::Warning).empty());
    // Called by hand because this test does not go through RunProgram(). The settings are read
    // back only after it, and must hold index 1 instead of the initial -1.
    form.Logic().FormDestroy();
    delete ShowMsgFrm;
    EXPECT_EQ(ShowMsgFrm, nullptr);
    EXPECT_NE(ReadText(SettingsFile()).find("PortIndex=1\r\n"), std::string::npos);
}

// RunProgram() does not return until the program ends, so a timer plays the operator. Each tick
// looks at the window's state and takes the next step: choose the port and start, then close once
// the bar reaches 3.
TEST_F(WindowEndToEndTest, ClosingMidRunEndsPromptlyAndWritesTheSettings)
{
    StartSimulator(Instrument(38400));
    RunSimulator();
    QElapsedTimer sinceClose;
    bool closed = false;
    // The operator's part, driven from the program's own event loop.
    QTimer driver;
    driver.setInterval(20);
    QObject::connect(&driver, &QTimer::timeout, [&] {
        TFormProgFrm* form = FormProgFrm;
        // There is no window until RunProgram() has made one, and nothing more to do once it has
        // been closed.
        if (!form || closed)
            return;
        // True only before the first start: the index is 1 from then on, so a run that ended would
        // not be started again.
        if (form->BitBtn1->text() == "Start" && form->ComboBox1->currentIndex() != 1) {
            ChooseSimulatorPort(*form);
            FDialogs.Yes();
            QTest::mouseClick(form->BitBtn1, Qt::LeftButton);
        } else if (form->ProgressBar1->value() >= 3) {
            // Set before close(), so that a tick arriving during it returns at once.
            closed = true;
            sinceClose.start();
            form->close();
        }
    });
    driver.start();
    EXPECT_EQ(RunProgram(FormSetup()), 0);
    driver.stop();
    // Without a close the timer below was never started and its reading would mean nothing.
    ASSERT_TRUE(closed);
    // The I/O thread gets 5 s to stop, then the connector closes the port.
    EXPECT_LT(sinceClose.elapsed(), 8000);

    const TSimReport report = JoinSimulator();
    EXPECT_FALSE(report.Passed);
    EXPECT_EQ(report.Outcome, TSimOutcome::PortClosed);
    const std::string settings = ReadText(SettingsFile());
    EXPECT_NE(settings.find("PortIndex=1\r\n"), std::string::npos) << settings;
    EXPECT_NE(settings.find("FileName=" + FFile + "\r\n"), std::string::npos) << settings;
    EXPECT_TRUE(FDialogs.Texts(TDialogKind::Error).empty());
}

TEST_F(WindowEndToEndTest, ClosingWhileAQuestionIsOpenEndsCleanly)
{
    TSimOptions options = Instrument();
    options.HwVersion = THwVersion{106, 3, 2};  // hardware the file does not fit: the window asks
    StartSimulator(options);
    RunSimulator();
    bool asked = false;
    // The hardware question as a modal box: a nested loop, left only when the program quits.
    FDialogs.OnRequest = [&](const TDialogRequest& request) {
        // Other requests, such as the question at Start, go through to the queued answer.
        if (request.Kind != TDialogKind::Question || request.Text != kHwQuestion)
            return;
        asked = true;
        // Scheduled before the nested loop is entered, since exec() blocks; the timer then fires
        // inside that loop.
        QTimer::singleShot(100, [] { FormProgFrm->close(); });
        QEventLoop modal;
        modal.exec();
    };
    bool started = false;
    // Runs only when the program's event loop turns, by which time FormProgFrm is expected to
    // exist.
    QTimer::singleShot(0, [&] {
        ChooseSimulatorPort(*FormProgFrm);
        FDialogs.Yes();
        QTest::mouseClick(FormProgFrm->BitBtn1, Qt::LeftButton);
        started = true;
    });
    QElapsedTimer elapsed;
    elapsed.start();
    EXPECT_EQ(RunProgram(FormSetup()), 0);
    EXPECT_TRUE(started);
    EXPECT_TRUE(asked);
    // Measured over the whole program, from before the window exists, unlike the limit in the
    // previous test, which counts from the close.
    EXPECT_LT(elapsed.elapsed(), 15000);
    const TSimReport report = JoinSimulator();
    EXPECT_EQ(report.Outcome, TSimOutcome::PortClosed);
    EXPECT_NE(ReadText(SettingsFile()).find("FileName=" + FFile), std::string::npos);
}

}  // namespace
