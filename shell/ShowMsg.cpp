#include "shell/ShowMsg.h"

#include "form/FormTable.h"
#include "shell/Application.h"
#include "shell/Theme.h"

#include <QFrame>
#include <QLabel>
#include <QPushButton>

TShowMsgFrm* ShowMsgFrm = nullptr;

TShowMsgFrm::TShowMsgFrm(QWidget* owner)
    : QWidget(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                         Qt::WindowStaysOnTopHint | Qt::MSWindowsFixedSizeDialogHint)
{
    setObjectName(kPromptWindow.Name);
    ApplyFormLook(this);
    setWindowTitle(QString::fromStdString(ApplicationTitle()));
    setFixedSize(kPromptWindow.ClientWidth + 2 * kPromptWindow.Margin,
                 kPromptWindow.ClientHeight + 2 * kPromptWindow.Margin);

    // The client area sits inside the margin.
    auto* client = new QWidget(this);
    client->setObjectName("ShowMsgClient");
    client->setGeometry(kPromptWindow.Margin, kPromptWindow.Margin, kPromptWindow.ClientWidth,
                        kPromptWindow.ClientHeight);

    auto place = [](QWidget* widget, const TControlDesc& desc) {
        widget->setObjectName(desc.Name);
        widget->setGeometry(desc.Bounds.Left, desc.Bounds.Top, desc.Bounds.Width, desc.Bounds.Height);
    };
    const TControlDesc& label = PromptControl("Label1");
    Label1 = new QLabel(QString::fromUtf8(label.Text), client);
    place(Label1, label);
    Label1->setWordWrap(label.WordWrap);
    Label1->setAlignment(Qt::AlignLeft | (label.VAlign == TVAlign::Centre ? Qt::AlignVCenter : Qt::AlignTop));

    Panel1 = new QFrame(client);
    place(Panel1, PromptControl("Panel1"));
    Panel1->setFrameShape(QFrame::NoFrame);

    const TControlDesc& button = PromptControl("Button1");
    Button1 = new QPushButton(QString::fromUtf8(button.Text), Panel1);
    place(Button1, button);
    connect(Button1, &QPushButton::clicked, this, &TShowMsgFrm::Button1Click);
}

TShowMsgFrm::~TShowMsgFrm()
{
    if (ShowMsgFrm == this)
        ShowMsgFrm = nullptr;
}

void TShowMsgFrm::ShowPrompt(const QString& caption)
{
    setWindowTitle(caption);
    if (!isVisible())
        CentreByFrame(this);
    show();
    raise();
    activateWindow();
}

void TShowMsgFrm::Button1Click()
{
    close();
}

void ClosePromptWindow()
{
    if (ShowMsgFrm)
        ShowMsgFrm->close();
}
