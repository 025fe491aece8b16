#include "shell/ProgForm.h"

#include "platform/Contract.h"
#include "platform/PortRegistry.h"
#include "platform/SettingsPath.h"
#include "protocol/SerialLink.h"
#include "shell/Application.h"
#include "shell/Artwork.h"
#include "shell/Dialogs.h"
#include "shell/Shape.h"
#include "shell/ShowMsg.h"
#include "shell/Theme.h"

#include <QAction>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>

#include <algorithm>

TFormProgFrm* FormProgFrm = nullptr;

const char* const kOpenDialogTitle = "Выберите исходный файл с программой";
const char* const kOpenDialogFilter = "Загрузочные файлы (*.upk)";

namespace {

const QColor kGreen(0x00, 0x80, 0x00);
const QColor kYellow(0xFF, 0xFF, 0x00);
const QColor kRed(0xFF, 0x00, 0x00);

QString Q(const std::string& text)
{
    return QString::fromStdString(text);
}

QFrame* Panel(QWidget* parent, const char* name, QRect geometry, QFrame::Shape shape, QFrame::Shadow shadow)
{
    auto* panel = new QFrame(parent);
    panel->setObjectName(name);
    panel->setGeometry(geometry);
    panel->setFrameShape(shape);
    panel->setFrameShadow(shadow);
    panel->setLineWidth(1);
    return panel;
}

QLabel* Label(QWidget* parent, const char* name, const char* text, QRect geometry, Qt::Alignment alignment,
              bool wrap)
{
    auto* label = new QLabel(QString::fromUtf8(text), parent);
    label->setObjectName(name);
    label->setGeometry(geometry);
    label->setAlignment(alignment);
    label->setWordWrap(wrap);
    return label;
}

QListWidget* ListBox(QWidget* parent, const char* name, QRect geometry, const char* hint)
{
    auto* list = new QListWidget(parent);
    list->setObjectName(name);
    list->setGeometry(geometry);
    list->setSortingEnabled(true);
    list->setToolTip(hint);
    list->setFocusPolicy(Qt::StrongFocus);
    SetControlColour(list, ButtonFaceColour());
    return list;
}

QLabel* CancelledLabel(QWidget* parent, const char* name, QRect geometry)
{
    QLabel* label = Label(parent, name, "Version check is cancelled", geometry, Qt::AlignLeft | Qt::AlignTop, true);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, kRed);
    label->setPalette(palette);
    label->setVisible(false);
    return label;
}

}  // namespace

TFormProgFrm::TFormProgFrm(QWidget* owner, TFormSetup setup)
    : QWidget(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                         Qt::WindowSystemMenuHint | Qt::MSWindowsFixedSizeDialogHint),
      FSettingsPath(setup.SettingsPath.empty() ? SettingsPath(ExecutablePath()) : setup.SettingsPath),
      FSysfsRoot(setup.SysfsRoot)
{
    setObjectName("FormProgFrm");

    BuildControls();
    // Pages and the compatibility lists start empty inside the core.
    FUpdater = std::make_unique<TUpdater>(*this, setup.PortFactory ? setup.PortFactory : CreateSerialLink,
                                          ApplicationTitle());
    FUpdater->LinkSetUp();
    ShowCaption(ApplicationTitle());
    // Read once: the port list takes its extra ports from the same file.
    FSettings = std::make_unique<TMemIniFile>(FSettingsPath);
    FillPortList();
    ReadSettings();
}

TFormProgFrm::~TFormProgFrm()
{
    // The link works on this window until it is down.
    if (FUpdater)
        FUpdater->LinkTakeDown();
    FUpdater.reset();
    if (FormProgFrm == this)
        FormProgFrm = nullptr;
}

void TFormProgFrm::BuildControls()
{
    ApplyFormLook(this);
    setWindowIcon(ProgramIcon());
    setFixedSize(kClientWidth, kClientHeight);

    Panel1 = Panel(this, "Panel1", {0, 0, 313, 340}, QFrame::Panel, QFrame::Raised);
    Label11 = Label(Panel1, "Label11", "Port:", {8, 8, 97, 21}, Qt::AlignLeft | Qt::AlignVCenter, false);

    ComboBox1 = new QComboBox(Panel1);
    ComboBox1->setObjectName("ComboBox1");
    ComboBox1->setGeometry(112, 8, 193, 21);
    ComboBox1->setEditable(false);
    ComboBox1->setToolTip("Communication port");
    SetControlColour(ComboBox1, ButtonFaceColour());

    Label3 = Label(Panel1, "Label3", "File:", {8, 40, 19, 13}, Qt::AlignLeft | Qt::AlignVCenter, false);
    // The label is as wide as its text, which this font draws wider than the form's own did.
    Label3->resize(std::max(Label3->width(), Label3->sizeHint().width()), Label3->height());

    FileNameEdit = new QLineEdit(Panel1);
    FileNameEdit->setObjectName("FileNameEdit");
    FileNameEdit->setGeometry(112, 40, 169, 21);
    FileNameEdit->setReadOnly(true);
    FileNameEdit->setToolTip("File of update");
    SetControlColour(FileNameEdit, ButtonFaceColour());

    SpeedButton1 = new QToolButton(Panel1);
    SpeedButton1->setObjectName("SpeedButton1");
    SpeedButton1->setGeometry(280, 40, 23, 21);
    SpeedButton1->setText("...");
    SpeedButton1->setToolTip("Selecting of update file");
    SpeedButton1->setFocusPolicy(Qt::NoFocus);  // a speed button never takes the focus
    connect(SpeedButton1, &QToolButton::clicked, this, [this] { ActionOpenExecute(); });

    Label5 = Label(Panel1, "Label5", "Compatible hardware versions:", {8, 72, 97, 65}, Qt::AlignLeft | Qt::AlignTop,
                   true);
    CLMemo = ListBox(Panel1, "CLMemo", {112, 72, 192, 105}, "The list of compatibility on hardware versions");

    PortNameCombo = new QComboBox(Panel1);
    PortNameCombo->setObjectName("PortNameCombo");
    PortNameCombo->setGeometry(104, 104, 193, 21);
    PortNameCombo->setEditable(false);
    PortNameCombo->setVisible(false);

    Label4 = CancelledLabel(Panel1, "Label4", {8, 122, 92, 26});
    Label6 = Label(Panel1, "Label6", "Compatible software versions:", {8, 189, 97, 65}, Qt::AlignLeft | Qt::AlignTop,
                   true);
    SCLMemo = ListBox(Panel1, "SCLMemo", {112, 189, 192, 105}, "The list of compatibility on program versions");
    Label8 = CancelledLabel(Panel1, "Label8", {8, 239, 92, 26});

    Label1 = Label(Panel1, "Label1", "Update Progress:", {8, 301, 89, 29}, Qt::AlignLeft | Qt::AlignVCenter, true);
    Label1->setAttribute(Qt::WA_TranslucentBackground);

    Panel2 = Panel(Panel1, "Panel2", {112, 301, 137, 29}, QFrame::NoFrame, QFrame::Plain);
    Panel5 = Panel(Panel2, "Panel5", {0, 0, 22, 29}, QFrame::Box, QFrame::Plain);
    Shape1 = new TShape(Panel5);
    Shape1->setObjectName("Shape1");
    Shape1->setGeometry(1, 1, 16, 23);
    Shape1->SetBrushColour(kGreen);

    ProgressBar1 = new QProgressBar(Panel2);
    ProgressBar1->setObjectName("ProgressBar1");
    ProgressBar1->setGeometry(22, 0, 115, 29);
    ProgressBar1->setRange(0, 100);
    ProgressBar1->setValue(0);
    ProgressBar1->setTextVisible(false);
    ProgressBar1->setFormat(QString());
    ProgressBar1->setToolTip("Progress of updating");

    BitBtn1 = new QPushButton(Panel1);
    BitBtn1->setObjectName("BitBtn1");
    BitBtn1->setGeometry(249, 301, 56, 29);
    BitBtn1->setAutoDefault(false);

    Panel3 = Panel(this, "Panel3", {313, 0, 199, 340}, QFrame::Panel, QFrame::Raised);
    Panel4 = Panel(Panel3, "Panel4", {1, 1, 197, 338}, QFrame::Panel, QFrame::Sunken);
    Image1 = new QLabel(Panel4);
    Image1->setObjectName("Image1");
    Image1->setGeometry(14, 14, 169, 310);
    Image1->setScaledContents(true);
    Image1->setPixmap(DecorativePicture());

    // Tab order among the focusable controls, as the form gives it.
    setTabOrder(ComboBox1, FileNameEdit);
    setTabOrder(FileNameEdit, CLMemo);
    setTabOrder(CLMemo, SCLMemo);
    setTabOrder(SCLMemo, BitBtn1);

    ActionStart = new QAction("Start", this);
    ActionStart->setObjectName("ActionStart");
    connect(ActionStart, &QAction::triggered, this, [this] { ActionProgramExecute(); });
    ActionStop = new QAction("Stop", this);
    ActionStop->setObjectName("ActionStop");
    connect(ActionStop, &QAction::triggered, this, [this] { ActionProgramStop(); });

    // The form's own binding: the button keeps its hint until the first binding at run time.
    BitBtn1->setText(ActionStart->text());
    BitBtn1->setToolTip("Start of software updating");
    FBound = ActionStart;
    connect(BitBtn1, &QPushButton::clicked, this, [this] {
        if (FBound == ActionStop) {
            // Executing an action runs its update handler first.
            ActionStopUpdate();
            if (!ActionStop->isEnabled())
                return;
        }
        if (FBound)
            FBound->trigger();
    });
}

void TFormProgFrm::BindButton(QAction* action)
{
    FBound = action;
    BitBtn1->setText(action->text());
    BitBtn1->setEnabled(action->isEnabled());
    // The actions carry no hint, so the button shows none once bound.
    BitBtn1->setToolTip(action->statusTip());
    BitBtn1->setVisible(action->isVisible());
}

void TFormProgFrm::FillPortList()
{
    ComboBox1->clear();
    const std::vector<TPortEntry> entries =
        SortPortEntries(FSysfsRoot.empty() ? SystemSerialPorts(SettingsPorts(*FSettings))
                                             : ReadSerialPorts(FSysfsRoot, SettingsPorts(*FSettings)));
    PortNameCombo->clear();
    for (const TPortEntry& entry : entries) {
        PortNameCombo->addItem(Q(entry.Name));
        ComboBox1->addItem(Q(entry.Port));
    }
    ComboBox1->setCurrentIndex(-1);
}

void TFormProgFrm::ReadSettings()
{
    const int portIndex = FSettings->ReadInteger("Common", "PortIndex", 0);
    // Only the first four entries can be restored, however many ports there are.
    if (portIndex >= 0 && portIndex < 4)
        ComboBox1->setCurrentIndex(portIndex < ComboBox1->count() ? portIndex : -1);

    // Asked for only by hand in the settings file; the port then answers requests sooner.
    FUpdater->Connector()->SetLowLatency(FSettings->ReadInteger("Common", "LowLatency", 0) == 1);

    // The name travels as the bytes read: the field shows a name that is not UTF-8
    // with a replacement character, which names no file.
    const std::string fileName = FSettings->ReadString("Common", "FileName", "");
    FUpdater->SetFileNameEdit(fileName);
    FUpdater->SetDialogFileName(fileName);

    const std::string title = FSettings->ReadString("Common", "Title", "Software Update");
    FUpdater->SetTitle(title);
    SetApplicationTitle(windowTitle().toStdString());
}

void TFormProgFrm::FormDestroy()
{
    UPK_MAIN_THREAD_ONLY();
    if (FUpdater)
        FUpdater->LinkTakeDown();
    if (FSettings) {
        FSettings->WriteInteger("Common", "PortIndex", ComboBox1->currentIndex());
        FSettings->WriteString("Common", "FileName",
                               FUpdater ? FUpdater->FileNameEdit() : FileNameEdit->text().toStdString());
        FSettings->UpdateFile();
        FSettings.reset();
    }
}

void TFormProgFrm::closeEvent(QCloseEvent* event)
{
    event->accept();
    // No box may wait for an operator who has closed the program; one that is
    // open now returns when its loop is left.
    SetDialogsSuppressed(true);
    QCoreApplication::exit(0);
}

// ---- Handlers ----

void TFormProgFrm::ActionOpenExecute()
{
    UPK_MAIN_THREAD_ONLY();
    FUpdater->ActionOpenExecute();
}

void TFormProgFrm::ActionProgramExecute()
{
    UPK_MAIN_THREAD_ONLY();
    FUpdater->ActionProgramExecute();
}

void TFormProgFrm::ActionProgramStop()
{
    UPK_MAIN_THREAD_ONLY();
    FUpdater->ActionProgramStop();
}

void TFormProgFrm::ActionStopUpdate()
{
    UPK_MAIN_THREAD_ONLY();
    ActionStop->setEnabled(FUpdater && FUpdater->ActionStopEnabled());
}

// ---- The view ----

void TFormProgFrm::ShowCaption(const std::string& caption)
{
    setWindowTitle(Q(caption));
}

void TFormProgFrm::ShowFileName(const std::string& path)
{
    FileNameEdit->setText(Q(path));
}

void TFormProgFrm::ShowVersionLines(const std::vector<std::string>& hardware, const std::vector<std::string>& software)
{
    CLMemo->clear();
    for (const std::string& line : hardware)
        CLMemo->addItem(Q(line));
    SCLMemo->clear();
    for (const std::string& line : software)
        SCLMemo->addItem(Q(line));
}

void TFormProgFrm::ShowProgress(int position, int max)
{
    // A range of 0 to 0 would turn the bar into a busy indicator; an empty file shows an empty bar.
    const int shownMax = max > 0 ? max : 1;
    if (ProgressBar1->maximum() != shownMax || ProgressBar1->minimum() != 0)
        ProgressBar1->setRange(0, shownMax);
    ProgressBar1->setValue(std::clamp(position, 0, std::max(max, 0)));
}

void TFormProgFrm::ShowIndicator(TIndicatorColour colour)
{
    Shape1->SetBrushColour(colour == TIndicatorColour::Green ? kGreen : kYellow);
}

void TFormProgFrm::ShowProgressCaption(const std::string& caption)
{
    Label1->setText(Q(caption));
}

void TFormProgFrm::ShowCheckCancelled(bool hardware, bool software)
{
    Label4->setVisible(hardware);
    Label8->setVisible(software);
}

void TFormProgFrm::ShowPortFailed(bool failed)
{
    SetControlColour(ComboBox1, failed ? kRed : ButtonFaceColour());
}

void TFormProgFrm::ShowRunning(bool running)
{
    BindButton(running ? ActionStop : ActionStart);
}

void TFormProgFrm::ShowPrompt(const std::string& caption)
{
    if (!ShowMsgFrm)
        ShowMsgFrm = new TShowMsgFrm(this);
    ShowMsgFrm->ShowPrompt(Q(caption));
}

void TFormProgFrm::ClosePrompt()
{
    ClosePromptWindow();
}

bool TFormProgFrm::AskYesNo(TQuestion, const std::string& caption, const std::string& question)
{
    return AskYesNoBox(this, Q(caption), Q(question));
}

void TFormProgFrm::ShowMessage(TRunOutcome, const std::string& caption, const std::string& text)
{
    MessageBox(this, Q(caption), Q(text));
}

void TFormProgFrm::ProcessMessages()
{
    if (!DialogsSuppressed())
        QCoreApplication::processEvents();
}

bool TFormProgFrm::ChooseFile(std::string& path)
{
    const std::optional<QString> chosen = OpenFileBox(this, QString::fromUtf8(kOpenDialogTitle),
                                                      QString::fromUtf8(kOpenDialogFilter), "UPK", Q(path));
    if (!chosen)
        return false;
    path = chosen->toStdString();
    return true;
}

std::optional<std::string> TFormProgFrm::SelectedPort()
{
    if (ComboBox1->currentIndex() < 0)
        return std::nullopt;
    return ComboBox1->currentText().toStdString();
}

void TFormProgFrm::FileReadFailed(const std::string&, const std::string& reason)
{
    WarningBox(this, Q(FUpdater->Title()), Q(reason));
}
