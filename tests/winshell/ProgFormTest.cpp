// The Win32 main window: start-up from the settings file, the settings at
// exit, the Start/Stop button, and what the window tells the operator when a
// file is rejected or a run stops answering.
#include "WinShellSupport.h"

#include "protocol/Frames.h"
#include "protocol/UpdaterFakes.h"
#include "winshell/Application.h"

#include <commctrl.h>

#include <memory>

namespace {

std::string Text(HWND window)
{
    wchar_t text[512] = {};
    GetWindowTextW(window, text, 512);
    return Narrow(text);
}

struct TStartCase {
    const char* Name;
    const char* Settings;  // nullptr: no file
    int PortCount;
    int Selected;
    const char* Caption;
};

class ProgFormTest : public TWindowFixture {
protected:
    std::vector<std::string> FLinkLog;  // outlives the window, whose fake link writes to it
};

TEST_F(ProgFormTest, StartsFromTheSettingsFile)
{
    const TStartCase cases[] = {
        {"no settings file", nullptr, 2, 0, "Software Update"},
        {"index -1", "[Common]\r\nPortIndex=-1\r\n", 2, -1, "Software Update"},
        {"index 3 of two ports", "[Common]\r\nPortIndex=3\r\n", 2, -1, "Software Update"},
        {"index 5 of eight ports", "[Common]\r\nPortIndex=5\r\n", 8, -1, "Software Update"},
        {"index 3 of eight ports", "[Common]\r\nPortIndex=$3\r\n", 8, 3, "Software Update"},
        {"an empty title", "[Common]\r\nTitle=\r\n", 2, 0, ""},
        {"a bare title line", "[Common]\r\nTitle\r\n", 2, 0, "Software Update"},
        {"a title of its own", "[Common]\r\nTitle=Updater\r\n", 2, 0, "Updater"},
    };
    for (const TStartCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TearDown();
        SetUp();
        SetApplicationTitle(kDefaultTitle);
        if (c.Settings)
            WriteSettings(c.Settings);
        TFormProgFrm& form = Open(Ports(c.PortCount));
        EXPECT_EQ(form.Controls().ItemCount(TControlId::ComboBox1), c.PortCount);
        EXPECT_EQ(form.Controls().ItemIndex(TControlId::ComboBox1), c.Selected);
        EXPECT_EQ(Text(form.Handle()), c.Caption);
        EXPECT_EQ(ApplicationTitle(), c.Caption);
        EXPECT_EQ(Text(form.Control("FileNameEdit")), "");
    }
    SetApplicationTitle(kDefaultTitle);
}

TEST_F(ProgFormTest, PortsFollowTheOrderOfTheirNamesAndTheSettingsAddTheirOwn)
{
    WriteSettings("[SerialComm]\r\nExtra=COM9\r\n");
    TFormProgFrm& form = Open({{"Serial2", "COM1"}, {"Serial10", "COM7"}});
    ASSERT_EQ(form.Controls().ItemCount(TControlId::ComboBox1), 3);
    EXPECT_EQ(form.Controls().ItemText(TControlId::ComboBox1, 0), "COM9");
    EXPECT_EQ(form.Controls().ItemText(TControlId::ComboBox1, 1), "COM7");
    EXPECT_EQ(form.Controls().ItemText(TControlId::ComboBox1, 2), "COM1");
}

TEST_F(ProgFormTest, TheSettingsAreWrittenAtExitKeepingTheTitle)
{
    const std::string file = WriteSampleFile(FDir / "a.upk");
    WriteSettings("; a comment\r\n[Common]\r\nTitle=Mine\r\nFileName=" + file + "\r\nPortIndex=1\r\n");
    TFormProgFrm& form = Open(Ports(3));
    EXPECT_EQ(Text(form.Control("FileNameEdit")), file);
    form.Controls().SetItemIndex(TControlId::ComboBox1, 2);
    form.Logic().FormDestroy();
    EXPECT_EQ(ReadText(FSettings), "[Common]\r\nTitle=Mine\r\nFileName=" + file + "\r\nPortIndex=2\r\n\r\n");

    // A new file has exactly the two keys; nothing selected is -1.
    TearDown();
    SetUp();
    TFormProgFrm& fresh = Open(Ports(0));
    fresh.Logic().FormDestroy();
    EXPECT_EQ(ReadText(FSettings), "[Common]\r\nPortIndex=-1\r\nFileName=\r\n\r\n");
    SetApplicationTitle(kDefaultTitle);
}

// The program's own run: the loop ends, the settings cannot be written, the
// error display names the file, and the program still ends.
TEST_F(ProgFormTest, SettingsThatCannotBeWrittenAreReportedAtExit)
{
    const std::string settings = Utf8Text(FDir / "missing-folder" / "software-update.ini");
    TFormSetup setup;
    setup.SettingsPath = settings;
    setup.PortList = [](const std::vector<TPortEntry>&) { return Ports(1); };
    PostQuitMessage(0);
    EXPECT_EQ(RunProgram(std::move(setup)), 0);
    EXPECT_EQ(FormProgFrm, nullptr);
    EXPECT_EQ(ShowMsgFrm, nullptr);
    const auto errors = FDialogs.Texts(TDialogKind::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Cannot create file " + settings + ".");
}

TEST_F(ProgFormTest, AFileNamedOnTheCommandLineIsReadAsIfChosen)
{
    const std::string file = WriteSampleFile(FDir / "cmd.upk");
    TFormProgFrm& form = Open();
    form.Logic().Updater().SetHwCheckCancelled(true);
    form.Logic().ChooseInitialFile(file);
    EXPECT_EQ(Text(form.Control("FileNameEdit")), file);
    EXPECT_EQ(form.Controls().ItemCount(TControlId::CLMemo), 2);
    EXPECT_EQ(form.Controls().ItemText(TControlId::CLMemo, 0), "2.105.3");  // sorted by the list itself
    EXPECT_EQ(form.Controls().ItemCount(TControlId::SCLMemo), 2);
    EXPECT_FALSE(IsWindowVisible(form.Control("Label4")));
    EXPECT_EQ(SendMessageW(form.Control("ProgressBar1"), PBM_GETRANGE, FALSE, 0), 12);
    EXPECT_TRUE(FDialogs.Requests.empty());
}

// What is shown is what would be flashed: a rejected file is named with its
// reason, and Start says so again instead of asking its question.
TEST_F(ProgFormTest, ARejectedFileIsNamedAndStartDoesNotAsk)
{
    const std::string bad = Utf8Text(FDir / "bad.upk");
    WriteBytes(bad, TBytes(25, 0x42));
    TFormProgFrm& form = Open();
    FDialogs.Choose(bad);
    Click("SpeedButton1");
    const auto warnings = FDialogs.Texts(TDialogKind::Warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], bad + ": Bad file format. File is 25 bytes long, shorter than the 26-byte header.");
    EXPECT_EQ(FDialogs.Requests.back().Caption, kDefaultTitle);

    FDialogs.Yes();  // would confirm the start question, were it asked
    Click("BitBtn1");
    EXPECT_TRUE(FDialogs.Texts(TDialogKind::Question).empty());
    ASSERT_EQ(FDialogs.Texts(TDialogKind::Warning).size(), 2u);
    EXPECT_EQ(FDialogs.Texts(TDialogKind::Warning)[1], warnings[0]);
    EXPECT_EQ(Text(form.Control("BitBtn1")), "Start");
}

// What the Qt window refuses, this one refuses in the same words: a file of no
// pages, and a name from the command line that the settings file could not
// keep, which leaves the settings file as it was.
TEST_F(ProgFormTest, AFileOfNoPagesAndANameWithALineBreakAreRefused)
{
    const std::string good = WriteSampleFile(FDir / "good.upk");
    const std::string empty = WriteSampleFile(FDir / "empty.upk", 0);
    const std::string before = "[Common]\r\nPortIndex=0\r\nFileName=" + good + "\r\n\r\n";
    WriteSettings(before);
    TFormProgFrm& form = Open(Ports(1));
    form.Logic().ChooseInitialFile(empty);
    form.Logic().ChooseInitialFile(Utf8Text(FDir) + "\\x\nLowLatency=1\n[SerialComm]\nevil=COM1\ny.upk");
    const auto warnings = FDialogs.Texts(TDialogKind::Warning);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0], empty + ": the update file holds no pages; there is nothing to write.");
    EXPECT_EQ(warnings[1], Utf8Text(FDir) + "\\x\\nLowLatency=1\\n[SerialComm]\\nevil=COM1\\ny.upk: Its name holds a "
                                             "line break, which the settings file cannot keep; rename the file.");

    Click("BitBtn1");  // no such file here: the chooser comes, is cancelled, and the reason is said again
    EXPECT_TRUE(FDialogs.Texts(TDialogKind::Question).empty());
    EXPECT_EQ(FDialogs.Texts(TDialogKind::Warning).size(), 3u);
    form.Logic().FormDestroy();
    EXPECT_EQ(ReadText(FSettings), before);
}

// A run on a scripted link: the button's binding and hint, the prompt until
// the first frame, the indicator, and the stall after a No to a version question.
TEST_F(ProgFormTest, ARefusedVersionStallsTheRunUntilStop)
{
    const std::string file = WriteSampleFile(FDir / "c.upk");
    WriteSettings("[Common]\r\nFileName=" + file + "\r\n");
    TFakePort* port = nullptr;
    TFormProgFrm& form = Open(Ports(1), [&] {
        auto made = std::make_unique<TFakePort>(FLinkLog);
        port = made.get();
        return made;
    });
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(form.ToolTipText("BitBtn1"), "Start of software updating");

    FDialogs.Yes();
    Click("BitBtn1");
    ASSERT_EQ(FDialogs.Texts(TDialogKind::Question).size(), 1u);
    EXPECT_EQ(Text(form.Control("BitBtn1")), "Stop");
    EXPECT_EQ(form.ToolTipText("BitBtn1"), "");
    EXPECT_EQ(port->Name, "COM1");

    port->Open();
    ASSERT_TRUE(ShowMsgFrm->Visible());
    EXPECT_EQ(Text(ShowMsgFrm->Handle()), kDefaultTitle);

    // Hardware 2.106 is not in the file: the operator refuses it.
    TStatusFrame request;
    request.Type = kFramePageRequest;
    request.HwMajor = 2;
    request.HwMinor = 106;
    request.HwRevision = 3;
    request.SwVersion = 0x1203;
    TBytes buffer = BuildStatusFrame(request);
    FDialogs.No();
    EXPECT_THROW(form.Logic().Updater().ParseFrames(buffer), EError);
    EXPECT_FALSE(ShowMsgFrm->Visible());
    EXPECT_EQ(FDialogs.Texts(TDialogKind::Question).size(), 2u);
    EXPECT_TRUE(FDialogs.Texts(TDialogKind::Message).empty());
    EXPECT_EQ(Text(form.Control("Label1")), "Wrong hardware. Press Stop.");
    EXPECT_EQ(form.ControlTextColour("Label1"), TFormColour::Red);
    EXPECT_NE(form.ToolTipText("Label1").find("Press Stop."), std::string::npos);

    Click("BitBtn1");  // Stop
    EXPECT_EQ(Text(form.Control("BitBtn1")), "Start");
    EXPECT_EQ(Text(form.Control("Label1")), form.Logic().Updater().ProgressCaption());
    EXPECT_EQ(form.ControlTextColour("Label1"), TFormColour::Default);
    EXPECT_EQ(form.ToolTipText("Label1"), "");
}

TEST_F(ProgFormTest, AFailedOpenPaintsThePortListRedAndSaysWhy)
{
    const std::string file = WriteSampleFile(FDir / "d.upk");
    WriteSettings("[Common]\r\nFileName=" + file + "\r\n");
    TFormProgFrm& form = Open({{"Serial1", "COM250"}});
    FDialogs.Yes();
    Click("BitBtn1");
    ASSERT_TRUE(PumpMessagesUntil([&] { return form.ControlColour("ComboBox1") == TFormColour::Red; }, 20000));
    EXPECT_EQ(form.ToolTipText("ComboBox1").rfind("COM250: ", 0), 0u) << form.ToolTipText("ComboBox1");
    EXPECT_EQ(Text(form.Control("Label1")), "Port not opened. Press Stop.");
    EXPECT_TRUE(FDialogs.Texts(TDialogKind::Error).empty());

    // The colour reaches the control through the window's colour answer.
    HDC dc = GetDC(form.Handle());
    SendMessageW(form.Control("Panel1"), WM_CTLCOLOREDIT, reinterpret_cast<WPARAM>(dc),
                 reinterpret_cast<LPARAM>(form.Control("ComboBox1")));
    EXPECT_EQ(GetBkColor(dc), RGB(255, 0, 0));
    ReleaseDC(form.Handle(), dc);

    Click("BitBtn1");
    EXPECT_EQ(Text(form.Control("BitBtn1")), "Start");
}

// The port list is read again when it drops down; the selected port keeps its selection by name.
TEST_F(ProgFormTest, TheListIsReadAgainWhenItDropsDown)
{
    auto ports = std::make_shared<std::vector<TPortEntry>>(std::vector<TPortEntry>{{"b", "COM4"}, {"c", "COM5"}});
    WriteSettings("[Common]\r\nPortIndex=1\r\n");
    TFormSetup setup;
    setup.SettingsPath = FSettings;
    setup.PortList = [ports](const std::vector<TPortEntry>&) { return *ports; };
    FForm = std::make_unique<TFormProgFrm>(std::move(setup));
    HWND combo = FForm->Control("ComboBox1");
    ASSERT_EQ(SendMessageW(combo, CB_GETCURSEL, 0, 0), 1);

    ports->insert(ports->begin(), {"a", "COM3"});
    SendMessageW(combo, CB_SHOWDROPDOWN, TRUE, 0);
    SendMessageW(combo, CB_SHOWDROPDOWN, FALSE, 0);
    EXPECT_EQ(SendMessageW(combo, CB_GETCOUNT, 0, 0), 3);
    EXPECT_EQ(SendMessageW(combo, CB_GETCURSEL, 0, 0), 2);
    EXPECT_EQ(FForm->Logic().SelectedPort(), "COM5");
}

// Closing the window leaves every loop and suppresses further boxes; the
// take-down and the settings come after the outermost loop.
TEST_F(ProgFormTest, ClosingEndsTheLoopAndSilencesTheBoxes)
{
    TFormProgFrm& form = Open();
    PostMessageW(form.Handle(), WM_CLOSE, 0, 0);
    EXPECT_FALSE(PumpMessagesUntil([] { return false; }, 5000));
    MSG message;
    EXPECT_TRUE(PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
    EXPECT_TRUE(DialogsSuppressed());
    EXPECT_FALSE(IsWindowVisible(form.Handle()));
    SetDialogAnswerer(nullptr);
    EXPECT_FALSE(AskYesNoBox(form.Handle(), "t", "never shown"));
}

}  // namespace
