// The window session both windows share, on recording controls and toolkit:
// its construction and shutdown steps, what the core's notifications do to the
// controls, and the operator's calls that go to the toolkit.
#include "form/Dialogs.h"
#include "form/ErrorDisplay.h"
#include "form/FormLogic.h"
#include "form/FormProgram.h"
#include "form/FormTable.h"
#include "platform/Error.h"
#include "platform/IniFile.h"
#include "platform/Utf8Path.h"
#include "protocol/UpdaterFakes.h"
#include "support/Files.h"
#include "form/WindowTestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <filesystem>

namespace {

using K = TControlId;

// Controls as plain values: what a toolkit would show.
class TFakeControls : public TFormControls {
public:
    // The constructor sets only the first fields from the form table. Enabled, Items, Index,
    // Position and Max begin with the defaults here, where an Index of -1 means that nothing is
    // selected.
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

    // Fills the array row by row from the form table, while the accessors below index it by the
    // value of TControlId. The two must therefore have the same order, or a test would look at
    // another control's state.
    TFakeControls()
    {
        for (std::size_t row = 0; row < kMainControlCount; ++row) {
            const TControlDesc& desc = MainFormControls()[row];
            Controls[row] = TControl{.Text = desc.Text,
                                     .Hint = desc.Hint,
                                     .Visible = desc.Visible,
                                     .Colour = desc.Colour,
                                     .TextColour = desc.TextColour};
        }
    }

    // The identifier's value is used as the index without a range check, so it has to be one of
    // the main window's controls.
    TControl& operator[](TControlId id) { return Controls[static_cast<std::size_t>(id)]; }
    const TControl& At(TControlId id) const { return Controls[static_cast<std::size_t>(id)]; }

    void SetCaption(const std::string& caption) override { Caption = caption; }
    void SetText(TControlId c, const std::string& text) override { (*this)[c].Text = text; }
    void SetHint(TControlId c, const std::string& hint) override { (*this)[c].Hint = hint; }
    void SetVisible(TControlId c, bool visible) override { (*this)[c].Visible = visible; }
    void SetEnabled(TControlId c, bool enabled) override { (*this)[c].Enabled = enabled; }
    void SetColour(TControlId c, TFormColour colour) override { (*this)[c].Colour = colour; }
    void SetTextColour(TControlId c, TFormColour colour) override { (*this)[c].TextColour = colour; }
    // Replacing the items drops the selection. The session therefore has to select again after
    // each new list, which the port list tests depend on.
    void SetItems(TControlId c, const std::vector<std::string>& items) override
    {
        (*this)[c].Items = items;
        (*this)[c].Index = -1;
    }
    void SetItemIndex(TControlId c, int index) override { (*this)[c].Index = index; }
    int ItemIndex(TControlId c) const override { return At(c).Index; }
    int ItemCount(TControlId c) const override { return static_cast<int>(At(c).Items.size()); }
    // With nothing selected the index is -1, and at() then throws, so a session that asks for the
    // text without checking the selection is caught.
    std::string ItemText(TControlId c, int index) const override { return At(c).Items.at(index); }
    void SetProgress(TControlId c, int position, int max) override
    {
        (*this)[c].Position = position;
        (*this)[c].Max = max;
    }

    std::string Caption;
    std::array<TControl, kMainControlCount> Controls;
};

// The toolkit's part as a record: every box asked for, answered from a queue
// (an empty one answers No to a question), the file chooser's answer, the prompt.
class TFakeToolkit : public TFormToolkit {
public:
    // The request is recorded before it is answered. Boxes that are not questions get Ok and take
    // nothing from the queue, so a test queues answers for its questions only.
    TDialogAnswer ShowBox(const TDialogRequest& request) override
    {
        Requests.push_back(request);
        if (request.Kind != TDialogKind::Question)
            return TDialogAnswer::Ok;
        if (Answers.empty())
            return TDialogAnswer::No;
        const TDialogAnswer answer = Answers.front();
        Answers.pop_front();
        return answer;
    }
    // Choice is not used up: the chooser gives the same answer each time until the test changes
    // it.
    std::optional<std::string> ShowOpenFileBox(const TDialogRequest& request) override
    {
        Requests.push_back(request);
        return Choice;
    }
    void ShowPrompt(const std::string& caption) override { Prompt = caption; }
    void ClosePrompt() override { Prompt.reset(); }
    void ProcessMessages() override { ++Processed; }

    // The texts come back in the order in which the boxes were asked for.
    std::vector<std::string> Texts(TDialogKind kind) const
    {
        std::vector<std::string> texts;
        for (const TDialogRequest& request : Requests)
            if (request.Kind == kind)
                texts.push_back(request.Text);
        return texts;
    }

    std::vector<TDialogRequest> Requests;
    std::deque<TDialogAnswer> Answers;
    std::optional<std::string> Choice;  // the file chooser's answer; nothing: cancelled
    std::optional<std::string> Prompt;  // the prompt's caption while it shows
    int Processed = 0;
};

class FormLogicTest : public ::testing::Test {
protected:
    // The application title is state shared by the whole process, so it is set before each test
    // and put back afterwards; otherwise a title from one test's settings would show in the next.
    void SetUp() override { SetApplicationTitle(kDefaultTitle); }
    void TearDown() override
    {
        // Ends the session while the controls, the toolkit and the temporary folder it works with
        // still exist.
        FLogic.reset();
        SetApplicationTitle(kDefaultTitle);
    }

    std::string SettingsFile() const { return FDir / "software-update.ini"; }
    void WriteSettings(const std::string& text) { WriteBytes(SettingsFile(), TBytes(text.begin(), text.end())); }

    // A new session on the fakes: the system's ports are Ports, the settings file the test's own.
    TFormLogic& Create(const std::string& initialFile = {})
    {
        // The old session goes before its controls are replaced, since it refers to the same
        // object. Toolkit and Log are not cleared, so requests and log entries of an earlier
        // session in the same test remain.
        FLogic.reset();
        Controls = TFakeControls();
        TFormSetup setup;
        setup.SettingsPath = SettingsFile();
        // The session's side owns the port; Port only looks at the one made last and must not be
        // used after its owner has let it go.
        setup.PortFactory = [this] {
            auto port = std::make_unique<TFakePort>(Log);
            Port = port.get();
            return port;
        };
        // Ports is read at each call, not once. A test can thus plug or unplug a port by changing
        // Ports and then calling RefreshPortList. Entries handed in by the session follow after
        // them.
        setup.PortList = [this](const std::vector<TPortEntry>& extra) {
            std::vector<TPortEntry> all = Ports;
            all.insert(all.end(), extra.begin(), extra.end());
            return all;
        };
        setup.InitialFile = initialFile;
        FLogic = std::make_unique<TFormLogic>(Controls, Toolkit);
        FLogic->FormCreate(std::move(setup));
        return *FLogic;
    }
    TFormLogic& Logic() { return *FLogic; }
    TUpdater& Updater() { return FLogic->Updater(); }

    TTempDir FDir{"upk-form"};
    std::vector<TPortEntry> Ports;
    std::vector<std::string> Log;
    TFakeControls Controls;
    TFakeToolkit Toolkit;
    TFakePort* Port = nullptr;
    // Declared last, so it is destroyed first, before the fakes and the log that the session and
    // its port refer to.
    std::unique_ptr<TFormLogic> FLogic;
};

TEST_F(FormLogicTest, PortsFollowTheirValueNamesAndNothingIsSelected)
{
    Ports = {{"Serial2", "COM1"}, {"Serial10", "COM7"}, {"a", "COM3"}};
    WriteSettings("[Common]\r\nPortIndex=-1\r\n");
    Create();
    // The names are sorted as text regardless of letter case: "a" comes before "Serial10", and
    // that comes before "Serial2" because '1' is less than '2'.
    EXPECT_EQ(Controls[K::PortNameCombo].Items, (std::vector<std::string>{"a", "Serial10", "Serial2"}));
    // The port list follows the order of the names, not its own, so that one index fits both
    // lists: entry 1 is Serial10 in one and COM7 in the other.
    EXPECT_EQ(Controls[K::ComboBox1].Items, (std::vector<std::string>{"COM3", "COM7", "COM1"}));
    EXPECT_EQ(Controls[K::ComboBox1].Index, -1);
    EXPECT_EQ(Logic().SelectedPort(), std::nullopt);
}

// The index alone would not do: with COM3 added in front, COM5 moves from entry 1 to entry 2, and
// the selection has to move with it.
TEST_F(FormLogicTest, ReadingTheListAgainKeepsTheSelectedPortByItsName)
{
    Ports = {{"b", "COM4"}, {"c", "COM5"}};
    WriteSettings("[Common]\r\nPortIndex=1\r\n");
    Create();
    ASSERT_EQ(Logic().SelectedPort(), "COM5");
    Ports = {{"a", "COM3"}, {"b", "COM4"}, {"c", "COM5"}};
    Logic().RefreshPortList();
    EXPECT_EQ(Controls[K::ComboBox1].Items, (std::vector<std::string>{"COM3", "COM4", "COM5"}));
    EXPECT_EQ(Logic().SelectedPort(), "COM5");
    EXPECT_EQ(Controls[K::ComboBox1].Index, 2);

    Ports = {{"a", "COM3"}, {"b", "COM4"}};  // COM5 unplugged
    Logic().RefreshPortList();
    EXPECT_EQ(Logic().SelectedPort(), std::nullopt);
    Ports = {{"a", "COM3"}, {"c", "COM5"}};  // and back: nothing was selected any more
    Logic().RefreshPortList();
    EXPECT_EQ(Logic().SelectedPort(), std::nullopt);
}

TEST_F(FormLogicTest, SettingsSelectOnlyTheFirstFourEntriesAndTheTitleBecomesTheCaption)
{
    struct TCase {
        const char* Name;
        const char* Common;  // nullptr: no settings file
        int Ports;
        int Selected;
        std::string Caption;
    };
    // A missing PortIndex selects entry 0, but one that cannot be used selects nothing. 3 fails
    // with two ports because the list is too short, and 5 fails with eight because it lies beyond
    // the first four. An empty title is kept as empty and not replaced by the default.
    const TCase cases[] = {
        {"no file", nullptr, 2, 0, "Software Update"},
        {"no keys", "", 2, 0, "Software Update"},
        {"-1", "PortIndex=-1\r\n", 2, -1, "Software Update"},
        {"3 of two", "PortIndex=3\r\n", 2, -1, "Software Update"},
        {"3 of eight", "PortIndex=3\r\n", 8, 3, "Software Update"},
        {"5 of eight", "PortIndex=5\r\n", 8, -1, "Software Update"},
        {"hexadecimal", "PortIndex=$1\r\n", 2, 1, "Software Update"},
        {"empty title", "Title=\r\n", 2, 0, ""},
        {"own title", "Title=Field Updater\r\n", 2, 0, "Field Updater"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Takes away the previous case's settings, so that the case without a file really has
        // none.
        std::filesystem::remove(SettingsFile());
        if (c.Common)
            WriteSettings(std::string("[Common]\r\n") + c.Common);
        Ports.clear();
        // The names P0 to P7 sort in the order they are made, which lets Selected be compared
        // directly with the index. From eleven ports on this would break, as P10 sorts before P2.
        for (int i = 0; i < c.Ports; ++i)
            Ports.push_back({std::string("P").append(std::to_string(i)), std::string("COM").append(std::to_string(i + 1))});
        Create();
        EXPECT_EQ(Controls[K::ComboBox1].Index, c.Selected);
        EXPECT_EQ(Controls.Caption, c.Caption);
        EXPECT_EQ(Updater().Title(), c.Caption);
        EXPECT_EQ(ApplicationTitle(), c.Caption);
    }
}

// The steps in their order: the settings' port index applies to the list made
// before them, the application title is the settings' title, and the file
// named at start is read after the remembered one is set, so it is the one shown.
TEST_F(FormLogicTest, TheFileNamedAtStartIsReadAfterTheSettings)
{
    const std::string remembered = WriteSampleFile(FDir.Path() / "remembered.upk");
    const std::string named = WriteSampleFile(FDir.Path() / "named.upk");
    Ports = {{"a", "COM3"}, {"b", "COM4"}};
    WriteSettings("[Common]\r\nTitle=Bench 3\r\nPortIndex=1\r\nLowLatency=1\r\nFileName=" + remembered + "\r\n");
    // The remembered file and the named one both exist and can be read, so only the order of the
    // steps decides which of them the caption and the file field show.
    Create(named);
    EXPECT_EQ(Logic().SelectedPort(), "COM4");
    EXPECT_EQ(ApplicationTitle(), "Bench 3");
    EXPECT_EQ(Controls.Caption, "Bench 3 - 'named.upk'");
    EXPECT_EQ(Controls[K::FileNameEdit].Text, named);
    EXPECT_EQ(Controls[K::CLMemo].Items.size(), 2u);
    EXPECT_EQ(Controls[K::ProgressBar1].Max, 12);
    EXPECT_FALSE(Updater().HwCheckCancelled());
    // The settings' LowLatency=1 is seen here as an entry the fake port wrote into the log.
    EXPECT_NE(std::find(Log.begin(), Log.end(), "low latency on"), Log.end());
    // Neither file gave cause for a message.
    EXPECT_TRUE(Toolkit.Requests.empty());
    EXPECT_EQ(Controls[K::BitBtn1].Text, "Start");
}

TEST_F(FormLogicTest, SettingsAtExitTakeTheSelectionAndTheFileField)
{
    Ports = {{"a", "COM3"}, {"b", "COM4"}};
    WriteSettings("; by hand\r\n[Common]\r\nTitle=Mine\r\n");
    Create();
    // Sets the selection behind the session's back, as an operator would at the control.
    // FormDestroy has to read the control itself to get it right.
    Controls[K::ComboBox1].Index = 1;
    Updater().SetFileNameEdit("C:\\f\\image.upk");
    EXPECT_EQ(Controls[K::FileNameEdit].Text, "C:\\f\\image.upk");
    Logic().FormDestroy();
    // The file is written afresh: the comment line is lost, the title read at start is kept, and
    // the port index and the file name are added from the controls. A blank line closes the
    // section.
    EXPECT_EQ(ReadText(SettingsFile()), "[Common]\r\nTitle=Mine\r\nPortIndex=1\r\nFileName=C:\\f\\image.upk\r\n\r\n");
    EXPECT_NE(std::find(Log.begin(), Log.end(), "connector stop"), Log.end());
}

// The session that ends without its shutdown (the window destroyed after a
// failed start) takes the link down and leaves the settings file alone.
TEST_F(FormLogicTest, ReleaseTakesTheLinkDownWithoutWritingTheSettings)
{
    Ports = {{"a", "COM3"}};
    const std::string before = "[Common]\r\nPortIndex=-1\r\n";
    WriteSettings(before);
    Create();
    // Makes the selection differ from the stored -1, so that settings written by mistake would
    // change the file and be noticed.
    Controls[K::ComboBox1].Index = 0;
    Logic().Release();
    EXPECT_NE(std::find(Log.begin(), Log.end(), "connector stop"), Log.end());
    // The destructor runs before the file is read, which shows that neither it nor Release writes
    // the settings.
    FLogic.reset();
    EXPECT_EQ(ReadText(SettingsFile()), before);
}

// A file named on the command line as "x\nLowLatency=1\n[SerialComm]\nevil=ttyS0\ny.upk"
// would write those lines into the settings file at exit. It is refused at
// start as a file that cannot be used, Start says so again, and the settings
// file is left byte for byte as it was.
TEST_F(FormLogicTest, ANameWithALineBreakIsRefusedAndTheSettingsFileKeepsItsFileName)
{
    const std::string good = FDir / "good.upk";
    const std::string before = "[Common]\r\nPortIndex=1\r\nFileName=" + good + "\r\n\r\n";
    WriteSettings(before);
    Ports = {{"a", "COM3"}, {"b", "COM4"}};
    const std::string hostile = FDir / "x\nLowLatency=1\n[SerialComm]\nevil=ttyS0\ny.upk";
    Create(hostile);

    // Both kinds of line break are tried by both ways in: the line feed comes with the file named
    // at start, the carriage return through ChooseInitialFile in the running session.
    for (const std::string& name : {hostile, FDir / "x\r.upk"}) {
        SCOPED_TRACE(name);
        if (name != hostile)
            Logic().ChooseInitialFile(name);
        EXPECT_TRUE(Updater().FileRejected());
        // The field still shows the refused name, raw line breaks included, though no page list is
        // loaded from it.
        EXPECT_EQ(Controls[K::FileNameEdit].Text, name);
        EXPECT_TRUE(Controls[K::CLMemo].Items.empty());
        ASSERT_EQ(Toolkit.Requests.size(), 1u);
        EXPECT_EQ(Toolkit.Requests[0].Kind, TDialogKind::Warning);
        EXPECT_EQ(Toolkit.Requests[0].Caption, kDefaultTitle);
        const std::string told = Toolkit.Requests[0].Text;
        EXPECT_TRUE(told.ends_with(": Its name holds a line break, which the settings file cannot keep; rename the file."))
            << told;
        // The message contains the name, so its line breaks must have been replaced before it was
        // put into the text.
        EXPECT_EQ(told.find_first_of("\r\n"), std::string::npos) << told;

        // Yes is queued so that a start question asked by mistake would be accepted and show up as
        // a running update.
        Toolkit.Answers = {TDialogAnswer::Yes};
        Updater().ActionProgramExecute();
        EXPECT_TRUE(Toolkit.Texts(TDialogKind::Question).empty());
        EXPECT_EQ(Toolkit.Texts(TDialogKind::Warning).size(), 2u);
        EXPECT_FALSE(Updater().Running());
        // The next name counts its boxes from zero again.
        Toolkit.Requests.clear();
    }

    Logic().FormDestroy();
    // The port index written is the one selected from the settings, and the file name stays the
    // earlier good one. The text in before already has the form the session writes, blank line
    // included, so the two can be compared byte for byte.
    EXPECT_EQ(ReadText(SettingsFile()), before);
}

TEST_F(FormLogicTest, TheButtonKeepsItsHintUntilTheFirstBindingAndStopRunsOnlyWithAConnector)
{
    Create();
    EXPECT_EQ(Controls[K::BitBtn1].Text, "Start");
    EXPECT_EQ(Controls[K::BitBtn1].Hint, "Start of software updating");
    // The hint from the form table lasts until an action is bound for the first time. From then on
    // it is empty, and going back to Start does not restore it.
    Logic().ShowRunning(true);
    EXPECT_EQ(Controls[K::BitBtn1].Text, "Stop");
    EXPECT_EQ(Controls[K::BitBtn1].Hint, "");
    // Compares addresses: the bound action must be the shared kActionStop itself, not an equal
    // copy.
    EXPECT_EQ(&Logic().BoundAction(), &kActionStop);
    Logic().ShowRunning(false);
    EXPECT_EQ(Controls[K::BitBtn1].Text, "Start");
    EXPECT_EQ(Controls[K::BitBtn1].Hint, "");

    // A click on Start runs the core's Start: the file chooser (cancelled), then the question.
    Logic().ClickButton();
    // The chooser is cancelled because Choice is empty, and yet the question still follows. It
    // gets No from the empty queue.
    ASSERT_EQ(Toolkit.Requests.size(), 2u);
    EXPECT_EQ(Toolkit.Requests[0].Kind, TDialogKind::OpenFile);
    EXPECT_EQ(Toolkit.Texts(TDialogKind::Question), (std::vector<std::string>{kStartQuestion}));
}

TEST_F(FormLogicTest, CoreNotificationsReachTheirControls)
{
    Create();
    Logic().ShowIndicator(TIndicatorColour::Yellow);
    EXPECT_EQ(Controls[K::Shape1].Colour, TFormColour::Yellow);
    // The two flags go to a label each, and giving them different values shows that they are not
    // mixed up.
    Logic().ShowCheckCancelled(true, false);
    EXPECT_TRUE(Controls[K::Label4].Visible);
    EXPECT_FALSE(Controls[K::Label8].Visible);
    Logic().ShowProgress(3, 12);
    EXPECT_EQ(Controls[K::ProgressBar1].Position, 3);
    EXPECT_EQ(Controls[K::ProgressBar1].Max, 12);
    // The lists differ in length, one line against two, so the count below proves that the second
    // list is the one in SCLMemo.
    Logic().ShowVersionLines({"2.105.3"}, {"1.2.0.3", "1.2.0.4"});
    EXPECT_EQ(Controls[K::SCLMemo].Items.size(), 2u);
    Logic().ShowPortFailed(true);
    EXPECT_EQ(Controls[K::ComboBox1].Colour, TFormColour::Red);
    // Clearing the failure puts back both the colour and the hint.
    Logic().ShowPortFailed(false);
    EXPECT_EQ(Controls[K::ComboBox1].Colour, TFormColour::ButtonFace);
    EXPECT_EQ(Controls[K::ComboBox1].Hint, "Communication port");
}

// What the core asks of the operator goes to the toolkit as requests; the
// prompt and the event loop too, the loop not once the program is ending.
TEST_F(FormLogicTest, TheOperatorsCallsGoToTheToolkit)
{
    WriteSampleFile(FDir.Path() / "typed.upk");
    Create();
    // The answers are used from the front, so the first question gets Yes and the second No; the
    // message afterwards takes none.
    Toolkit.Answers = {TDialogAnswer::Yes, TDialogAnswer::No};
    EXPECT_TRUE(Logic().AskYesNo(TQuestion::Hardware, "Bench", "Go on?"));
    EXPECT_FALSE(Logic().AskYesNo(TQuestion::Hardware, "Bench", "Go on?"));
    Logic().ShowMessage(TRunOutcome::Completed, "Bench", "Done.");
    ASSERT_EQ(Toolkit.Requests.size(), 3u);
    EXPECT_EQ(Toolkit.Requests[0].Caption, "Bench");
    EXPECT_EQ(Toolkit.Requests[0].Text, "Go on?");
    EXPECT_EQ(Toolkit.Requests[2].Kind, TDialogKind::Message);
    EXPECT_EQ(Toolkit.Requests[2].Text, "Done.");

    // The chooser: the form's title, filter and extension, the preset; a typed
    // name without its extension finds the file in any letter case.
    std::string path = FDir / "before.upk";
    // A cancelled chooser returns false and must leave the caller's path as it was.
    EXPECT_FALSE(Logic().ChooseFile(path));
    EXPECT_EQ(path, FDir / "before.upk");
    // A reference into Toolkit.Requests, good only until the next request is added. The checks on
    // it have to stay above the second ChooseFile.
    const TDialogRequest& chooser = Toolkit.Requests.back();
    EXPECT_EQ(chooser.Kind, TDialogKind::OpenFile);
    EXPECT_EQ(chooser.Caption, kOpenDialogTitle);
    EXPECT_EQ(chooser.FilterName, kOpenDialogFilterName);
    EXPECT_EQ(chooser.Pattern, "*.upk");
    EXPECT_EQ(chooser.DefaultExt, "UPK");
    EXPECT_EQ(chooser.Preset, FDir / "before.upk");
    Toolkit.Choice = FDir / "typed";
    EXPECT_TRUE(Logic().ChooseFile(path));
    std::error_code ec;  // a file system that ignores letter case finds it as typed.UPK
    EXPECT_TRUE(std::filesystem::equivalent(Utf8Path(path), FDir.Path() / "typed.upk", ec)) << path;

    Logic().ShowPrompt("Bench 3");
    EXPECT_EQ(Toolkit.Prompt, "Bench 3");
    Logic().ClosePrompt();
    EXPECT_EQ(Toolkit.Prompt, std::nullopt);

    // Of the two calls only this one reaches the toolkit. Suppression is shared by the whole
    // process, so it is lifted again before the test ends.
    Logic().ProcessMessages();
    SetDialogsSuppressed(true);
    Logic().ProcessMessages();
    SetDialogsSuppressed(false);
    EXPECT_EQ(Toolkit.Processed, 1);
}

// While a run waits on an instrument that will answer no more, Label1 says why
// and what to do; the whole reason is its hint. Stop puts the caption back.
TEST_F(FormLogicTest, AStallIsShownInLabel1UntilTheRunEnds)
{
    struct TCase {
        TRunOutcome Outcome;
        const char* Shown;
    };
    // Each of these outcomes leaves the run waiting for the operator, so each has a short text
    // that fits the label and ends with what to press.
    const TCase cases[] = {
        {TRunOutcome::HwIncompatible, "Wrong hardware. Press Stop."},
        {TRunOutcome::SwIncompatible, "Wrong software. Press Stop."},
        {TRunOutcome::PageError, "Bad page number. Press Stop."},
        {TRunOutcome::LineHungUp, "Line hung up. Press Stop."},
        {TRunOutcome::PortError, "Port not opened. Press Stop."},
    };
    Ports = {{"a", "ttyS0"}};
    Create();
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Shown);
        // With no settings file the first port is selected, and Yes accepts the start question.
        // Each case thus begins a new run in the same session.
        Toolkit.Answers = {TDialogAnswer::Yes};
        Updater().ActionProgramExecute();
        ASSERT_TRUE(Updater().Running());
        Logic().ShowProgressCaption("Updating progress:");
        // Reports the end straight to the window session, while the updater itself still counts as
        // running until Stop.
        Logic().RunEnded(TRunEnd(c.Outcome, "the reason", TEndCause::RunError));
        EXPECT_EQ(Controls[K::Label1].Text, c.Shown);
        EXPECT_EQ(Logic().StallText(), c.Shown);
        // The reason given as "the reason" becomes a sentence: capital letter, full stop, then the
        // instruction.
        EXPECT_EQ(Controls[K::Label1].Hint, "The reason. Press Stop.");
        EXPECT_EQ(Controls[K::Label1].TextColour, TFormColour::Red);
        Logic().ShowProgressCaption("Loading progress:");  // kept for later, the stall stays
        EXPECT_EQ(Controls[K::Label1].Text, c.Shown);
        Updater().ActionProgramStop();
        // Stop brings back the caption given last, during the stall, and not the one that stood
        // there when it began.
        EXPECT_EQ(Controls[K::Label1].Text, "Loading progress:");
        EXPECT_EQ(Controls[K::Label1].Hint, "");
        EXPECT_EQ(Controls[K::Label1].TextColour, TFormColour::Default);
    }
    // A run that has ended already said so in its message.
    Logic().RunEnded(TRunEnd(TRunOutcome::Defective, "defective", TEndCause::RunError));
    EXPECT_EQ(Controls[K::Label1].Text, "Loading progress:");
}

// The program's run around the windows: the prompt window goes before the
// main window's shutdown, no box waits for anyone meanwhile, and an error of
// the start or of the shutdown is shown with the boxes allowed again.
TEST_F(FormLogicTest, TheProgramShutsDownInItsOrderAndShowsWhatFailed)
{
    // The folder "missing" does not exist, so the settings cannot be created when the session
    // shuts down.
    const std::string unwritable = FDir / "missing/software-update.ini";
    struct TCase {
        const char* Name;
        bool StartFails;
        std::string SettingsPath;
        std::vector<std::string> Steps;
        std::vector<std::string> Errors;
    };
    // Each step notes whether boxes were suppressed at that moment. When the start fails there is
    // no session, so there is no step for the main window. When the settings cannot be written,
    // boxes are allowed again for the error, and they stay allowed while the main window is
    // deleted.
    const TCase cases[] = {
        {"a plain run", false, SettingsFile(), {"loop", "prompt deleted, quiet", "main deleted, quiet"}, {}},
        {"a start that fails", true, SettingsFile(), {"error shown", "prompt deleted, quiet"},
         {"Cannot open file x.ini."}},
        {"settings that cannot be written", false, unwritable,
         {"loop", "prompt deleted, quiet", "error shown", "main deleted shown"},
         {"Cannot create file " + unwritable + "."}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::string> steps;
        std::vector<std::string> errors;
        // Reads the switch each time it is called, so each entry in steps records the state at its
        // own moment.
        auto quiet = [] { return DialogsSuppressed() ? ", quiet" : " shown"; };
        TFormSetup setup;
        setup.SettingsPath = c.SettingsPath;
        setup.PortList = [](const std::vector<TPortEntry>&) { return std::vector<TPortEntry>{}; };
        std::unique_ptr<TFormLogic> session;
        SetDialogsSuppressed(true);  // left over from an earlier run: cleared at the start
        // The steps are given by position: start and loop, get the session, delete the prompt,
        // delete the main window, show an error. The second returns null when the start failed
        // before the session was made.
        const int result = RunFormProgram(TFormProgramSteps{
            [&] {
                if (c.StartFails)
                    throw EError("Cannot open file x.ini");
                session = std::make_unique<TFormLogic>(Controls, Toolkit);
                session->FormCreate(setup);
                steps.push_back("loop");
            },
            [&] { return session.get(); },
            [&] { steps.push_back(std::string("prompt deleted") + quiet()); },
            [&] {
                session.reset();
                steps.push_back(std::string("main deleted") + quiet());
            },
            [&](std::exception_ptr error) {
                steps.push_back(std::string("error") + quiet());
                // The displayed text ends with a full stop that the thrown one lacks: "Cannot open
                // file x.ini" is expected as "Cannot open file x.ini." An error without a message
                // would appear as "?".
                errors.push_back(ErrorDisplayMessage(error).value_or("?"));
            },
        });
        // The result is 0 in the failing cases as well; the error is reported only through the
        // last step.
        EXPECT_EQ(result, 0);
        EXPECT_EQ(steps, c.Steps);
        EXPECT_EQ(errors, c.Errors);
        EXPECT_FALSE(DialogsSuppressed());
        EXPECT_EQ(session, nullptr);
    }
    // Shows that the plain run did write its settings. The port list is empty there, so nothing is
    // selected and -1 is stored.
    EXPECT_NE(ReadText(SettingsFile()).find("PortIndex=-1"), std::string::npos);
}

TEST(DialogSeam, TheAnswererComesFirstThenSuppressionThenTheRealDialog)
{
    const TDialogRequest question = BoxRequest(TDialogKind::Question, "Bench", "Go on?");
    // No value means that nothing answers in advance and the real dialog has to be shown.
    EXPECT_EQ(PresetReply(question), std::nullopt);
    SetDialogsSuppressed(true);
    // Has to stop the test when there is no reply, because the next line reads it.
    ASSERT_TRUE(PresetReply(question).has_value());
    EXPECT_EQ(PresetReply(question)->Answer, TDialogAnswer::No);
    {
        // The script answers for as long as it lives, and goes before the suppression that is
        // still on. The inner block ends it, so the last check also shows that it no longer
        // answers.
        TDialogScript script;
        script.Choose("/f/a.upk");
        const std::optional<TDialogReply> reply = PresetReply(OpenFileRequest("/f/b.upk"));
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->Answer, TDialogAnswer::Ok);
        EXPECT_EQ(reply->FileName, "/f/a.upk");
        ASSERT_EQ(script.Requests.size(), 1u);
        EXPECT_EQ(script.Requests[0].Preset, "/f/b.upk");
    }
    SetDialogsSuppressed(false);
    EXPECT_EQ(PresetReply(question), std::nullopt);
}

TEST(FormTexts, ARejectedFileIsNamedInSentences)
{
    using RK = TRejectedFile::TKind;
    struct TCase {
        RK Kind;
        const char* Message;
        const char* Detail;
        const char* Shown;
    };
    // The parts are joined as sentences after the file's name: a path already at the front of the
    // message is not repeated, a missing full stop is added and one already there is not doubled.
    // "no such file" gets a capital letter, but the NoPages message keeps its small one.
    const TCase cases[] = {
        {RK::BadFormat, "Bad file format.", "file is 25 bytes long, shorter than the 26-byte header",
         "/f/a.upk: Bad file format. File is 25 bytes long, shorter than the 26-byte header."},
        {RK::BadFormat, "Bad file format.", "", "/f/a.upk: Bad file format."},
        {RK::Unreadable, "/f/a.upk: No such file or directory", "", "/f/a.upk: No such file or directory."},
        {RK::Unreadable, "/f/a.upk: not a regular file", "", "/f/a.upk: Not a regular file."},
        {RK::NoPages, "/f/a.upk: the update file holds no pages; there is nothing to write.", "",
         "/f/a.upk: the update file holds no pages; there is nothing to write."},
        {RK::Name, "its name holds a line break", "", "/f/a.upk: Its name holds a line break."},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(FileRejectedText(TRejectedFile{"/f/a.upk", c.Kind, c.Message, c.Detail}), c.Shown) << c.Message;
    // A name's line breaks are shown, not obeyed.
    EXPECT_EQ(FileRejectedText(TRejectedFile{"/f/x\n[SerialComm]\r.upk", RK::Unreadable,
                                             "/f/x\n[SerialComm]\r.upk: no such file", {}}),
              "/f/x\\n[SerialComm]\\r.upk: No such file.");
}

TEST(FormTexts, APortRefusedForPermissionSaysWhatToDo)
{
    const std::string refused = PortFailureHint(EError("/dev/ttyUSB0: Permission denied", TErrorCategory::Permission, 13),
                                                "/dev/ttyUSB0");
    // rfind with position 0 only tries the beginning, so this asks whether the text starts with
    // the original message; the advice comes after it.
    EXPECT_EQ(refused.rfind("/dev/ttyUSB0: Permission denied", 0), 0u);
    // The hint may be empty, and searching for an empty text always succeeds, so the check would
    // then prove nothing.
    if (!PermissionHint().empty()) {
        EXPECT_NE(refused.find(PermissionHint()), std::string::npos);
    }
    EXPECT_EQ(PortFailureHint(EError("COM9: not found", TErrorCategory::NotFound, 2), "COM9"), "COM9: not found");
    // An error without a text still gets a sentence that names the port.
    EXPECT_EQ(PortFailureHint(EError(""), "COM9"), "COM9: cannot be opened");
}

TEST(FormTexts, ATypedNameWithoutExtensionFindsTheFileInAnyLetterCase)
{
    TTempDir dir;
    // Only the existence of the files matters, so one byte each is enough. Where letter case is
    // ignored, the two "both" names are a single file.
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
        // When the expected file exists, the two names are compared by the file they lead to, not
        // by spelling. Only for a file that does not exist, such as "gone", is the text itself
        // compared.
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
    // Shape1 at 1, 1 inside Panel5's sunken edge, 16 by 23.
    EXPECT_EQ(FormControl("Shape1").Bounds, (TFormRect{kSingleBorderWidth + 1, kSingleBorderWidth + 1, 16, 23}));
    EXPECT_EQ(PromptControl("Button1").Text, std::string("ОК"));
    EXPECT_THROW(FormControl("Nothing"), EError);
}

// Each row is found by its identifier and the identifier by the row's name.
TEST(FormTable, EveryRowHasItsIdentifier)
{
    // The table must have exactly this many rows: TFakeControls sizes its array by the constant
    // and reads as many rows from the table.
    ASSERT_EQ(MainFormControls().size(), kMainControlCount);
    for (const TControlDesc& desc : MainFormControls()) {
        SCOPED_TRACE(desc.Name);
        const std::optional<TControlId> id = FindControlId(desc.Name);
        ASSERT_TRUE(id.has_value());
        // Compares addresses, so the lookup has to return the row of the table itself and not a
        // copy.
        EXPECT_EQ(&FormControl(*id), &desc);
        EXPECT_STREQ(ControlName(*id), desc.Name);
    }
    EXPECT_STREQ(ControlName(TControlId::ComboBox1), "ComboBox1");
    EXPECT_EQ(FindControlId("Button1"), std::nullopt);  // the prompt's, not the main window's
}

}  // namespace
