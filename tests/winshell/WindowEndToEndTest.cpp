// The window against the simulated instrument on a COM port of the wine
// prefix (tests/wine/window_under_wine.sh sets the ports up and checks the
// simulator's verdict): Start clicked, questions answered through the seam,
// every page sent, the prompt until the first frame, the final message, a
// second run, and a close in the middle of a run.
#include "WinShellSupport.h"

#include <commctrl.h>

#include <chrono>
#include <cstdlib>

namespace {

std::string Env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

class WindowEndToEndTest : public TWindowFixture {
protected:
    // The window on `port` with the simulator's file remembered in the settings.
    TFormProgFrm& OpenOn(const std::string& port)
    {
        WriteSettings("[Common]\r\nFileName=" + Env("UPK_WINSHELL_FILE") + "\r\nPortIndex=0\r\n");
        return Open({{"Serial9", port}});
    }
    bool Wait(const std::function<bool()>& condition, int timeoutMs = 60000)
    {
        return PumpMessagesUntil(condition, timeoutMs);
    }
    std::size_t Messages() const { return FDialogs.Texts(TDialogKind::Message).size(); }
    int Max() { return static_cast<int>(SendMessageW(FForm->Control("ProgressBar1"), PBM_GETRANGE, FALSE, 0)); }
};

TEST_F(WindowEndToEndTest, TwoRunsThroughTheWindowSendEveryPage)
{
    const std::string port = Env("UPK_WINSHELL_PORT");
    if (port.empty())
        GTEST_SKIP() << "needs UPK_WINSHELL_PORT and UPK_WINSHELL_FILE (tests/wine/window_under_wine.sh)";
    TFormProgFrm& form = OpenOn(port);

    for (std::size_t run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        FDialogs.Yes();
        Click("BitBtn1");
        ASSERT_EQ(form.ControlText("BitBtn1"), "Stop");
        // The instrument waits a moment after the open: the prompt shows, then goes at its first frame.
        ASSERT_TRUE(Wait([&] { return ShowMsgFrm->Visible(); })) << "the prompt was not shown";
        ASSERT_TRUE(Wait([&] { return !ShowMsgFrm->Visible() && Progress() > 0; }))
            << "the prompt stayed or no page arrived";
        ASSERT_TRUE(Wait([&] { return Messages() == run; })) << "no final message; progress " << Progress();
        // The bar stands at the last page's number, as the instrument reported it written.
        EXPECT_GT(Max(), 1);
        EXPECT_EQ(Progress(), Max() - 1);
        EXPECT_EQ(form.ControlText("BitBtn1"), "Start");
        EXPECT_EQ(form.ControlText("Label1"), form.Logic().Updater().ProgressCaption());
        EXPECT_EQ(form.ControlTextColour("Label1"), TFormColour::Default);
        EXPECT_FALSE(ShowMsgFrm->Visible());
    }
    const auto messages = FDialogs.Texts(TDialogKind::Message);
    EXPECT_EQ(messages[0], messages[1]);
    EXPECT_EQ(FDialogs.Texts(TDialogKind::Question).size(), 2u);
    EXPECT_TRUE(FDialogs.Texts(TDialogKind::Warning).empty());

    // The port is closed before the settings are written.
    ASSERT_TRUE(Wait([&] { return !form.Logic().Updater().Connector() || !form.Logic().Updater().Connector()->PortOpen(); }));
    form.Logic().FormDestroy();
    EXPECT_NE(ReadText(FSettings).find("PortIndex=0\r\n"), std::string::npos);
}

TEST_F(WindowEndToEndTest, ClosingInTheMiddleOfARunEndsWithinTheTakeDownBound)
{
    const std::string port = Env("UPK_WINSHELL_SLOW_PORT");
    if (port.empty())
        GTEST_SKIP() << "needs UPK_WINSHELL_SLOW_PORT and UPK_WINSHELL_FILE (tests/wine/window_under_wine.sh)";
    TFormProgFrm& form = OpenOn(port);
    FDialogs.Yes();
    Click("BitBtn1");
    ASSERT_TRUE(Wait([&] { return Progress() > 0; }));

    const auto closed = std::chrono::steady_clock::now();
    PostMessageW(form.Handle(), WM_CLOSE, 0, 0);
    EXPECT_FALSE(Wait([] { return false; }, 10000)) << "the loop did not end";
    MSG message;
    EXPECT_TRUE(PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
    form.Logic().FormDestroy();
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - closed).count();
    EXPECT_LT(elapsed, TUpdater::kTakeDownWaitMs);
    EXPECT_LT(Progress(), Max());
    EXPECT_EQ(ReadText(FSettings).rfind("[Common]\r\nFileName=" + Env("UPK_WINSHELL_FILE") + "\r\nPortIndex=0\r\n", 0),
              0u);
    // Nothing was asked or told after the close.
    EXPECT_EQ(FDialogs.Requests.size(), 1u);
}

}  // namespace
