#include "cli/FlashSession.h"

#include "cli/ExitCodes.h"
#include "platform/Thread.h"
#include "protocol/UpdaterFakes.h"
#include "support/Files.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

// The remedy for a port that did not open follows its error's category; the text may say anything.
TEST(FlashSessionTest, APortNotOpenedTakesTheHintFromTheCategory)
{
    const std::string hint = " (" + PermissionHint() + ")";
    ASSERT_NE(PermissionHint(), "") << "POSIX systems name the dialout group";
    struct TCase {
        const char* Name;
        EError Failure;
        std::string Reason;
    };
    const TCase cases[] = {
        {"refused", SysError("/dev/ttyUSB0", EACCES), "/dev/ttyUSB0: Permission denied" + hint},
        {"refused, reworded", EError("/dev/ttyUSB0: access refused", TErrorCategory::Permission, EACCES),
         "/dev/ttyUSB0: access refused" + hint},
        {"missing", SysError("/dev/ttyUSB0", ENOENT),
         "/dev/ttyUSB0: No such file or directory ('upk ports' lists the serial ports there are)"},
        {"the words alone", EError("/dev/ttyUSB0: Permission denied"), "/dev/ttyUSB0: Permission denied"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TRunEnd end(TRunOutcome::PortError, c.Failure.Message(), TEndCause::NotOpened);
        end.Port = c.Failure;
        EXPECT_EQ(EndText(end), c.Reason);
        // Only a port that did not open gets a remedy.
        end.Cause = TEndCause::PortFailed;
        EXPECT_EQ(EndText(end), c.Failure.Message());
    }
}

// A sink that keeps the end events.
class TRecordingSink : public TEventSink {
public:
    std::vector<TEndEvent> Ends;
    std::vector<std::string> Complaints;

    bool Ask(const std::string&, bool) override { return false; }
    void Open(bool) override {}
    void PortFailed(const std::string&) override {}
    void Progress(const TProgressEvent&, const std::string&) override {}
    void Note(TNoteTopic, const std::string&) override {}
    void Complain(const std::string& text) override { Complaints.push_back(text); }
    void RecordFailed(const std::string&) override {}
    void End(const TEndEvent& end) override { Ends.push_back(end); }
    void Totals(const TTotalsEvent&) override {}
};

// An update file that cannot be read when a run of --repeat begins ends the session as bad
// input, instead of failing the next run and the next without end.
TEST(FlashSessionTest, UnreadableFileEndsARepeatSessionAsBadInput)
{
    SetMainThread();
    TTempDir dir("flash-session");
    const std::string path = (dir.Path() / "broken.upk").string();
    WriteBytes(path, TBytes{'n', 'o', 't', ' ', 'a', 'n', ' ', 'u', 'p', 'd', 'a', 't', 'e'});

    TFlashOptions options;
    options.Ports = {"ttyS0"};
    options.File = path;
    options.Yes = true;
    options.Repeat = true;
    TRecordingSink sink;
    TRunStats stats;
    TFrameTrace trace(nullptr);
    TTerminalView view(options, sink, stats, trace);
    std::vector<std::string> log;
    TUpdater updater(view, [&log] { return std::make_unique<TFakePort>(log); });
    updater.LinkSetUp();
    updater.SetFileNameEdit(path);
    updater.SetDialogFileName(path);
    std::atomic<bool> interrupted{false};
    TEvent interruptEvent;
    TFlashSession session(options, path, updater, view, sink, stats, interrupted, interruptEvent);

    EXPECT_EQ(session.Run(), kExitBadInput);
    ASSERT_EQ(sink.Ends.size(), 1u);
    EXPECT_EQ(sink.Ends[0].Outcome, TOutcome::Stopped);
    EXPECT_EQ(sink.Ends[0].ExitCode, kExitBadInput);
    EXPECT_NE(sink.Ends[0].Message.find("broken.upk"), std::string::npos) << sink.Ends[0].Message;
}

}  // namespace
