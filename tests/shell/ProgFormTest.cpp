// The main window as the operator meets it: its controls, the settings it
// starts from and leaves behind, the file chooser and the Start/Stop button.
#include "platform/Error.h"
#include "form/FormTable.h"
#include "shell/Application.h"
#include "shell/Dialogs.h"
#include "shell/ProgForm.h"
#include "shell/Shape.h"
#include "shell/ShowMsg.h"
#include "ShellSupport.h"
#include "protocol/UpdaterFakes.h"

#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QFontMetrics>
#include <QTimer>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

namespace {

namespace fs = std::filesystem;

class ProgFormTest : public ::testing::Test {
protected:
    void SetUp() override { SetApplicationTitle("Software Update"); }
    void TearDown() override
    {
        FForm.reset();
        SetDialogsSuppressed(false);
    }

    std::string SettingsFile() const { return FDir / "software-update.ini"; }

    // Ports offered through the settings file, named so that they sort in the order given.
    static std::string PortSection(int count)
    {
        std::string text = "[SerialComm]\r\n";
        for (int i = 0; i < count; ++i)
            text += "Port" + std::to_string(i) + "=/nonexistent/tty" + std::to_string(i) + "\r\n";
        return text;
    }

    void WriteSettings(const std::string& text) { WriteBytes(SettingsFile(), TBytes(text.begin(), text.end())); }

    TFormProgFrm& Open()
    {
        FForm = std::make_unique<TFormProgFrm>(nullptr, SetupWithSettings(SettingsFile()));
        return *FForm;
    }

    TTempDir FDir{"upk-shell"};
    TDialogScript FDialogs;
    std::unique_ptr<TFormProgFrm> FForm;
};

// The Qt class each kind of control of the form table becomes.
const char* QtClass(TControlKind kind)
{
    switch (kind) {
    case TControlKind::Panel: return "QFrame";
    case TControlKind::Label: return "QLabel";
    case TControlKind::ComboBox: return "TPortCombo";
    case TControlKind::Edit: return "QLineEdit";
    case TControlKind::SpeedButton: return "QToolButton";
    case TControlKind::ListBox: return "QListWidget";
    case TControlKind::Shape: return "TShape";
    case TControlKind::ProgressBar: return "TProgressBar";
    case TControlKind::Button: return "QPushButton";
    case TControlKind::Image: return "QLabel";
    }
    return "";
}

// The text laid out in the label's font, as the label wraps it, lies within the label.
::testing::AssertionResult TextFitsLabel(const QLabel& label)
{
    const QRect area = label.contentsRect();
    const int flags = (label.wordWrap() ? Qt::TextWordWrap : 0) | static_cast<int>(label.alignment());
    const QRect needed = QFontMetrics(label.font()).boundingRect(area, flags, label.text());
    if (area.contains(needed))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << '"' << label.text().toStdString() << "\" needs " << needed.width() << 'x'
                                         << needed.height() << '+' << needed.x() << '+' << needed.y() << " of "
                                         << area.width() << 'x' << area.height();
}

// Every row of the one form table, as the Qt widgets have it.
TEST_F(ProgFormTest, EveryControlHasItsKindPlaceTextHintAndVisibility)
{
    TFormProgFrm& form = Open();
    ASSERT_EQ(MainFormControls().size(), 22u);
    for (const TControlDesc& row : MainFormControls()) {
        SCOPED_TRACE(row.Name);
        auto* control = form.findChild<QWidget*>(row.Name);
        ASSERT_NE(control, nullptr);
        EXPECT_EQ(form.Control(row.Name), control);
        EXPECT_STREQ(control->metaObject()->className(), QtClass(row.Kind));
        ASSERT_NE(control->parentWidget(), nullptr);
        EXPECT_EQ(control->parentWidget()->objectName().toStdString(), row.Parent ? row.Parent : "FormProgFrm");
        const QRect geometry(row.Bounds.Left, row.Bounds.Top, row.Bounds.Width, row.Bounds.Height);
        EXPECT_EQ(control->geometry(), geometry);
        if (row.Kind != TControlKind::Image) {
            EXPECT_EQ(control->property("text").toString().toStdString(), row.Text);
        }
        if (row.Kind == TControlKind::Label) {
            EXPECT_TRUE(TextFitsLabel(*static_cast<QLabel*>(control)));
        }
        EXPECT_EQ(control->toolTip().toStdString(), row.Hint);
        EXPECT_EQ(control->isVisibleTo(&form), row.Visible);
        if (row.Visible) {
            EXPECT_EQ((control->focusPolicy() & Qt::TabFocus) != 0, row.TabStop);
        }
    }
}

// The shape fills its panel inside the panel's sunken edge and border width; the bar keeps a border of the
// window's colour.
TEST_F(ProgFormTest, TheIndicatorFillsItsPanelInsideASunkenEdgeAndTheBarHasItsBorder)
{
    TFormProgFrm& form = Open();
    const TControlDesc& panel = FormControl("Panel5");
    EXPECT_EQ(form.Panel5->frameWidth(), kSingleBorderWidth);
    const QRect inside = form.Panel5->contentsRect().adjusted(panel.BorderWidth, panel.BorderWidth,
                                                               -panel.BorderWidth, -panel.BorderWidth);
    EXPECT_EQ(form.Shape1->geometry(), inside);
    EXPECT_EQ(inside, QRect(3, 3, 16, 23));
    // Sunken: darker than the face at the top and left, lighter at the bottom and right.
    const QImage edge = form.Panel5->grab().toImage();
    const int face = form.Panel5->palette().color(QPalette::Window).lightness();
    for (const QPoint dark : {QPoint(0, 0), QPoint(1, 1), QPoint(0, 14), QPoint(10, 1)})
        EXPECT_LT(edge.pixelColor(dark).lightness(), face) << dark.x() << "," << dark.y();
    for (const QPoint light : {QPoint(21, 28), QPoint(21, 14), QPoint(10, 28)})
        EXPECT_GT(edge.pixelColor(light).lightness(), face) << light.x() << "," << light.y();
    EXPECT_EQ(form.ProgressBar1->BorderWidth(), 2);
    form.ProgressBar1->setValue(100);
    const QImage image = form.ProgressBar1->grab().toImage();
    const QColor background = form.ProgressBar1->palette().color(QPalette::Window);
    for (const QPoint corner : {QPoint(0, 0), QPoint(1, 1), QPoint(image.width() - 1, image.height() - 2)})
        EXPECT_EQ(image.pixelColor(corner), background) << corner.x() << "," << corner.y();
    // The bar itself is drawn inside: its middle is not the background.
    EXPECT_NE(image.pixelColor(image.width() / 2, image.height() / 2), background);
}

TEST_F(ProgFormTest, WindowIsAFixedDialogWithItsListsSortedAndAFocusOrder)
{
    TFormProgFrm& form = Open();
    EXPECT_EQ(form.minimumSize(), QSize(512, 340));
    EXPECT_EQ(form.maximumSize(), QSize(512, 340));
    EXPECT_TRUE(form.windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(form.windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(form.windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_EQ(form.windowTitle(), "Software Update");
    EXPECT_EQ(form.font().pixelSize(), 11);
    EXPECT_TRUE(form.CLMemo->isSortingEnabled());
    EXPECT_TRUE(form.SCLMemo->isSortingEnabled());
    EXPECT_FALSE(form.ComboBox1->isEditable());
    EXPECT_TRUE(form.FileNameEdit->isReadOnly());
    EXPECT_EQ(form.ProgressBar1->minimum(), 0);
    EXPECT_EQ(form.ProgressBar1->maximum(), 100);
    EXPECT_EQ(form.ProgressBar1->value(), 0);
    EXPECT_EQ(form.Shape1->BrushColour(), QColor(0, 0x80, 0));
    EXPECT_EQ(form.ActionStart->text(), "Start");
    EXPECT_EQ(form.ActionStop->text(), "Stop");
    EXPECT_FALSE(form.windowIcon().isNull());

    std::vector<std::string> order;
    QWidget* widget = form.ComboBox1;
    do {
        if (widget->focusPolicy() & Qt::TabFocus && widget->isVisibleTo(&form))
            order.push_back(widget->objectName().toStdString());
        widget = widget->nextInFocusChain();
    } while (widget != form.ComboBox1);
    EXPECT_EQ(order, (std::vector<std::string>{"ComboBox1", "FileNameEdit", "CLMemo", "SCLMemo", "BitBtn1"}));
}

struct TStartCase {
    const char* Name;
    const char* Common;  // the [Common] section's lines; nullptr: no settings file
    int Ports;
    int Selected;
    const char* Caption;
};

class ProgFormStartTest : public ProgFormTest, public ::testing::WithParamInterface<TStartCase> {};

TEST_P(ProgFormStartTest, StartsFromTheSettingsFile)
{
    const TStartCase& c = GetParam();
    if (c.Common)
        WriteSettings(std::string("[Common]\r\n") + c.Common + PortSection(c.Ports));
    else if (c.Ports)
        WriteSettings(PortSection(c.Ports));
    TFormProgFrm& form = Open();
    EXPECT_EQ(form.ComboBox1->count(), c.Ports);
    EXPECT_EQ(form.ComboBox1->currentIndex(), c.Selected);
    EXPECT_EQ(form.windowTitle().toStdString(), c.Caption);
    EXPECT_EQ(ApplicationTitle(), c.Caption);
    EXPECT_EQ(form.Logic().Updater().Title(), c.Caption);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgFormStartTest,
    ::testing::Values(TStartCase{"NoFile", nullptr, 2, 0, "Software Update"},
                      TStartCase{"MinusOne", "PortIndex=-1\r\n", 2, -1, "Software Update"},
                      TStartCase{"ThreeOfTwo", "PortIndex=3\r\n", 2, -1, "Software Update"},
                      TStartCase{"ThreeOfEight", "PortIndex=3\r\n", 8, 3, "Software Update"},
                      TStartCase{"FiveOfEight", "PortIndex=5\r\n", 8, -1, "Software Update"},
                      TStartCase{"Hex", "PortIndex=$2\r\n", 4, 2, "Software Update"},
                      TStartCase{"NoPorts", "PortIndex=0\r\n", 0, -1, "Software Update"},
                      TStartCase{"EmptyTitle", "Title=\r\n", 1, 0, ""},
                      TStartCase{"OwnTitle", "Title=Прибор 7\r\n", 1, 0, "Прибор 7"},
                      TStartCase{"BareTitle", "Title\r\n", 1, 0, "Software Update"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(ProgFormTest, PortsFollowTheOrderOfTheirNames)
{
    WriteSettings("[SerialComm]\r\nSerial2=/dev/ttyB\r\nserial10=/dev/ttyA\r\nB=COM1\r\nA=COM7\r\n");
    TFormProgFrm& form = Open();
    ASSERT_EQ(form.ComboBox1->count(), 4);
    const char* expected[] = {"COM7", "COM1", "/dev/ttyA", "/dev/ttyB"};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(form.ComboBox1->itemText(i).toStdString(), expected[i]);
    EXPECT_EQ(form.PortNameCombo->itemText(2).toStdString(), "serial10");
}

TEST_F(ProgFormTest, RemembersTheFileWithoutReadingIt)
{
    const std::string file = WriteSampleFile(FDir / "a.upk");
    WriteSettings("[Common]\r\nFileName=" + file + "\r\n");
    TFormProgFrm& form = Open();
    EXPECT_EQ(form.FileNameEdit->text().toStdString(), file);
    EXPECT_EQ(form.CLMemo->count(), 0);
    EXPECT_EQ(form.Logic().Updater().PageSize(), 0u);

    // The chooser starts from the remembered file.
    form.SpeedButton1->click();
    ASSERT_EQ(FDialogs.Requests.size(), 1u);
    EXPECT_EQ(FDialogs.Requests[0].Preset, file);
}

// The field shows a replacement character for the byte that is not UTF-8; what
// Start reads and what the settings file gets back are the name's own bytes.
TEST_F(ProgFormTest, AFileNameThatIsNotUtf8KeepsItsBytes)
{
    const std::string file = WriteSampleFile(FDir / "lat\xe9.upk");
    WriteSettings("[Common]\r\nFileName=" + file + "\r\n");
    TFormProgFrm& form = Open();
    EXPECT_EQ(form.Logic().Updater().FileNameEdit(), file);
    EXPECT_EQ(form.Logic().Updater().DialogFileName(), file);

    FDialogs.No();  // switched off? No: the file is read all the same
    form.BitBtn1->click();
    EXPECT_TRUE(FDialogs.Texts(TDialogKind::Warning).empty());
    EXPECT_TRUE(FDialogs.Texts(TDialogKind::OpenFile).empty());
    EXPECT_EQ(form.CLMemo->count(), 2);

    form.Logic().FormDestroy();
    EXPECT_EQ(ReadText(SettingsFile()), "[Common]\r\nFileName=" + file + "\r\nPortIndex=-1\r\n\r\n");
}

TEST_F(ProgFormTest, ANewSettingsFileHasExactlyFourLines)
{
    TFormProgFrm& form = Open();
    form.Logic().FormDestroy();
    EXPECT_EQ(ReadText(SettingsFile()), "[Common]\r\nPortIndex=-1\r\nFileName=\r\n\r\n");
}

TEST_F(ProgFormTest, TheWrittenFileKeepsTheTitleAndDropsComments)
{
    const std::string file = WriteSampleFile(FDir / "b.upk");
    WriteSettings("; written by hand\r\n[Common]\r\nTitle=Bench 3\r\nPortIndex=0\r\n" + PortSection(2));
    TFormProgFrm& form = Open();
    form.ComboBox1->setCurrentIndex(1);
    FDialogs.Choose(file);
    form.SpeedButton1->click();
    form.Logic().FormDestroy();
    EXPECT_EQ(ReadText(SettingsFile()), "[Common]\r\nTitle=Bench 3\r\nPortIndex=1\r\nFileName=" + file +
                                            "\r\n\r\n[SerialComm]\r\nPort0=/nonexistent/tty0\r\n"
                                            "Port1=/nonexistent/tty1\r\n\r\n");
}

TEST_F(ProgFormTest, ABareTitleLineStaysAsItReadsAndTheKeysAreAdded)
{
    WriteSettings("[Common]\r\nTitle\r\n");
    TFormProgFrm& form = Open();
    form.Logic().FormDestroy();
    EXPECT_EQ(ReadText(SettingsFile()), "[Common]\r\nTitle\r\nPortIndex=-1\r\nFileName=\r\n\r\n");
}

TEST_F(ProgFormTest, AFileThatCannotBeWrittenRaisesWithItsPath)
{
    const TFormSetup setup = SetupWithSettings((FDir.Path() / "no-such-folder" / "software-update.ini").string());
    TFormProgFrm form(nullptr, setup);
    try {
        form.Logic().FormDestroy();
        FAIL() << "the write succeeded";
    } catch (const EError& e) {
        EXPECT_EQ(e.Message(), "Cannot create file " + setup.SettingsPath);
    }
}

TEST_F(ProgFormTest, ChosenFileIsReadShownAndClearsTheWaivers)
{
    const std::string file = WriteSampleFile(FDir / "chosen.upk");
    TFormProgFrm& form = Open();
    form.Logic().Updater().SetHwCheckCancelled(true);
    form.Logic().Updater().SetSwCheckCancelled(true);
    ASSERT_TRUE(form.Label4->isVisibleTo(&form));

    std::vector<int> positions;
    QObject::connect(form.ProgressBar1, &QProgressBar::valueChanged, [&](int value) { positions.push_back(value); });
    FDialogs.Choose(file);
    form.SpeedButton1->click();

    ASSERT_EQ(FDialogs.Requests.size(), 1u);
    const TDialogRequest& request = FDialogs.Requests[0];
    EXPECT_EQ(request.Kind, TDialogKind::OpenFile);
    EXPECT_EQ(request.Caption, "Выберите исходный файл с программой");
    EXPECT_EQ(request.FilterName, "Загрузочные файлы (*.upk)");
    EXPECT_EQ(request.Pattern, "*.upk");
    EXPECT_EQ(request.DefaultExt, "UPK");

    EXPECT_EQ(form.windowTitle().toStdString(), "Software Update - 'chosen.upk'");
    EXPECT_EQ(form.FileNameEdit->text().toStdString(), file);
    ASSERT_EQ(form.CLMemo->count(), 2);
    EXPECT_EQ(form.CLMemo->item(0)->text(), "2.105.3");
    EXPECT_EQ(form.CLMemo->item(1)->text(), "2.105.7");
    ASSERT_EQ(form.SCLMemo->count(), 2);
    EXPECT_EQ(form.SCLMemo->item(0)->text(), "1.2.0.3");
    EXPECT_EQ(form.SCLMemo->item(1)->text(), "1.2.0.4");
    EXPECT_EQ(form.ProgressBar1->maximum(), 12);
    EXPECT_EQ(form.ProgressBar1->value(), 0);
    // The bar went through the pages as they were read.
    EXPECT_EQ(positions, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0}));
    EXPECT_FALSE(form.Label4->isVisibleTo(&form));
    EXPECT_FALSE(form.Label8->isVisibleTo(&form));
    EXPECT_FALSE(form.Logic().Updater().HwCheckCancelled());
    EXPECT_TRUE(FDialogs.Texts(TDialogKind::Warning).empty());

    // The next time the chooser starts from the file chosen last.
    form.SpeedButton1->click();
    ASSERT_EQ(FDialogs.Requests.size(), 2u);
    EXPECT_EQ(FDialogs.Requests[1].Preset, file);
}

TEST_F(ProgFormTest, CancellingTheChooserChangesNothing)
{
    TFormProgFrm& form = Open();
    form.Logic().Updater().SetHwCheckCancelled(true);
    FDialogs.Cancel();
    form.SpeedButton1->click();
    EXPECT_EQ(FDialogs.Requests.size(), 1u);
    EXPECT_EQ(form.windowTitle(), "Software Update");
    EXPECT_TRUE(form.Label4->isVisibleTo(&form));
    EXPECT_TRUE(form.Logic().Updater().HwCheckCancelled());
    EXPECT_TRUE(form.FileNameEdit->text().isEmpty());
}

// What is shown is what would be flashed: a rejected file takes the field and
// empties the lists, and Start says why instead of asking its question.
TEST_F(ProgFormTest, AnUnreadableChoiceIsNamedWithItsReasonAndNothingIsLeftToFlash)
{
    const std::string good = WriteSampleFile(FDir / "good.upk");
    const std::string bad = FDir / "bad.upk";
    WriteBytes(bad, TBytes(25, 0x42));
    WriteSettings(PortSection(1));
    TFormProgFrm& form = Open();
    FDialogs.Choose(good);
    form.SpeedButton1->click();
    form.Logic().Updater().SetSwCheckCancelled(true);

    FDialogs.Choose(bad);
    form.SpeedButton1->click();
    const auto warnings = FDialogs.Texts(TDialogKind::Warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0],
              bad + ": Bad file format. File is 25 bytes long, shorter than the 26-byte header.");
    EXPECT_EQ(form.windowTitle().toStdString(), "Software Update - 'bad.upk'");
    EXPECT_EQ(form.FileNameEdit->text().toStdString(), bad);
    EXPECT_EQ(form.CLMemo->count(), 0);
    EXPECT_EQ(form.SCLMemo->count(), 0);
    EXPECT_FALSE(form.Label8->isVisibleTo(&form));
    EXPECT_FALSE(form.Logic().Updater().SwCheckCancelled());

    FDialogs.Yes();  // would confirm the start question, were it asked
    form.BitBtn1->click();
    EXPECT_TRUE(FDialogs.Texts(TDialogKind::Question).empty());
    ASSERT_EQ(FDialogs.Texts(TDialogKind::Warning).size(), 2u);
    EXPECT_EQ(FDialogs.Texts(TDialogKind::Warning)[1], warnings[0]);
    EXPECT_EQ(form.BitBtn1->text(), "Start");
    FDialogs.Replies.clear();

    const std::string missing = FDir / "gone.upk";
    FDialogs.Choose(missing);
    form.SpeedButton1->click();
    const auto more = FDialogs.Texts(TDialogKind::Warning);
    ASSERT_EQ(more.size(), 3u);
    EXPECT_EQ(more[2], missing + ": No such file or directory.");
}

// A file of no pages is refused as the window refuses any file it cannot use,
// before the start question and before any port is opened.
TEST_F(ProgFormTest, AFileOfNoPagesIsRefusedWithItsReason)
{
    const std::string empty = WriteSampleFile(FDir / "empty.upk", 0);
    ASSERT_EQ(ReadUpdateFile(empty).PageCount, 0);
    WriteSettings(PortSection(1));
    TFormProgFrm& form = Open();
    FDialogs.Choose(empty);
    form.SpeedButton1->click();
    const std::string reason = empty + ": the update file holds no pages; there is nothing to write.";
    ASSERT_EQ(FDialogs.Texts(TDialogKind::Warning).size(), 1u);
    EXPECT_EQ(FDialogs.Texts(TDialogKind::Warning)[0], reason);
    EXPECT_EQ(form.FileNameEdit->text().toStdString(), empty);
    EXPECT_EQ(form.CLMemo->count(), 0);
    EXPECT_EQ(form.SCLMemo->count(), 0);

    FDialogs.Yes();  // would confirm the start question, were it asked
    form.BitBtn1->click();
    EXPECT_TRUE(FDialogs.Texts(TDialogKind::Question).empty());
    ASSERT_EQ(FDialogs.Texts(TDialogKind::Warning).size(), 2u);
    EXPECT_EQ(FDialogs.Texts(TDialogKind::Warning)[1], reason);
    EXPECT_EQ(form.BitBtn1->text(), "Start");
    EXPECT_EQ(form.Logic().Updater().Connector()->PortName(), "");
}

// A name from the command line that would end its line in the settings file
// (and write lines of its own there) is refused at start; the settings file
// comes out of the run byte for byte as it went in.
TEST_F(ProgFormTest, ANameWithALineBreakIsRefusedAtStartAndTheSettingsStayAsTheyWere)
{
    const std::string good = WriteSampleFile(FDir / "good.upk");
    const std::string hostile = WriteSampleFile(FDir / "x\nLowLatency=1\n[SerialComm]\nevil=ttyS0\ny.upk");
    const std::string before = "[Common]\r\nPortIndex=0\r\nFileName=" + good + "\r\n\r\n" + PortSection(1) + "\r\n";
    WriteSettings(before);
    TFormSetup setup = SetupWithSettings(SettingsFile());
    setup.InitialFile = hostile;
    FForm = std::make_unique<TFormProgFrm>(nullptr, setup);
    TFormProgFrm& form = *FForm;

    const auto warnings = FDialogs.Texts(TDialogKind::Warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0],
              FDir / "x\\nLowLatency=1\\n[SerialComm]\\nevil=ttyS0\\ny.upk: Its name holds a line break, which "
                     "the settings file cannot keep; rename the file.");
    EXPECT_EQ(form.CLMemo->count(), 0);
    EXPECT_TRUE(form.Logic().Updater().FileRejected());

    FDialogs.Yes();
    form.BitBtn1->click();
    EXPECT_TRUE(FDialogs.Texts(TDialogKind::Question).empty());
    EXPECT_EQ(FDialogs.Texts(TDialogKind::Warning).size(), 2u);

    form.Logic().FormDestroy();
    EXPECT_EQ(ReadText(SettingsFile()), before);
}

// A run that stops answering says why in the window, without a box, until Stop.
TEST_F(ProgFormTest, AStalledRunSaysWhyAndToPressStop)
{
    const std::string file = WriteSampleFile(FDir / "c.upk");
    WriteSettings("[Common]\r\nFileName=" + file + "\r\n" + PortSection(1));
    TFormProgFrm& form = Open();
    FDialogs.Yes();
    form.BitBtn1->click();
    ASSERT_EQ(form.BitBtn1->text(), "Stop");

    // The port does not exist: the list's hint names it and the reason.
    ASSERT_TRUE(WaitFor([&] { return form.ComboBox1->toolTip().startsWith("/nonexistent/tty0: "); }))
        << form.ComboBox1->toolTip().toStdString();
    EXPECT_EQ(form.Label1->text().toStdString(), "Port not opened. Press Stop.");
    EXPECT_TRUE(form.Label1->toolTip().startsWith("/nonexistent/tty0: "));
    EXPECT_TRUE(FDialogs.Texts(TDialogKind::Error).empty());

    form.Logic().Updater().PortHungUp("/nonexistent/tty0: the line hung up");
    EXPECT_EQ(form.Label1->text().toStdString(), "Line hung up. Press Stop.");
    EXPECT_EQ(form.Label1->toolTip().toStdString(), "/nonexistent/tty0: the line hung up. Press Stop.");

    form.BitBtn1->click();  // Stop
    EXPECT_EQ(form.BitBtn1->text(), "Start");
    EXPECT_EQ(form.Label1->text().toStdString(), "Update Progress:");
    EXPECT_TRUE(form.Label1->toolTip().isEmpty());
}

// Each text a stalled run leaves in Label1 reads whole within the label's rectangle.
TEST_F(ProgFormTest, EveryStallTextFitsLabel1)
{
    const std::string file = WriteSampleFile(FDir / "c.upk");
    WriteSettings("[Common]\r\nFileName=" + file + "\r\n" + PortSection(1));
    TFormProgFrm& form = Open();
    FDialogs.Yes();
    form.BitBtn1->click();
    ASSERT_TRUE(WaitFor([&] { return !form.Logic().StallText().empty(); }));  // the port did not open
    const QRect place = form.Label1->geometry();
    // A failed open, then the end of a run of every outcome.
    for (int outcome = -1; outcome <= static_cast<int>(TRunOutcome::FileUnreadable); ++outcome) {
        if (outcome < 0) {
            form.Logic().PortOpenFailed(EError("/nonexistent/tty0: no such file"));
        } else {
            TRunEnd end;
            end.Outcome = static_cast<TRunOutcome>(outcome);
            end.Text = "the reason";
            form.Logic().RunEnded(end);
        }
        SCOPED_TRACE(form.Logic().StallText());
        ASSERT_FALSE(form.Logic().StallText().empty());
        EXPECT_EQ(form.Label1->text().toStdString(), form.Logic().StallText());
        EXPECT_EQ(form.Label1->geometry(), place);
        EXPECT_TRUE(TextFitsLabel(*form.Label1));
    }
}

// A port that appears while the window is open is offered the next time the
// list opens; the selected port stays selected by its name.
TEST_F(ProgFormTest, TheListIsReadAgainWhenItOpensAndKeepsTheSelectedPort)
{
    WriteSettings("[Common]\r\nPortIndex=1\r\n[SerialComm]\r\nb=/dev/pts/b\r\nc=/dev/pts/c\r\n");
    TFormProgFrm& form = Open();
    ASSERT_EQ(form.ComboBox1->currentText().toStdString(), "/dev/pts/c");

    WriteSettings("[Common]\r\nPortIndex=1\r\n[SerialComm]\r\na=/dev/pts/a\r\nb=/dev/pts/b\r\nc=/dev/pts/c\r\n");
    form.ComboBox1->showPopup();
    form.ComboBox1->hidePopup();
    EXPECT_EQ(form.ComboBox1->count(), 3);
    EXPECT_EQ(form.ComboBox1->currentIndex(), 2);
    EXPECT_EQ(form.ComboBox1->currentText().toStdString(), "/dev/pts/c");

    // Written at exit as the index it has now.
    form.Logic().FormDestroy();
    EXPECT_NE(ReadText(SettingsFile()).find("PortIndex=2"), std::string::npos) << ReadText(SettingsFile());
}

// "name" typed into the file chooser finds name.upk on a case-sensitive file system.
TEST_F(ProgFormTest, ATypedNameWithoutExtensionFindsTheFileInAnyLetterCase)
{
    SetDialogAnswerer(nullptr);  // the real dialog, driven by hand
    const std::string lower = WriteSampleFile(FDir / "lower.upk");
    const std::string upper = WriteSampleFile(FDir / "UPPER.UPK");
    for (const auto& [typed, expected] : {std::pair{"lower", lower}, std::pair{"UPPER", upper}}) {
        SCOPED_TRACE(typed);
        const std::unique_ptr<QFileDialog> dialog =
            MakeOpenFileDialog(nullptr, OpenFileRequest(""));
        dialog->setDirectory(QString::fromStdString(FDir.Path().string()));
        auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit");
        ASSERT_NE(edit, nullptr);
        edit->setText(typed);
        // A dialog that refused the name would open a box of its own; close it so the test ends.
        QTimer::singleShot(5000, [] {
            if (QWidget* box = QApplication::activeModalWidget())
                box->close();
        });
        static_cast<QDialog*>(dialog.get())->accept();  // public as a QDialog
        EXPECT_EQ(dialog->result(), QDialog::Accepted);
        ASSERT_EQ(dialog->selectedFiles().size(), 1);
        EXPECT_EQ(dialog->selectedFiles().front().toStdString(), expected);
    }
}

TEST_F(ProgFormTest, TheButtonLosesItsHintAtTheFirstStartAndTurnsBack)
{
    const std::string file = WriteSampleFile(FDir / "c.upk");
    WriteSettings("[Common]\r\nFileName=" + file + "\r\n" + PortSection(1));
    TFormProgFrm& form = Open();

    FDialogs.No();  // switched off? No
    form.BitBtn1->click();
    EXPECT_EQ(form.BitBtn1->text(), "Start");
    EXPECT_EQ(form.BitBtn1->toolTip(), "Start of software updating");

    FDialogs.Yes();
    form.BitBtn1->click();
    EXPECT_EQ(form.BitBtn1->text(), "Stop");
    EXPECT_TRUE(form.BitBtn1->toolTip().isEmpty());
    // The port does not exist: the list turns red while the connector keeps trying.
    EXPECT_TRUE(WaitFor([&] { return form.ComboBox1->palette().color(QPalette::Button) == QColor(Qt::red); }));

    form.BitBtn1->click();
    EXPECT_EQ(form.BitBtn1->text(), "Start");
    EXPECT_TRUE(form.BitBtn1->toolTip().isEmpty());
    const auto messages = FDialogs.Texts(TDialogKind::Message);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], kIncompleteMessage);
    // Only a successful open turns the list back.
    EXPECT_EQ(form.ComboBox1->palette().color(QPalette::Button), QColor(Qt::red));
}

// The low-latency mode is asked for only by hand, in the settings file.
TEST_F(ProgFormTest, LowLatencyOnlyWhenTheSettingsFileAsksForIt)
{
    const struct {
        const char* Common;
        const char* Expected;
    } cases[] = {{"", "low latency off"}, {"LowLatency=1\r\n", "low latency on"}, {"LowLatency=yes\r\n", "low latency off"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Common);
        WriteSettings(std::string("[Common]\r\n") + c.Common);
        std::vector<std::string> log;
        TFormSetup setup = SetupWithSettings(SettingsFile());
        setup.PortFactory = [&log] { return std::make_unique<TFakePort>(log); };
        TFormProgFrm form(nullptr, setup);
        EXPECT_NE(std::find(log.begin(), log.end(), c.Expected), log.end());
        form.Logic().FormDestroy();
        // Kept as it was written; the window never writes it.
        EXPECT_EQ(ReadText(SettingsFile()).find("LowLatency") != std::string::npos, *c.Common != 0);
    }
}

}  // namespace
