// The error display and the program's start and end as a whole.
#include "platform/Error.h"
#include "shell/Application.h"
#include "shell/Program.h"
#include "shell/ShowMsg.h"
#include "ShellSupport.h"

#include <QTimer>

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// Shown is the whole expected text, so a case also proves that the rest of the message comes
// through unchanged.
struct TStopCase {
    const char* Message;
    const char* Shown;
};

TEST(ErrorDisplayTest, AddsAFullStopOnlyAfterCharactersAboveIt)
{
    // The last character is compared by its code with the full stop, 0x2E. '-' (0x2D) and '/'
    // (0x2F) are its neighbours: the first gets no stop, the second does, as does '?' (0x3F). The
    // Cyrillic message ends in the UTF-8 byte 0xB8, which has to count as above 0x2E although it
    // is negative in a signed char. An empty message stays empty.
    const TStopCase cases[] = {
        {"", ""},
        {"Port is busy", "Port is busy."},
        {"Done.", "Done."},
        {"Stop!", "Stop!"},
        {"Why?", "Why?."},
        {"Page 7", "Page 7."},
        {"Trailing blank ", "Trailing blank "},
        {"Dash -", "Dash -"},
        {"Path /", "Path /."},
        {"Нет связи", "Нет связи."},
        {"It is not possible to make programming!\nThe device is defective. ",
         "It is not possible to make programming!\nThe device is defective. "},
    };
    for (const TStopCase& c : cases)
        EXPECT_EQ(ErrorDisplayText(c.Message), c.Shown) << c.Message;
}

TEST(ErrorDisplayTest, ShowsOursSkipsTheSilentAbortAndEmptiesOthers)
{
    SetApplicationTitle("Bench");
    TDialogScript dialogs;
    ShowException(std::make_exception_ptr(EAbort("quiet")));
    EXPECT_TRUE(dialogs.Requests.empty());

    ShowException(std::make_exception_ptr(EError("Cannot open file /x.ini")));
    // An exception that is not an EError still opens a box, but its own text is withheld.
    ShowException(std::make_exception_ptr(std::runtime_error("not ours")));
    ASSERT_EQ(dialogs.Requests.size(), 2u);
    EXPECT_EQ(dialogs.Requests[0].Kind, TDialogKind::Error);
    EXPECT_EQ(dialogs.Requests[0].Caption, "Bench");
    EXPECT_EQ(dialogs.Requests[0].Text, "Cannot open file /x.ini.");
    EXPECT_EQ(dialogs.Requests[1].Text, "");
    // The title is held outside the test and would carry over into later ones.
    SetApplicationTitle("Software Update");
}

TEST(ErrorDisplayTest, AnExceptionInAnEventHandlerIsShownAndTheLoopGoesOn)
{
    TDialogScript dialogs;
    bool after = false;
    QTimer::singleShot(0, [] { throw EError("Handler failed"); });
    // Due after the throwing handler, so it runs only if the exception did not end the event loop.
    QTimer::singleShot(1, [&] { after = true; });
    EXPECT_TRUE(WaitFor([&] { return after; }));
    ASSERT_EQ(dialogs.Requests.size(), 1u);
    EXPECT_EQ(dialogs.Requests[0].Text, "Handler failed.");
}

class ProgramTest : public ::testing::Test {
protected:
    TTempDir FDir{"upk-program"};
    TDialogScript FDialogs;
};

TEST_F(ProgramTest, SettingsThatCannotBeWrittenAreReportedAndTheProgramEnds)
{
    // The missing folder does not stop the start; it makes the write at the end fail.
    const TFormSetup setup = SetupWithSettings((FDir.Path() / "missing-folder" / "software-update.ini").string());
    bool shown = false;
    // Queued before RunProgram and fired by its event loop. The forms are checked here because
    // both pointers are null again once RunProgram returns.
    QTimer::singleShot(0, [&] {
        shown = FormProgFrm && FormProgFrm->isVisible() && ShowMsgFrm && !ShowMsgFrm->isVisible();
        FormProgFrm->close();
    });
    EXPECT_EQ(RunProgram(setup), 0);
    EXPECT_TRUE(shown);
    EXPECT_EQ(FormProgFrm, nullptr);
    EXPECT_EQ(ShowMsgFrm, nullptr);
    const auto errors = FDialogs.Texts(TDialogKind::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Cannot create file " + setup.SettingsPath + ".");
}

TEST_F(ProgramTest, SettingsThatCannotBeReadEndTheStartThroughTheErrorDisplay)
{
    const TFormSetup setup = SetupWithSettings(FDir / "software-update.ini");
    std::filesystem::create_directory(setup.SettingsPath);  // exists, but cannot be read as a file
    // Nothing here closes a window: the failed read alone must make RunProgram return.
    EXPECT_EQ(RunProgram(setup), 0);
    EXPECT_EQ(FormProgFrm, nullptr);
    const auto errors = FDialogs.Texts(TDialogKind::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Cannot open file " + setup.SettingsPath + ".");
}

}  // namespace
