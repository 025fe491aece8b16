#include "shell/ProgForm.h"

#include "platform/Contract.h"
#include "shell/Application.h"
#include "shell/Artwork.h"
#include "shell/Dialogs.h"
#include "shell/ProgressBar.h"
#include "shell/Shape.h"
#include "shell/ShowMsg.h"
#include "shell/Theme.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>

#include <algorithm>

TFormProgFrm* FormProgFrm = nullptr;

namespace {

QString Q(const std::string& text)
{
    return QString::fromStdString(text);
}

// ButtonFace is asked of the theme at each call, the other colours come from the fixed table. A
// colour without a fixed value gives an invalid QColor, so callers that need a real one test for
// Default first.
QColor Colour(TFormColour colour)
{
    if (colour == TFormColour::ButtonFace)
        return ButtonFaceColour();
    const std::optional<TRgb> rgb = FixedColour(colour);
    return rgb ? QColor(rgb->Red, rgb->Green, rgb->Blue) : QColor();
}

void SetFrame(QFrame* frame, const TControlDesc& desc)
{
    if (desc.SingleBorder) {
        // The two-pixel sunken edge of a Windows control.
        frame->setFrameShape(QFrame::WinPanel);
        frame->setFrameShadow(QFrame::Sunken);
        return;
    }
    if (desc.BevelInner != TBevel::None || desc.BevelOuter != TBevel::None) {
        const TBevel bevel = desc.BevelInner != TBevel::None ? desc.BevelInner : desc.BevelOuter;
        frame->setFrameShape(QFrame::Panel);
        frame->setFrameShadow(bevel == TBevel::Raised ? QFrame::Raised : QFrame::Sunken);
    } else {
        frame->setFrameShape(QFrame::NoFrame);
        frame->setFrameShadow(QFrame::Plain);
    }
    frame->setLineWidth(1);
}

// Default takes the text colour from the application's palette and not from the label's own, so a
// label that was coloured earlier gets its normal colour back.
void SetLabelColour(QWidget* label, TFormColour colour)
{
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText,
                     colour == TFormColour::Default ? QApplication::palette().color(QPalette::WindowText)
                                                    : Colour(colour));
    label->setPalette(palette);
}

// The form's font is narrower than the sans-serif faces found here: a label
// whose text runs out of its rectangle in the window's font (wrapped, when the
// label wraps) takes a narrower width of that font, as little narrower as makes
// it fit. The rectangle stays the form's.
void FitLabelText(QLabel* label)
{
    if (!label->parentWidget())
        return;
    // The label must already have its final geometry and text, since both are measured here.
    const QRect area = label->contentsRect();
    const int flags = (label->wordWrap() ? Qt::TextWordWrap : 0) | static_cast<int>(label->alignment());
    // Starts from the parent's font, not the label's own, so a label narrowed for a long text gets
    // its full width back when a shorter one is set.
    QFont font = label->parentWidget()->font();
    // The first width that fits is kept. If a text takes 110 pixels at 100 and the room is 100,
    // then 94 gives about 103 and fails, and 87 gives about 96 and is taken. When none fits, the
    // font stays at 75 and the text still overruns.
    for (const int stretch : {100, 94, 87, 81, 75}) {
        font.setStretch(stretch);
        if (area.contains(QFontMetrics(font).boundingRect(area, flags, label->text())))
            break;
    }
    label->setFont(font);
}

// One widget for one row of the form table; the window wires the handlers.
QWidget* MakeControl(const TControlDesc& desc, QWidget* parent)
{
    // Each control kind needs a case in the switch: the common part after it uses the widget
    // without testing for null.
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
        // Each combo box of the table is made as a TPortCombo, because BuildControls casts
        // ComboBox1 to that class without a check.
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
        // In a sorted list an index means the row as shown, not the order in which the items were
        // added.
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
    // The bounds count from the parent's top left corner, so a control inside a panel is placed
    // relative to that panel.
    widget->setGeometry(desc.Bounds.Left, desc.Bounds.Top, desc.Bounds.Width, desc.Bounds.Height);
    // Comes after setGeometry because the fit is measured against the label's rectangle. The kind
    // is tested as well, since the Image control is also a QLabel.
    if (auto* label = qobject_cast<QLabel*>(widget); label && desc.Kind == TControlKind::Label)
        FitLabelText(label);
    widget->setToolTip(QString::fromUtf8(desc.Hint));
    widget->setVisible(desc.Visible);
    if (desc.TabStop)
        widget->setFocusPolicy(Qt::StrongFocus);
    // A shape already got its colour as its brush; painting its background too would colour the
    // whole rectangle behind it.
    if (desc.Colour != TFormColour::Default && desc.Kind != TControlKind::Shape)
        SetControlColour(widget, Colour(desc.Colour));
    return widget;
}

}  // namespace

// What the session asks of the window: its controls as the widgets made for
// them, Qt's boxes and file chooser, and the prompt window.
class TFormProgFrm::TToolkit final : public TFormControls, public TFormToolkit {
public:
    // Only stores the reference: the form is still under construction at this point and has no
    // widgets yet.
    explicit TToolkit(TFormProgFrm& form) : FForm(form) {}

    TDialogAnswer ShowBox(const TDialogRequest& request) override { return ShowDialogBox(&FForm, request); }

    std::optional<std::string> ShowOpenFileBox(const TDialogRequest& request) override
    {
        return OpenFileBox(&FForm, request);
    }

    void ShowPrompt(const std::string& caption) override
    {
        // RunProgram makes the prompt window before the event loop starts. A form used without it
        // gets one here at the first prompt, and later prompts use the same window.
        if (!ShowMsgFrm)
            ShowMsgFrm = new TShowMsgFrm(&FForm);
        ShowMsgFrm->ShowPrompt(Q(caption));
    }

    void ClosePrompt() override { ClosePromptWindow(); }

    // Other handlers can run inside this call, a click or the closing of the window among them, so
    // the caller must expect changed state when it returns.
    void ProcessMessages() override { QCoreApplication::processEvents(); }

    void SetCaption(const std::string& caption) override
    {
        FForm.setWindowTitle(Q(caption));
    }

    void SetText(TControlId control, const std::string& text) override
    {
        QWidget& widget = FForm.Widget(control);
        if (auto* label = qobject_cast<QLabel*>(&widget)) {
            // The font is fitted again after each change, as the width that suited the old text
            // may be wrong for the new one.
            label->setText(Q(text));
            FitLabelText(label);
        }
        else if (auto* edit = qobject_cast<QLineEdit*>(&widget))
            edit->setText(Q(text));
        else if (auto* button = qobject_cast<QAbstractButton*>(&widget))
            button->setText(Q(text));
    }

    void SetHint(TControlId control, const std::string& hint) override
    {
        FForm.Widget(control).setToolTip(Q(hint));
    }

    void SetVisible(TControlId control, bool visible) override
    {
        FForm.Widget(control).setVisible(visible);
    }

    void SetEnabled(TControlId control, bool enabled) override
    {
        FForm.Widget(control).setEnabled(enabled);
    }

    void SetColour(TControlId control, TFormColour colour) override
    {
        // Default paints the button face here, whereas MakeControl leaves a control with the
        // Default colour unpainted.
        QWidget& widget = FForm.Widget(control);
        if (auto* shape = qobject_cast<TShape*>(&widget))
            shape->SetBrushColour(Colour(colour));
        else
            SetControlColour(&widget, colour == TFormColour::Default ? ButtonFaceColour() : Colour(colour));
    }

    void SetTextColour(TControlId control, TFormColour colour) override
    {
        SetLabelColour(&FForm.Widget(control), colour);
    }

    void SetItems(TControlId control, const std::vector<std::string>& items) override
    {
        QWidget& widget = FForm.Widget(control);
        if (auto* combo = qobject_cast<QComboBox*>(&widget)) {
            combo->clear();
            for (const std::string& item : items)
                combo->addItem(Q(item));
            // Qt selects the first item added to an empty combo box. This undoes that, so after a
            // refill nothing is selected until SetItemIndex is called.
            combo->setCurrentIndex(-1);
        } else if (auto* list = qobject_cast<QListWidget*>(&widget)) {
            list->clear();
            for (const std::string& item : items)
                list->addItem(Q(item));
        }
    }

    void SetItemIndex(TControlId control, int index) override
    {
        if (auto* combo = qobject_cast<QComboBox*>(&FForm.Widget(control)))
            combo->setCurrentIndex(index);
    }

    int ItemIndex(TControlId control) const override
    {
        auto* combo = qobject_cast<QComboBox*>(&FForm.Widget(control));
        // -1 stands both for a combo box without a selection and for a control that is not a combo
        // box, list boxes included.
        return combo ? combo->currentIndex() : -1;
    }

    int ItemCount(TControlId control) const override
    {
        QWidget& widget = FForm.Widget(control);
        if (auto* combo = qobject_cast<QComboBox*>(&widget))
            return combo->count();
        if (auto* list = qobject_cast<QListWidget*>(&widget))
            return list->count();
        return 0;
    }

    std::string ItemText(TControlId control, int index) const override
    {
        QWidget& widget = FForm.Widget(control);
        if (auto* combo = qobject_cast<QComboBox*>(&widget))
            return combo->itemText(index).toStdString();
        // item() returns null for an index out of range, which becomes an empty text, as
        // itemText() gives for a combo box.
        if (auto* list = qobject_cast<QListWidget*>(&widget))
            return list->item(index) ? list->item(index)->text().toStdString() : std::string();
        return {};
    }

    void SetProgress(TControlId control, int position, int max) override
    {
        auto* bar = qobject_cast<QProgressBar*>(&FForm.Widget(control));
        if (!bar)
            return;
        // A range of 0 to 0 would turn the bar into a busy indicator; an empty file shows an empty bar.
        const int shownMax = max > 0 ? max : 1;
        // The range is set before the value because QProgressBar ignores a value outside its
        // current range.
        if (bar->maximum() != shownMax || bar->minimum() != 0)
            bar->setRange(0, shownMax);
        // With max 200 a position of 250 shows as 200. With max 0 the range is 0 to 1 and the
        // value is held at 0, which leaves the bar empty.
        bar->setValue(std::clamp(position, 0, std::max(max, 0)));
    }

private:
    TFormProgFrm& FForm;
};

TFormProgFrm::TFormProgFrm(QWidget* owner, TFormSetup setup)
    : QWidget(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                         Qt::WindowSystemMenuHint | Qt::MSWindowsFixedSizeDialogHint),
      FToolkit(std::make_unique<TToolkit>(*this)),
      FLogic(*FToolkit, *FToolkit)
{
    setObjectName(kMainWindow.Name);
    // Must come before FormCreate: until the table is filled, Widget() would dereference a null
    // slot as soon as the session touched a control.
    BuildControls();
    FLogic.FormCreate(std::move(setup));
}

TFormProgFrm::~TFormProgFrm()
{
    // The child widgets are deleted later, by the QWidget base class, so the session can still
    // reach them during Release.
    FLogic.Release();
    // The global pointer is cleared only if it names this window; destroying another instance
    // leaves it alone.
    if (FormProgFrm == this)
        FormProgFrm = nullptr;
}

// Gives null when the widget is of another class. A base class matches too, which is how a
// TPortCombo is found as a QComboBox.
template <class TWidget>
TWidget* TFormProgFrm::Typed(TControlId id) const
{
    return qobject_cast<TWidget*>(&Widget(id));
}

void TFormProgFrm::BuildControls()
{
    ApplyFormLook(this);
    setWindowIcon(ProgramIcon());
    setFixedSize(kMainWindow.ClientWidth, kMainWindow.ClientHeight);

    std::vector<QWidget*> tabStops;
    std::vector<int> tabOrders;
    std::size_t row = 0;
    for (const TControlDesc& desc : MainFormControls()) {
        // A parent must stand in an earlier row than its children, since its slot is read here,
        // and its name must be one that FindControlId knows, as the result is used unchecked.
        QWidget* parent = desc.Parent ? &Widget(*FindControlId(desc.Parent)) : this;
        QWidget* widget = MakeControl(desc, parent);
        // Rows are stored in table order but looked up by id, so the table and TControlId must
        // keep the same order, with no more rows than kMainControlCount.
        FWidgets[row++] = widget;
        if (desc.TabStop) {
            tabStops.push_back(widget);
            tabOrders.push_back(desc.TabOrder);
        }
    }
    using K = TControlId;
    // These pointers are shortcuts to the widgets in FWidgets and own nothing; the Qt parents
    // delete the widgets.
    Panel1 = Typed<QFrame>(K::Panel1);
    Label11 = Typed<QLabel>(K::Label11);
    ComboBox1 = Typed<QComboBox>(K::ComboBox1);
    Label3 = Typed<QLabel>(K::Label3);
    FileNameEdit = Typed<QLineEdit>(K::FileNameEdit);
    SpeedButton1 = Typed<QToolButton>(K::SpeedButton1);
    Label5 = Typed<QLabel>(K::Label5);
    CLMemo = Typed<QListWidget>(K::CLMemo);
    PortNameCombo = Typed<QComboBox>(K::PortNameCombo);
    Label4 = Typed<QLabel>(K::Label4);
    Label6 = Typed<QLabel>(K::Label6);
    SCLMemo = Typed<QListWidget>(K::SCLMemo);
    Label8 = Typed<QLabel>(K::Label8);
    Label1 = Typed<QLabel>(K::Label1);
    Panel2 = Typed<QFrame>(K::Panel2);
    Panel5 = Typed<QFrame>(K::Panel5);
    Shape1 = Typed<TShape>(K::Shape1);
    ProgressBar1 = Typed<TProgressBar>(K::ProgressBar1);
    BitBtn1 = Typed<QPushButton>(K::BitBtn1);
    Panel3 = Typed<QFrame>(K::Panel3);
    Panel4 = Typed<QFrame>(K::Panel4);
    Image1 = Typed<QLabel>(K::Image1);

    // Tab order among the focusable controls, as the form gives it (all of them in Panel1).
    std::vector<std::size_t> order(tabStops.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    // Sorts indices, not widgets. Tab orders 2, 0, 1 give the order 1, 2, 0, so the loop below
    // links widget 1 to 2 and then 2 to 0. Equal tab orders keep their table order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return tabOrders[a] < tabOrders[b]; });
    for (std::size_t i = 1; i < order.size(); ++i)
        setTabOrder(tabStops[order[i - 1]], tabStops[order[i]]);

    connect(SpeedButton1, &QToolButton::clicked, this, [this] { ActionOpenExecute(); });
    // Ports come and go: the list is read again each time the operator opens it.
    static_cast<TPortCombo*>(ComboBox1)->OnOpening = [this] { FLogic.RefreshPortList(); };

    ActionStart = new QAction(kActionStart.Caption, this);
    ActionStart->setObjectName(kActionStart.Name);
    connect(ActionStart, &QAction::triggered, this, [this] { ActionProgramExecute(); });
    ActionStop = new QAction(kActionStop.Caption, this);
    ActionStop->setObjectName(kActionStop.Name);
    connect(ActionStop, &QAction::triggered, this, [this] { ActionProgramStop(); });

    connect(BitBtn1, &QPushButton::clicked, this, [this] {
        UPK_MAIN_THREAD_ONLY();
        // Brings the stop action up to date before the session handles the click.
        ActionStopUpdate();
        FLogic.ClickButton();
    });
}

QWidget* TFormProgFrm::Control(std::string_view name) const
{
    const std::optional<TControlId> id = FindControlId(name);
    return id ? &Widget(*id) : nullptr;
}

void TFormProgFrm::CentreByFrame()
{
    ::CentreByFrame(this);
}

void TFormProgFrm::closeEvent(QCloseEvent* event)
{
    event->accept();
    // No box may wait for an operator who has closed the program; one that is
    // open now returns when its loop is left.
    SetDialogsSuppressed(true);
    // exit() only tells the loops to end: this handler returns first, and the code that started
    // each loop then runs on.
    QCoreApplication::exit(0);
}

// ---- Handlers ----

void TFormProgFrm::ActionOpenExecute()
{
    UPK_MAIN_THREAD_ONLY();
    FLogic.Updater().ActionOpenExecute();
}

void TFormProgFrm::ActionProgramExecute()
{
    UPK_MAIN_THREAD_ONLY();
    FLogic.Updater().ActionProgramExecute();
}

// A direct call runs whatever the enabled state of ActionStop, which holds back only the QAction.
void TFormProgFrm::ActionProgramStop()
{
    UPK_MAIN_THREAD_ONLY();
    FLogic.Updater().ActionProgramStop();
}

void TFormProgFrm::ActionStopUpdate()
{
    UPK_MAIN_THREAD_ONLY();
    // A disabled QAction does not emit triggered, so this decides whether triggering it reaches
    // ActionProgramStop.
    ActionStop->setEnabled(FLogic.Updater().ActionStopEnabled());
}
