// The power-cycle prompt window and the real message boxes.
#include "shell/Application.h"
#include "shell/Dialogs.h"
#include "shell/ShowMsg.h"
#include "ShellSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

// The window is built but not shown, so the sizes, flags and texts checked here must come from its
// constructor. Equal minimum and maximum sizes make it fixed. The numbers depend on each other: 8
// + 352 + 8 gives the width 368, and 8 + 56 + 32 + 8 gives the height 104, so changing one control
// means changing the rest.
TEST(ShowMsgTest, ThePromptHasItsLayoutAndText)
{
    TShowMsgFrm prompt;
    EXPECT_EQ(prompt.minimumSize(), QSize(368, 104));
    EXPECT_EQ(prompt.maximumSize(), QSize(368, 104));
    EXPECT_TRUE(prompt.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(prompt.windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(prompt.windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_EQ(prompt.windowModality(), Qt::NonModal);
    // The controls sit in the client area, inside the 8-pixel margin.
    EXPECT_EQ(prompt.Label1->mapTo(&prompt, QPoint(0, 0)), QPoint(8, 8));
    EXPECT_EQ(prompt.Label1->size(), QSize(352, 56));
    EXPECT_TRUE(prompt.Label1->wordWrap());
    EXPECT_EQ(prompt.Label1->text().toStdString(),
              "The mode of software updating  is included. Switch on device. If he is already included, switch off "
              "him for 10-20 seconds, then again switch on.");
    EXPECT_EQ(prompt.Panel1->geometry(), QRect(0, 56, 352, 32));
    // The button is centred to within a pixel: 138 to its left and 352 - 138 - 75 = 139 to its
    // right.
    EXPECT_EQ(prompt.Button1->geometry(), QRect(138, 4, 75, 25));
    EXPECT_EQ(prompt.Button1->text().toStdString(), "\u041E\u041A");  // Cyrillic O and K
}

TEST(ShowMsgTest, ShownWithTheTitleClosedByItsButtonAndGoneAfterDestruction)
{
    ShowMsgFrm = new TShowMsgFrm();
    ShowMsgFrm->ShowPrompt("Bench 3");
    EXPECT_TRUE(ShowMsgFrm->isVisible());
    EXPECT_EQ(ShowMsgFrm->windowTitle(), "Bench 3");
    QTest::mouseClick(ShowMsgFrm->Button1, Qt::LeftButton);
    EXPECT_FALSE(ShowMsgFrm->isVisible());
    ClosePromptWindow();  // already hidden: nothing changes
    EXPECT_FALSE(ShowMsgFrm->isVisible());
    ShowMsgFrm->ShowPrompt("Bench 3");
    ClosePromptWindow();
    EXPECT_FALSE(ShowMsgFrm->isVisible());

    delete ShowMsgFrm;
    // The test does not reset the global pointer itself, so destroying the window has to clear it.
    // The ClosePromptWindow() call that follows depends on that.
    EXPECT_EQ(ShowMsgFrm, nullptr);
    ClosePromptWindow();  // after the window is gone: does nothing
}

// Runs `ask` inside the application's own loop, as a handler would.
bool AskInsideTheLoop(const std::function<void()>& meanwhile)
{
    // Starts as true so that a No can only come from the box having returned.
    bool answer = true;
    // Fires once exec() is running. The box then runs a nested loop in which the 50 ms timer can
    // still fire, so `meanwhile` acts while the box is open. Capturing by reference holds because
    // this lambda finishes before exec() returns.
    QTimer::singleShot(0, [&] {
        answer = ShowDialogBox(nullptr, BoxRequest(TDialogKind::Question, "Bench", "Switched off?")) == TDialogAnswer::Yes;
        // Ends the outer loop after an answered box. When `meanwhile` has already quit the
        // application, this second call changes nothing.
        QCoreApplication::exit(0);
    });
    QTimer::singleShot(50, meanwhile);
    QApplication::exec();
    return answer;
}

TEST(DialogsTest, OnlyYesOnTheRealBoxCountsAsYes)
{
    // The inner lambda copies `which` because it runs after click() has returned. ASSERT_NE leaves
    // only that lambda, which keeps a missing box from being dereferenced.
    auto click = [](QMessageBox::StandardButton which) {
        return [which] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            EXPECT_EQ(box->windowTitle(), "Bench");
            box->button(which)->click();
        };
    };
    EXPECT_TRUE(AskInsideTheLoop(click(QMessageBox::Yes)));
    EXPECT_FALSE(AskInsideTheLoop(click(QMessageBox::No)));
    // The program quitting while the box is open leaves it unanswered: No.
    EXPECT_FALSE(AskInsideTheLoop([] { QCoreApplication::exit(0); }));
}

TEST(DialogsTest, SuppressedDialogsShowNothingAndAnswerNo)
{
    // The setting outlives the test body, so it is put back at the end for the tests that share
    // this process. No timer is set to click anything here: a box that did open would block the
    // test.
    SetDialogsSuppressed(true);
    EXPECT_EQ(ShowDialogBox(nullptr, BoxRequest(TDialogKind::Question, "Bench", "Switched off?")), TDialogAnswer::No);
    ShowDialogBox(nullptr, BoxRequest(TDialogKind::Message, "Bench", "Done"));
    EXPECT_FALSE(OpenFileBox(nullptr, OpenFileRequest("")).has_value());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    SetDialogsSuppressed(false);
}

}  // namespace
