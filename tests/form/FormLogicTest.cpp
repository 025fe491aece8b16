// The window logic both windows share, against a recording set of controls.
#include "form/FormLogic.h"
#include "form/FormTable.h"
#include "platform/Error.h"
#include "platform/IniFile.h"
#include "platform/Utf8Path.h"
#include "protocol/UpdaterFakes.h"
#include "support/Files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace {

// Controls as plain values: what a toolkit would show.
class TFakeControls : public TFormControls {
public:
    struct TControl {
        std::string Text;
        std::string Hint;
        bool Visible = true;
        bool Enabled = true;
        TFormColour Colour = TFormColour::Default;
        TFormColour TextColour = TFormColour::Default;
        std::vector<std::string> Items{};
        int Index = -1;
        int Position = 0;
        int Max = 100;
    };

    TFakeControls()
    {
        for (const TControlDesc& desc : MainFormControls())
            Controls[desc.Name] = TControl{.Text = desc.Text,
                                           .Hint = desc.Hint,
                                           .Visible = desc.Visible,
                                           .Colour = desc.Colour,
                                           .TextColour = desc.TextColour};
    }

    TControl& operator[](std::string_view name) { return Controls.at(std::string(name)); }
    const TControl& At(std::string_view name) const { return Controls.at(std::string(name)); }

    void SetCaption(const std::string& caption) override { Caption = caption; }
    void SetText(std::string_view c, const std::string& text) override { (*this)[c].Text = text; }
    void SetHint(std::string_view c, const std::string& hint) override { (*this)[c].Hint = hint; }
    void SetVisible(std::string_view c, bool visible) override { (*this)[c].Visible = visible; }
    void SetEnabled(std::string_view c, bool enabled) override { (*this)[c].Enabled = enabled; }
    void SetColour(std::string_view c, TFormColour colour) override { (*this)[c].Colour = colour; }
    void SetTextColour(std::string_view c, TFormColour colour) override { (*this)[c].TextColour = colour; }
    void SetItems(std::string_view c, const std::vector<std::string>& items) override
    {
        (*this)[c].Items = items;
        (*this)[c].Index = -1;
    }
    void SetItemIndex(std::string_view c, int index) override { (*this)[c].Index = index; }
    int ItemIndex(std::string_view c) const override { return At(c).Index; }
    int ItemCount(std::string_view c) const override { return static_cast<int>(At(c).Items.size()); }
    std::string ItemText(std::string_view c, int index) const override { return At(c).Items.at(index); }
    void SetProgress(std::string_view c, int position, int max) override
    {
        (*this)[c].Position = position;
        (*this)[c].Max = max;
    }

    std::string Caption;
    std::map<std::string, TControl> Controls;
};

class FormLogicTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Updater = std::make_unique<TUpdater>(View, Logic, [this] {
            auto port = std::make_unique<TFakePort>(Log);
            Port = port.get();
            return port;
        });
        Logic.Attach(*Updater);
        Updater->LinkSetUp();
        Logic.InitialState();
    }

    std::vector<std::string> Log;
    TRecordingView View;  // answers the questions; the logic shows what the core shows
    TFakeControls Controls;
    TFormLogic Logic{Controls};
    TFakePort* Port = nullptr;
    std::unique_ptr<TUpdater> Updater;
};

TEST_F(FormLogicTest, PortsFollowTheirValueNamesAndNothingIsSelected)
{
    Logic.FillPortList({{"Serial2", "COM1"}, {"Serial10", "COM7"}, {"a", "COM3"}});
    EXPECT_EQ(Controls["PortNameCombo"].Items, (std::vector<std::string>{"a", "Serial10", "Serial2"}));
    EXPECT_EQ(Controls["ComboBox1"].Items, (std::vector<std::string>{"COM3", "COM7", "COM1"}));
    EXPECT_EQ(Controls["ComboBox1"].Index, -1);
    EXPECT_EQ(Logic.SelectedPort(), std::nullopt);
}

TEST_F(FormLogicTest, ReadingTheListAgainKeepsTheSelectedPortByItsName)
{
    Logic.FillPortList({{"b", "COM4"}, {"c", "COM5"}});
    Controls["ComboBox1"].Index = 1;  // COM5
    Logic.RefreshPortList({{"a", "COM3"}, {"b", "COM4"}, {"c", "COM5"}});
    EXPECT_EQ(Controls["ComboBox1"].Items, (std::vector<std::string>{"COM3", "COM4", "COM5"}));
    EXPECT_EQ(Logic.SelectedPort(), "COM5");
    EXPECT_EQ(Controls["ComboBox1"].Index, 2);

    Logic.RefreshPortList({{"a", "COM3"}, {"b", "COM4"}});  // COM5 unplugged
    EXPECT_EQ(Logic.SelectedPort(), std::nullopt);
    Logic.RefreshPortList({{"a", "COM3"}, {"c", "COM5"}});  // and back: nothing was selected any more
    EXPECT_EQ(Logic.SelectedPort(), std::nullopt);
}

TEST_F(FormLogicTest, SettingsSelectOnlyTheFirstFourEntriesAndTheTitleBecomesTheCaption)
{
    struct TCase {
        const char* Name;
        std::string Common;
        int Ports;
        int Selected;
        std::string Caption;
    };
    const TCase cases[] = {
        {"no keys", "", 2, 0, "Software Update"},
        {"-1", "PortIndex=-1\r\n", 2, -1, "Software Update"},
        {"3 of two", "PortIndex=3\r\n", 2, -1, "Software Update"},
        {"5 of eight", "PortIndex=5\r\n", 8, -1, "Software Update"},
        {"hexadecimal", "PortIndex=$1\r\n", 2, 1, "Software Update"},
        {"empty title", "Title=\r\n", 2, 0, ""},
        {"own title", "Title=Field Updater\r\n", 2, 0, "Field Updater"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TTempDir dir;
        const std::string path = dir / "software-update.ini";
        const std::string text = "[Common]\r\n" + c.Common;
        WriteBytes(path, TBytes(text.begin(), text.end()));
        std::vector<TPortEntry> ports;
        for (int i = 0; i < c.Ports; ++i)
            ports.push_back({std::string("P").append(std::to_string(i)), std::string("COM").append(std::to_string(i + 1))});
        Logic.FillPortList(ports);
        Logic.ReadSettings(TMemIniFile(path));
        EXPECT_EQ(Controls["ComboBox1"].Index, c.Selected);
        EXPECT_EQ(Controls.Caption, c.Caption);
        EXPECT_EQ(Updater->Title(), c.Caption);
    }
}

TEST_F(FormLogicTest, SettingsAtExitTakeTheSelectionAndTheFileField)
{
    TTempDir dir;
    TMemIniFile settings(dir / "software-update.ini");
    Logic.FillPortList({{"a", "COM3"}, {"b", "COM4"}});
    Controls["ComboBox1"].Index = 1;
    Updater->SetFileNameEdit("C:\\f\\image.upk");
    Logic.StoreSettings(settings);
    EXPECT_EQ(settings.ReadInteger("Common", "PortIndex", 99), 1);
    EXPECT_EQ(settings.ReadString("Common", "FileName", ""), "C:\\f\\image.upk");
    EXPECT_EQ(Controls["FileNameEdit"].Text, "C:\\f\\image.upk");
}

// A file named on the command line as "x\nLowLatency=1\n[SerialComm]\nevil=ttyS0\ny.upk"
// would write those lines into the settings file at exit. It is refused at
// start as a file that cannot be used, Start says so again, and the settings
// file is left byte for byte as it was.
TEST_F(FormLogicTest, ANameWithALineBreakIsRefusedAndTheSettingsFileKeepsItsFileName)
{
    TTempDir dir;
    const std::string good = dir / "good.upk";
    const std::string before = "[Common]\r\nPortIndex=1\r\nFileName=" + good + "\r\n\r\n";
    const std::string iniPath = dir / "software-update.ini";
    WriteBytes(iniPath, TBytes(before.begin(), before.end()));
    TMemIniFile settings(iniPath);
    Logic.FillPortList({{"a", "COM3"}, {"b", "COM4"}});
    Logic.ReadSettings(settings);

    for (const std::string& name : {dir / "x\nLowLatency=1\n[SerialComm]\nevil=ttyS0\ny.upk", dir / "x\r.upk"}) {
        SCOPED_TRACE(name);
        Logic.ChooseInitialFile(name);
        EXPECT_TRUE(Updater->FileRejected());
        EXPECT_EQ(Controls["FileNameEdit"].Text, name);
        EXPECT_TRUE(Controls["CLMemo"].Items.empty());
        const std::string told = FileRejectedText(name, UnstorableNameReason(name));
        EXPECT_TRUE(told.ends_with(": Its name holds a line break, which the settings file cannot keep; rename the file."))
            << told;
        EXPECT_EQ(told.find_first_of("\r\n"), std::string::npos) << told;

        View.Answers = {true};
        Updater->ActionProgramExecute();
        EXPECT_TRUE(View.Asked.empty());
        EXPECT_FALSE(Updater->Running());
    }

    Logic.StoreSettings(settings);
    settings.UpdateFile();
    EXPECT_EQ(ReadText(iniPath), before);
}

TEST_F(FormLogicTest, TheButtonKeepsItsHintUntilTheFirstBindingAndStopRunsOnlyWithAConnector)
{
    EXPECT_EQ(Controls["BitBtn1"].Text, "Start");
    EXPECT_EQ(Controls["BitBtn1"].Hint, "Start of software updating");
    Logic.ShowRunning(true);
    EXPECT_EQ(Controls["BitBtn1"].Text, "Stop");
    EXPECT_EQ(Controls["BitBtn1"].Hint, "");
    EXPECT_EQ(&Logic.BoundAction(), &kActionStop);
    Logic.ShowRunning(false);
    EXPECT_EQ(Controls["BitBtn1"].Text, "Start");
    EXPECT_EQ(Controls["BitBtn1"].Hint, "");

    // A click on Start runs the core's Start: the question is asked.
    Logic.ClickButton();
    EXPECT_EQ(View.Asked.size(), 1u);
}

TEST_F(FormLogicTest, CoreNotificationsReachTheirControls)
{
    Logic.ShowIndicator(TIndicatorColour::Yellow);
    EXPECT_EQ(Controls["Shape1"].Colour, TFormColour::Yellow);
    Logic.ShowCheckCancelled(true, false);
    EXPECT_TRUE(Controls["Label4"].Visible);
    EXPECT_FALSE(Controls["Label8"].Visible);
    Logic.ShowProgress(3, 12);
    EXPECT_EQ(Controls["ProgressBar1"].Position, 3);
    EXPECT_EQ(Controls["ProgressBar1"].Max, 12);
    Logic.ShowVersionLines({"2.105.3"}, {"1.2.0.3", "1.2.0.4"});
    EXPECT_EQ(Controls["SCLMemo"].Items.size(), 2u);
    Logic.ShowPortFailed(true);
    EXPECT_EQ(Controls["ComboBox1"].Colour, TFormColour::Red);
    Logic.ShowPortFailed(false);
    EXPECT_EQ(Controls["ComboBox1"].Colour, TFormColour::ButtonFace);
    EXPECT_EQ(Controls["ComboBox1"].Hint, "Communication port");
}

// While a run waits on an instrument that will answer no more, Label1 says why
// and what to do; the whole reason is its hint. Stop puts the caption back.
TEST_F(FormLogicTest, AStallIsShownInLabel1UntilTheRunEnds)
{
    struct TCase {
        TRunOutcome Outcome;
        const char* Shown;
    };
    const TCase cases[] = {
        {TRunOutcome::HwIncompatible, "Wrong hardware. Press Stop."},
        {TRunOutcome::SwIncompatible, "Wrong software. Press Stop."},
        {TRunOutcome::PageError, "Bad page number. Press Stop."},
        {TRunOutcome::LineHungUp, "Line hung up. Press Stop."},
        {TRunOutcome::PortError, "Port not opened. Press Stop."},
    };
    Logic.FillPortList({{"a", "ttyS0"}});
    Controls["ComboBox1"].Index = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Shown);
        View.Answers = {true};
        Updater->ActionProgramExecute();
        ASSERT_TRUE(Updater->Running());
        Logic.ShowProgressCaption("Updating progress:");
        Logic.RunFailed(c.Outcome, "the reason");
        EXPECT_EQ(Controls["Label1"].Text, c.Shown);
        EXPECT_EQ(Controls["Label1"].Hint, "The reason. Press Stop.");
        EXPECT_EQ(Controls["Label1"].TextColour, TFormColour::Red);
        Logic.ShowProgressCaption("Loading progress:");  // kept for later, the stall stays
        EXPECT_EQ(Controls["Label1"].Text, c.Shown);
        Updater->ActionProgramStop();
        EXPECT_EQ(Controls["Label1"].Text, "Loading progress:");
        EXPECT_EQ(Controls["Label1"].Hint, "");
        EXPECT_EQ(Controls["Label1"].TextColour, TFormColour::Default);
    }
    // A run that has ended already said so in its message.
    Logic.RunFailed(TRunOutcome::Defective, "defective");
    EXPECT_EQ(Controls["Label1"].Text, "Loading progress:");
}

TEST(FormTexts, ARejectedFileIsNamedInSentences)
{
    struct TCase {
        const char* Reason;
        const char* Shown;
    };
    const TCase cases[] = {
        {"Bad file format. file is 25 bytes long, shorter than the 26-byte header",
         "/f/a.upk: Bad file format. File is 25 bytes long, shorter than the 26-byte header."},
        {"Bad file format. ", "/f/a.upk: Bad file format."},
        {"/f/a.upk: No such file or directory", "/f/a.upk: No such file or directory."},
        {"not a regular file", "/f/a.upk: Not a regular file."},
        {"/f/a.upk: the update file holds no pages; there is nothing to write.",
         "/f/a.upk: the update file holds no pages; there is nothing to write."},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(FileRejectedText("/f/a.upk", c.Reason), c.Shown) << c.Reason;
    // A name's line breaks are shown, not obeyed.
    EXPECT_EQ(FileRejectedText("/f/x\n[SerialComm]\r.upk", "no such file"), "/f/x\\n[SerialComm]\\r.upk: No such file.");
}

TEST(FormTexts, APortRefusedForPermissionSaysWhatToDo)
{
    const std::string refused = PortFailureHint(EError("/dev/ttyUSB0: Permission denied", TErrorCategory::Permission, 13),
                                                "/dev/ttyUSB0");
    EXPECT_EQ(refused.rfind("/dev/ttyUSB0: Permission denied", 0), 0u);
    if (!PermissionHint().empty()) {
        EXPECT_NE(refused.find(PermissionHint()), std::string::npos);
    }
    EXPECT_EQ(PortFailureHint(EError("COM9: not found", TErrorCategory::NotFound, 2), "COM9"), "COM9: not found");
    EXPECT_EQ(PortFailureHint(EError(""), "COM9"), "COM9: cannot be opened");
}

TEST(FormTexts, ATypedNameWithoutExtensionFindsTheFileInAnyLetterCase)
{
    TTempDir dir;
    for (const char* name : {"lower.upk", "UPPER.UPK", "Mixed.UpK", "plain", "both.upk", "both.UPK"})
        WriteBytes(dir / name, TBytes{1});
    const struct {
        const char* Typed;
        const char* Resolved;
    } cases[] = {
        {"lower", "lower.upk"}, {"UPPER", "UPPER.UPK"}, {"Mixed", "Mixed.UpK"},
        {"plain", "plain"},           // an existing file stands
        {"both", "both.UPK"},         // the extension as given first
        {"gone", "gone.UPK"},         // nothing there: the dialog's own rule
        {"lower.bin", "lower.bin"},   // an extension of its own
    };
    for (const auto& c : cases) {
        const std::string resolved = ResolveTypedFileName(dir / c.Typed, "UPK");
        // A file system that ignores letter case finds the file under either name.
        std::error_code ec;
        if (std::filesystem::exists(Utf8Path(dir / c.Resolved), ec))
            EXPECT_TRUE(std::filesystem::equivalent(Utf8Path(resolved), Utf8Path(dir / c.Resolved), ec))
                << c.Typed << ": " << resolved;
        else
            EXPECT_EQ(resolved, dir / c.Resolved) << c.Typed;
    }
}

TEST(FormTable, ControlsHaveUniqueNamesAndParentsBeforeChildren)
{
    std::vector<std::string> seen;
    for (const TControlDesc& desc : MainFormControls()) {
        EXPECT_EQ(std::count(seen.begin(), seen.end(), desc.Name), 0) << desc.Name;
        if (desc.Parent) {
            EXPECT_NE(std::find(seen.begin(), seen.end(), desc.Parent), seen.end()) << desc.Name;
        }
        seen.push_back(desc.Name);
    }
    EXPECT_EQ(FormControl("Shape1").Bounds, (TFormRect{2, 2, 18, 25}));
    EXPECT_EQ(PromptControl("Button1").Text, std::string("ОК"));
    EXPECT_THROW(FormControl("Nothing"), EError);
}

}  // namespace
