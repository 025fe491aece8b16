#include "shell/ProgForm.h"

#include "platform/Contract.h"
#include "platform/PortRegistry.h"
#include "platform/SettingsPath.h"
#include "protocol/SerialLink.h"
#include "shell/Application.h"
#include "shell/Artwork.h"
#include "shell/Dialogs.h"
#include "shell/ProgressBar.h"
#include "shell/Shape.h"
#include "shell/ShowMsg.h"
#include "shell/Theme.h"

#include <QAction>
#include <QApplication>
#include <QWindow>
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

const char* const kOpenDialogFilter = "Загрузочные файлы (*.upk)";

namespace {

QString Q(const std::string& text)
{
    return QString::fromStdString(text);
}

QColor Colour(TFormColour colour)
{
    switch (colour) {
    case TFormColour::ButtonFace:
        return ButtonFaceColour();
    case TFormColour::Red:
        return QColor(0xFF, 0x00, 0x00);
    case TFormColour::Green:
        return QColor(0x00, 0x80, 0x00);
    case TFormColour::Yellow:
        return QColor(0xFF, 0xFF, 0x00);
    case TFormColour::Default:
        break;
    }
    return {};
}

void SetFrame(QFrame* frame, const TControlDesc& desc)
{
    if (desc.SingleLine) {
        frame->setFrameShape(QFrame::Box);
        frame->setFrameShadow(QFrame::Plain);
    } else if (desc.BevelInner != TBevel::None || desc.BevelOuter != TBevel::None) {
        const TBevel bevel = desc.BevelInner != TBevel::None ? desc.BevelInner : desc.BevelOuter;
        frame->setFrameShape(QFrame::Panel);
        frame->setFrameShadow(bevel == TBevel::Raised ? QFrame::Raised : QFrame::Sunken);
    } else {
        frame->setFrameShape(QFrame::NoFrame);
        frame->setFrameShadow(QFrame::Plain);
    }
    frame->setLineWidth(1);
}

void SetLabelColour(QWidget* label, TFormColour colour)
{
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText,
                     colour == TFormColour::Default ? QApplication::palette().color(QPalette::WindowText)
                                                    : Colour(colour));
    label->setPalette(palette);
}

// One widget for one row of the form table; the window wires the handlers.
QWidget* MakeControl(const TControlDesc& desc, QWidget* parent)
{
    QWidget* widget = nullptr;
    switch (desc.Kind) {
    case TControlKind::Panel: {
        auto* panel = new QFrame(parent);
        SetFrame(panel, desc);
        widget = panel;
        break;
    }
    case TControlKind::Label: {
        auto* label = new QLabel(QString::fromUtf8(desc.Text), parent);
        label->setAlignment(Qt::AlignLeft | (desc.VAlign == TVAlign::Centre ? Qt::AlignVCenter : Qt::AlignTop));
        label->setWordWrap(desc.WordWrap);
        if (desc.Transparent)
            label->setAttribute(Qt::WA_TranslucentBackground);
        if (desc.TextColour != TFormColour::Default)
            SetLabelColour(label, desc.TextColour);
        widget = label;
        break;
    }
    case TControlKind::ComboBox: {
        auto* combo = new TPortCombo(parent);
        combo->setEditable(false);
        widget = combo;
        break;
    }
    case TControlKind::Edit: {
        auto* edit = new QLineEdit(parent);
        edit->setReadOnly(desc.ReadOnly);
        widget = edit;
        break;
    }
    case TControlKind::SpeedButton: {
        auto* button = new QToolButton(parent);
        button->setText(QString::fromUtf8(desc.Text));
        button->setFocusPolicy(Qt::NoFocus);  // a speed button never takes the focus
        widget = button;
        break;
    }
    case TControlKind::ListBox: {
        auto* list = new QListWidget(parent);
        list->setSortingEnabled(desc.Sorted);
        widget = list;
        break;
    }
    case TControlKind::Shape: {
        auto* shape = new TShape(parent);
        shape->SetBrushColour(Colour(desc.Colour));
        widget = shape;
        break;
    }
    case TControlKind::ProgressBar: {
        auto* bar = new TProgressBar(parent, desc.BorderWidth);
        bar->setRange(0, 100);
        bar->setValue(0);
        bar->setTextVisible(false);
        bar->setFormat(QString());
        widget = bar;
        break;
    }
    case TControlKind::Button: {
        auto* button = new QPushButton(QString::fromUtf8(desc.Text), parent);
        button->setAutoDefault(false);
        widget = button;
        break;
    }
    case TControlKind::Image: {
        auto* image = new QLabel(parent);
        image->setScaledContents(true);
        image->setPixmap(DecorativePicture());
        widget = image;
        break;
    }
    }
    widget->setObjectName(desc.Name);
    widget->setGeometry(desc.Bounds.Left, desc.Bounds.Top, desc.Bounds.Width, desc.Bounds.Height);
    widget->setToolTip(QString::fromUtf8(desc.Hint));
    widget->setVisible(desc.Visible);
    if (desc.TabStop)
        widget->setFocusPolicy(Qt::StrongFocus);
    if (desc.Colour != TFormColour::Default && desc.Kind != TControlKind::Shape)
        SetControlColour(widget, Colour(desc.Colour));
    return widget;
}

}  // namespace

TFormProgFrm::TFormProgFrm(QWidget* owner, TFormSetup setup)
    : QWidget(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                         Qt::WindowSystemMenuHint | Qt::MSWindowsFixedSizeDialogHint),
      FSettingsPath(setup.SettingsPath.empty() ? SettingsPath(ExecutablePath()) : setup.SettingsPath),
      FSysfsRoot(setup.SysfsRoot)
{
    setObjectName(kMainWindow.Name);

    BuildControls();
    // Pages and the compatibility lists start empty inside the core.
    FUpdater = std::make_unique<TUpdater>(*this, setup.PortFactory ? setup.PortFactory : CreateSerialLink,
                                          ApplicationTitle());
    FLogic.Attach(*FUpdater);
    FUpdater->LinkSetUp();
    ShowCaption(ApplicationTitle());
    FillPortList();
    FSettings = std::make_unique<TMemIniFile>(FSettingsPath);
    FLogic.ReadSettings(*FSettings);
    SetApplicationTitle(windowTitle().toStdString());

    if (!setup.InitialFile.empty())
        FLogic.ChooseInitialFile(setup.InitialFile);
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
    setFixedSize(kMainWindow.ClientWidth, kMainWindow.ClientHeight);

    std::vector<QWidget*> tabStops;
    std::vector<int> tabOrders;
    for (const TControlDesc& desc : MainFormControls()) {
        QWidget* parent = desc.Parent ? FControls.at(desc.Parent) : this;
        QWidget* widget = MakeControl(desc, parent);
        FControls.emplace(desc.Name, widget);
        if (desc.TabStop) {
            tabStops.push_back(widget);
            tabOrders.push_back(desc.TabOrder);
        }
    }
    Panel1 = qobject_cast<QFrame*>(&Widget("Panel1"));
    Label11 = qobject_cast<QLabel*>(&Widget("Label11"));
    ComboBox1 = qobject_cast<QComboBox*>(&Widget("ComboBox1"));
    Label3 = qobject_cast<QLabel*>(&Widget("Label3"));
    FileNameEdit = qobject_cast<QLineEdit*>(&Widget("FileNameEdit"));
    SpeedButton1 = qobject_cast<QToolButton*>(&Widget("SpeedButton1"));
    Label5 = qobject_cast<QLabel*>(&Widget("Label5"));
    CLMemo = qobject_cast<QListWidget*>(&Widget("CLMemo"));
    PortNameCombo = qobject_cast<QComboBox*>(&Widget("PortNameCombo"));
    Label4 = qobject_cast<QLabel*>(&Widget("Label4"));
    Label6 = qobject_cast<QLabel*>(&Widget("Label6"));
    SCLMemo = qobject_cast<QListWidget*>(&Widget("SCLMemo"));
    Label8 = qobject_cast<QLabel*>(&Widget("Label8"));
    Label1 = qobject_cast<QLabel*>(&Widget("Label1"));
    Panel2 = qobject_cast<QFrame*>(&Widget("Panel2"));
    Panel5 = qobject_cast<QFrame*>(&Widget("Panel5"));
    Shape1 = qobject_cast<TShape*>(&Widget("Shape1"));
    ProgressBar1 = qobject_cast<TProgressBar*>(&Widget("ProgressBar1"));
    BitBtn1 = qobject_cast<QPushButton*>(&Widget("BitBtn1"));
    Panel3 = qobject_cast<QFrame*>(&Widget("Panel3"));
    Panel4 = qobject_cast<QFrame*>(&Widget("Panel4"));
    Image1 = qobject_cast<QLabel*>(&Widget("Image1"));

    // The label is as wide as its text, which this font draws wider than the form's own did.
    Label3->resize(std::max(Label3->width(), Label3->sizeHint().width()), Label3->height());

    // Tab order among the focusable controls, as the form gives it (all of them in Panel1).
    std::vector<std::size_t> order(tabStops.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return tabOrders[a] < tabOrders[b]; });
    for (std::size_t i = 1; i < order.size(); ++i)
        setTabOrder(tabStops[order[i - 1]], tabStops[order[i]]);

    connect(SpeedButton1, &QToolButton::clicked, this, [this] { ActionOpenExecute(); });
    // Ports come and go: the list is read again each time the operator opens it.
    static_cast<TPortCombo*>(ComboBox1)->OnOpening = [this] { FillPortList(true); };

    ActionStart = new QAction(kActionStart.Caption, this);
    ActionStart->setObjectName(kActionStart.Name);
    connect(ActionStart, &QAction::triggered, this, [this] { ActionProgramExecute(); });
    ActionStop = new QAction(kActionStop.Caption, this);
    ActionStop->setObjectName(kActionStop.Name);
    connect(ActionStop, &QAction::triggered, this, [this] { ActionProgramStop(); });

    FLogic.InitialState();
    connect(BitBtn1, &QPushButton::clicked, this, [this] {
        UPK_MAIN_THREAD_ONLY();
        ActionStopUpdate();
        FLogic.ClickButton();
    });
}

QWidget& TFormProgFrm::Widget(std::string_view name) const
{
    const auto found = FControls.find(name);
    if (found == FControls.end())
        throw EError(std::string(kMainWindow.Name) + " has no control " + std::string(name));
    return *found->second;
}

QWidget* TFormProgFrm::Control(std::string_view name) const
{
    const auto found = FControls.find(name);
    return found == FControls.end() ? nullptr : found->second;
}

void TFormProgFrm::FillPortList(bool again)
{
    // The extra ports come from the settings file, read here on its own: at
    // start-up the settings object is made only in the next step.
    const std::vector<TPortEntry> extra = SettingsPorts(FSettingsPath);
    const std::vector<TPortEntry> ports =
        FSysfsRoot.empty() ? SystemSerialPorts(extra) : ReadSerialPorts(FSysfsRoot, extra);
    if (again)
        FLogic.RefreshPortList(ports);
    else
        FLogic.FillPortList(ports);
}

void TFormProgFrm::CentreByFrame()
{
    CentreOnScreen(this);
    // Before the window manager has framed the window its frame is not known yet.
    FCentring = windowHandle() == nullptr || windowHandle()->frameMargins().isNull();
}

bool TFormProgFrm::event(QEvent* event)
{
    const bool handled = QWidget::event(event);
    if (FCentring && (event->type() == QEvent::Move || event->type() == QEvent::Expose) && windowHandle() &&
        !windowHandle()->frameMargins().isNull()) {
        FCentring = false;
        CentreOnScreen(this);
    }
    return handled;
}

// ---- TFormControls ----

void TFormProgFrm::SetCaption(const std::string& caption)
{
    setWindowTitle(Q(caption));
}

void TFormProgFrm::SetText(std::string_view control, const std::string& text)
{
    QWidget& widget = Widget(control);
    if (auto* label = qobject_cast<QLabel*>(&widget))
        label->setText(Q(text));
    else if (auto* edit = qobject_cast<QLineEdit*>(&widget))
        edit->setText(Q(text));
    else if (auto* button = qobject_cast<QAbstractButton*>(&widget))
        button->setText(Q(text));
}

void TFormProgFrm::SetHint(std::string_view control, const std::string& hint)
{
    Widget(control).setToolTip(Q(hint));
}

void TFormProgFrm::SetVisible(std::string_view control, bool visible)
{
    Widget(control).setVisible(visible);
}

void TFormProgFrm::SetEnabled(std::string_view control, bool enabled)
{
    Widget(control).setEnabled(enabled);
}

void TFormProgFrm::SetColour(std::string_view control, TFormColour colour)
{
    QWidget& widget = Widget(control);
    if (auto* shape = qobject_cast<TShape*>(&widget))
        shape->SetBrushColour(Colour(colour));
    else
        SetControlColour(&widget, colour == TFormColour::Default ? ButtonFaceColour() : Colour(colour));
}

void TFormProgFrm::SetTextColour(std::string_view control, TFormColour colour)
{
    SetLabelColour(&Widget(control), colour);
}

void TFormProgFrm::SetItems(std::string_view control, const std::vector<std::string>& items)
{
    QWidget& widget = Widget(control);
    if (auto* combo = qobject_cast<QComboBox*>(&widget)) {
        combo->clear();
        for (const std::string& item : items)
            combo->addItem(Q(item));
        combo->setCurrentIndex(-1);
    } else if (auto* list = qobject_cast<QListWidget*>(&widget)) {
        list->clear();
        for (const std::string& item : items)
            list->addItem(Q(item));
    }
}

void TFormProgFrm::SetItemIndex(std::string_view control, int index)
{
    if (auto* combo = qobject_cast<QComboBox*>(&Widget(control)))
        combo->setCurrentIndex(index);
}

int TFormProgFrm::ItemIndex(std::string_view control) const
{
    auto* combo = qobject_cast<QComboBox*>(&Widget(control));
    return combo ? combo->currentIndex() : -1;
}

int TFormProgFrm::ItemCount(std::string_view control) const
{
    QWidget& widget = Widget(control);
    if (auto* combo = qobject_cast<QComboBox*>(&widget))
        return combo->count();
    if (auto* list = qobject_cast<QListWidget*>(&widget))
        return list->count();
    return 0;
}

std::string TFormProgFrm::ItemText(std::string_view control, int index) const
{
    QWidget& widget = Widget(control);
    if (auto* combo = qobject_cast<QComboBox*>(&widget))
        return combo->itemText(index).toStdString();
    if (auto* list = qobject_cast<QListWidget*>(&widget))
        return list->item(index) ? list->item(index)->text().toStdString() : std::string();
    return {};
}

void TFormProgFrm::SetProgress(std::string_view control, int position, int max)
{
    auto* bar = qobject_cast<QProgressBar*>(&Widget(control));
    if (!bar)
        return;
    // A range of 0 to 0 would turn the bar into a busy indicator; an empty file shows an empty bar.
    const int shownMax = max > 0 ? max : 1;
    if (bar->maximum() != shownMax || bar->minimum() != 0)
        bar->setRange(0, shownMax);
    bar->setValue(std::clamp(position, 0, std::max(max, 0)));
}

void TFormProgFrm::FormDestroy()
{
    UPK_MAIN_THREAD_ONLY();
    if (FUpdater)
        FUpdater->LinkTakeDown();
    if (FSettings) {
        FLogic.StoreSettings(*FSettings);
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

// ---- The view: what the core shows goes through the shared logic ----

void TFormProgFrm::ShowCaption(const std::string& caption)
{
    FLogic.ShowCaption(caption);
}

void TFormProgFrm::ShowFileName(const std::string& path)
{
    FLogic.ShowFileName(path);
}

void TFormProgFrm::ShowVersionLines(const std::vector<std::string>& hardware, const std::vector<std::string>& software)
{
    FLogic.ShowVersionLines(hardware, software);
}

void TFormProgFrm::ShowProgress(int position, int max)
{
    FLogic.ShowProgress(position, max);
}

void TFormProgFrm::ShowIndicator(TIndicatorColour colour)
{
    FLogic.ShowIndicator(colour);
}

void TFormProgFrm::ShowProgressCaption(const std::string& caption)
{
    FLogic.ShowProgressCaption(caption);
}

void TFormProgFrm::ShowCheckCancelled(bool hardware, bool software)
{
    FLogic.ShowCheckCancelled(hardware, software);
}

void TFormProgFrm::ShowPortFailed(bool failed)
{
    FLogic.ShowPortFailed(failed);
}

void TFormProgFrm::ShowRunning(bool running)
{
    FLogic.ShowRunning(running);
}

void TFormProgFrm::RunFailed(TRunOutcome outcome, const std::string& message)
{
    FLogic.RunFailed(outcome, message);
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
                                                      QString::fromUtf8(kOpenDialogFilter),
                                                      kOpenDialogDefaultExt, Q(path));
    if (!chosen)
        return false;
    path = chosen->toStdString();
    return true;
}

std::optional<std::string> TFormProgFrm::SelectedPort()
{
    return FLogic.SelectedPort();
}

void TFormProgFrm::FileReadFailed(const std::string& path, const std::string& reason)
{
    WarningBox(this, Q(FUpdater->Title()), Q(FileRejectedText(path, reason)));
}
