#include "shell/ShowMsg.h"

#include "shell/Application.h"
#include "shell/Theme.h"

#include <QFrame>
#include <QLabel>
#include <QPushButton>

TShowMsgFrm* ShowMsgFrm = nullptr;

const char* const kPowerCyclePrompt =
    "The mode of software updating  is included. Switch on device. If he is already included, switch off him "
    "for 10-20 seconds, then again switch on.";

TShowMsgFrm::TShowMsgFrm(QWidget* owner)
    : QWidget(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                         Qt::WindowStaysOnTopHint | Qt::MSWindowsFixedSizeDialogHint)
{
    setObjectName("ShowMsgFrm");
    ApplyFormLook(this);
    setWindowTitle(QString::fromStdString(ApplicationTitle()));
    setFixedSize(kClientWidth + 2 * kMargin, kClientHeight + 2 * kMargin);

    // The client area sits inside an 8-pixel margin.
    auto* client = new QWidget(this);
    client->setObjectName("ShowMsgClient");
    client->setGeometry(kMargin, kMargin, kClientWidth, kClientHeight);

    Label1 = new QLabel(QString::fromUtf8(kPowerCyclePrompt), client);
    Label1->setObjectName("Label1");
    Label1->setGeometry(0, 0, 352, 56);
    Label1->setWordWrap(true);
    Label1->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);

    Panel1 = new QFrame(client);
    Panel1->setObjectName("Panel1");
    Panel1->setGeometry(0, 56, 352, 32);
    Panel1->setFrameShape(QFrame::NoFrame);

    Button1 = new QPushButton(QString::fromUtf8("ОК"), Panel1);
    Button1->setObjectName("Button1");
    Button1->setGeometry(138, 4, 75, 25);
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
        CentreOnScreen(this);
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
