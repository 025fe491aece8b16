/*
 * Checks the updater core from outside, through its view, its observer and a fake port. Most tests
 * build status frames by hand, append them to a buffer and let ParseFrames work on it, then
 * compare what was shown, asked, sent and left in the buffer. The fixture makes a fresh core with
 * a fake clock for each test. StartRun must come before a request can be answered, since an answer
 * needs both a loaded file and an I/O thread. Tables of cases call Reset for each row where a run
 * would leave state behind. The last test stands outside the fixture and checks the rule about the
 * calling thread.
 */
#include "UpdaterFakes.h"

#include "protocol/Frames.h"
#include "protocol/Updater.h"
#include "platform/Event.h"
#include "platform/Thread.h"
#include "support/Files.h"
#include "updatefile/UpdateFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// The defaults fit the file WriteFile makes (hardware 2.105 revision 3, software 0x1203), so a
// test names only the value that should not fit.
TBytes Request(std::uint16_t pageWord, std::uint8_t hwMajor = 2, std::uint16_t hwMinor = 105,
               std::uint8_t hwRevision = 3, std::uint16_t sw = 0x1203)
{
    TStatusFrame f;
    f.Type = kFramePageRequest;
    f.PageWord = pageWord;
    f.HwMajor = hwMajor;
    f.HwMinor = hwMinor;
    f.HwRevision = hwRevision;
    f.SwVersion = sw;
    return BuildStatusFrame(f);
}

// Sets only the type and the page word; the version fields keep the defaults of TStatusFrame. For
// requests with versions use Request.
TBytes Status(std::uint8_t type, std::uint16_t pageWord = 0)
{
    TStatusFrame f;
    f.Type = type;
    f.PageWord = pageWord;
    return BuildStatusFrame(f);
}

// Joins frames and loose bytes into one delivery, to test what happens when several arrive
// together.
TBytes Concat(std::initializer_list<TBytes> parts)
{
    TBytes out;
    for (const TBytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A directory of its own for each core, so files written by one test are not found by the
        // next.
        FTemp.emplace("updater-test");
        FDir = FTemp->Path();
        // The core owns the port; the fixture keeps only a raw pointer to it. Port and
        // Port->LastIO must not be used once the core has let go of the connector.
        Updater = std::make_unique<TUpdater>(View, [this] {
            auto port = std::make_unique<TFakePort>(Log);
            Port = port.get();
            return port;
        });
        Updater->AttachObserver(View);
        // Time stands still unless a test moves Now, so limits run out only where a test wants
        // them to.
        Updater->SetClock([this] { return Now; });
        Updater->LinkSetUp();
    }

    void TearDown() override
    {
        // The core goes first: destroying it writes "io destroyed" to Log and it still refers to
        // View, so both must be alive at this point.
        Updater.reset();
        FTemp.reset();
    }

    // A fresh core and view for the next row of a table.
    void Reset()
    {
        // The old core is destroyed before the logs are cleared, so its last entries do not leak
        // into the next row. Now and HwList are not reset; a row that needs other revisions sets
        // HwList itself.
        TearDown();
        // Assigned in place, so the object the new core will refer to is the same one the tests
        // read.
        View = TRecordingView{};
        Buffer.clear();
        Log.clear();
        SetUp();
    }

    // Three pages of 12 bytes (two words each); hardware 2.105 with revisions HwList; software 1.2.0.3.
    std::string WriteFile(const std::string& name = "image.upk", std::size_t pages = 3)
    {
        TPackOptions options;
        // The page size counts the 8 header bytes below, which leaves 4 image bytes for each page.
        // That is why the image is made pages * 4 bytes long.
        options.PageSize = 12;
        options.HwMajor = 2;
        options.HwMinor = 105;
        options.HwRevision = 3;
        options.HwList = HwList;
        options.SwList = {0x1203};
        options.PageHeader = {1, 2, 3, 4, 5, 6, 7, 8};
        TBytes image;
        // Gives the pages different contents, so a wrong page in an answer is noticed: page 0
        // holds 0, 7, 14, 21 and page 1 holds 28, 35, 42, 49. With zero pages the image is empty.
        for (std::size_t i = 0; i < pages * 4; ++i)
            image.push_back(static_cast<std::uint8_t>(i * 7));
        const TBytes bytes = PackUpdateFile(image, options);
        const std::string path = (FDir / name).string();
        WriteBytes(path, bytes);
        return path;
    }

    // Loads a file without starting a run. A failed ASSERT leaves only this helper; the test is
    // marked failed but goes on after the call.
    void Load(const std::string& path)
    {
        Updater->SetDialogFileName(path);
        Updater->ReadUpdateFile();
        ASSERT_EQ(Updater->PageSize(), 12u);
    }

    // Load a file and bring the link up as a confirmed Start and a successful open would.
    void StartRun()
    {
        const std::string path = WriteFile();
        // Both names are set so that Start finds the file and reads it again instead of running
        // the chooser.
        Updater->SetFileNameEdit(path);
        Updater->SetDialogFileName(path);
        // One Yes, for the start question. It replaces answers set earlier, so a test sets the
        // answers for its own questions after StartRun.
        View.Answers = {true};
        Updater->ActionProgramExecute();
        ASSERT_TRUE(View.Running);
        // The core makes the I/O thread only when the port opens, so LastIO is null until here.
        Port->Open();
        ASSERT_NE(Port->LastIO, nullptr);
        // Drops the start question, so later checks see only what the frames cause. Messages and
        // the view's log are kept.
        View.Questions.clear();
        View.Asked.clear();
    }

    // Feed bytes as a delivery would; returns the error text, if any.
    std::string Deliver(const TBytes& bytes)
    {
        // New bytes go behind those left over from the last delivery, which lets a frame arrive in
        // pieces.
        Buffer.insert(Buffer.end(), bytes.begin(), bytes.end());
        try {
            // Takes handled bytes out of Buffer and leaves an incomplete tail. When it throws, the
            // frame that caused the error is still at the front.
            Updater->ParseFrames(Buffer);
        } catch (const EError& e) {
            // Only EError becomes text; an exception of another type escapes and fails the test.
            // An empty result means that no error was thrown.
            return e.Message();
        }
        return {};
    }

    std::optional<TTempDir> FTemp;
    fs::path FDir;
    std::vector<std::string> Log;
    TRecordingView View;
    TUpdater::TClock::time_point Now{};  // the core's clock
    // Points at the connector the core owns; set by the factory in SetUp.
    TFakePort* Port = nullptr;
    std::unique_ptr<TUpdater> Updater;
    TBytes Buffer;
    // Read by WriteFile, so a change must come before the file is written.
    TWords HwList = {3, 7};  // the next written file's hardware revisions
};

// ---- Frame search ----

struct TSearchCase {
    const char* Name;
    TBytes Bytes;
    int Handled;         // page requests seen (no file loaded: each only toggles the indicator)
    std::size_t Left;    // bytes left in the buffer
};

// Frames are 12 bytes with the checksum last, low byte first. Two frames and a half make 30 bytes:
// 24 are consumed and 6 wait. With the checksum bytes swapped, 12 bytes hold no valid frame; one
// byte is given up, and the 11 that remain are too few for a frame and wait. Bytes without a sync
// are dropped altogether.
TEST_F(UpdaterTest, FrameSearch)
{
    const TBytes frame = Request(5);
    TBytes eleven(frame.begin(), frame.begin() + 11);
    TBytes half(frame.begin(), frame.begin() + 6);
    const std::vector<TSearchCase> cases = {
        {"eleven bytes wait", eleven, 0, 11},
        {"garbage before a frame", Concat({{1, 2, 3, 0xAA}, frame}), 1, 0},
        {"stray sync before a frame", Concat({{0x55}, frame}), 1, 0},
        {"two frames and a half", Concat({frame, frame, half}), 2, 6},
        {"no sync at all", TBytes(20, 0x11), 0, 0},
        {"checksum high byte first", Concat({TBytes(frame.begin(), frame.begin() + 10), {frame[11], frame[10]}}), 0, 11},
    };
    for (const TSearchCase& c : cases) {
        SCOPED_TRACE(c.Name);
        View.Log.clear();
        // Bytes left by the row before would otherwise join this row's first frame.
        Buffer.clear();
        EXPECT_EQ(Deliver(c.Bytes), "");
        EXPECT_EQ(std::count(View.Log.begin(), View.Log.end(), "indicator"), c.Handled);
        EXPECT_EQ(Buffer.size(), c.Left);
    }
}

// The first eleven bytes must stay in the buffer untouched; dropping or handling them early would
// lose the frame when its last byte comes.
TEST_F(UpdaterTest, TwelfthByteCompletesAFrameAtTheNextDelivery)
{
    const TBytes frame = Request(5);
    Deliver(TBytes(frame.begin(), frame.begin() + 11));
    EXPECT_EQ(std::count(View.Log.begin(), View.Log.end(), "indicator"), 0);
    Deliver(TBytes(frame.begin() + 11, frame.end()));
    EXPECT_EQ(std::count(View.Log.begin(), View.Log.end(), "indicator"), 1);
    EXPECT_TRUE(Buffer.empty());
}

// ---- Page requests ----

TEST_F(UpdaterTest, MatchingRequestIsAnsweredWithThePageAndItsPageWord)
{
    StartRun();
    // The low 12 bits are the page number and the upper 4 are carried along: 0xA001 asks for page
    // 1. The answer must repeat the whole word 0xA001, not just 1.
    EXPECT_EQ(Deliver(Request(0xA001)), "");
    ASSERT_EQ(Port->LastIO->Sent.size(), 1u);
    EXPECT_EQ(Port->LastIO->Sent[0], BuildPageFrame(0xA001, *Updater->Pages().Find(1)));
    EXPECT_TRUE(View.Questions.empty());
    // The indicator starts green, so one request turns it yellow.
    EXPECT_EQ(Updater->Indicator(), TIndicatorColour::Yellow);
    EXPECT_FALSE(View.PromptShown);
}

// The caption follows page 0 alone: a request for another page leaves it as it was, even when the
// instrument has changed from updating to loading in between.
TEST_F(UpdaterTest, OnlyPageZeroSetsTheProgressCaption)
{
    StartRun();
    Deliver(Request(0));
    EXPECT_EQ(Updater->ProgressCaption(), "Updating progress:");
    // Hardware major 0xFF: loading; no test, answered even though nothing else matches.
    View.Log.clear();
    // Minor, revision and software all differ from the file here, yet no question may follow,
    // because the major 0xFF skips the version tests.
    Deliver(Request(1, 0xFF, 1, 99, 0x7777));
    EXPECT_EQ(Updater->ProgressCaption(), "Updating progress:");
    EXPECT_EQ(std::count(View.Log.begin(), View.Log.end(), "progress caption Loading progress:"), 0);
    Deliver(Request(0, 0xFF, 1, 99, 0x7777));
    EXPECT_EQ(Updater->ProgressCaption(), "Loading progress:");
    EXPECT_TRUE(View.Questions.empty());
    // All three requests were answered, the two with major 0xFF included.
    EXPECT_EQ(Port->LastIO->Sent.size(), 3u);
}

// One frame delivered into a fresh run, and what should follow. The answers are used in the order
// of the questions, hardware before software.
struct TVersionCase {
    const char* Name;
    TBytes Frame;
    std::deque<bool> Answers;
    std::vector<std::string> Questions;
    std::string Error;
    bool HwCancelled;
    bool SwCancelled;
    bool RunEnded;
    TWords HwList = {3, 7};  // the file's hardware revisions
};

// A No raises the error, keeps the frame in the buffer and leaves the view running. A Yes waives
// the test, consumes the frame and ends the run with one message and no page sent. When both tests
// fail, software is asked only after hardware was waived, and two waivers still end the run once.
TEST_F(UpdaterTest, VersionTests)
{
    // Hardware fits when major and minor are equal and the revision is in the list: with {3, 7},
    // revision 7 passes and 9 does not. Software 0x1204 does not fit because the file lists only
    // 0x1203.
    const std::vector<TVersionCase> cases = {
        {"hardware revision unknown, Yes", Request(0, 2, 105, 9), {true}, {kHwQuestion}, "", true, false, true},
        {"hardware minor differs, No", Request(0, 2, 106, 3), {false}, {kHwQuestion}, kHwError, false, false, false},
        {"hardware major differs, No", Request(0, 3, 105, 3), {false}, {kHwQuestion}, kHwError, false, false, false},
        {"software unknown, Yes", Request(0, 2, 105, 7, 0x1204), {true}, {kSwQuestion}, "", false, true, true},
        {"software unknown, No", Request(0, 2, 105, 7, 0x1204), {false}, {kSwQuestion}, kSwError, false, false, false},
        {"both, Yes and Yes", Request(0, 1, 1, 1, 1), {true, true}, {kHwQuestion, kSwQuestion}, "", true, true, true},
        {"both, Yes and No", Request(0, 1, 1, 1, 1), {true, false}, {kHwQuestion, kSwQuestion}, kSwError, true, false, false},
        {"everything fits", Request(0, 2, 105, 7, 0x1203), {}, {}, "", false, false, false},
        // Entries are 16-bit: 0x107 is no revision 7.
        {"revision is only the low byte of an entry, No", Request(0, 2, 105, 7), {false}, {kHwQuestion}, kHwError,
         false, false, false, {3, 0x107}},
        // The waiver ends the run first; the bad page still ends the delivery.
        {"waived on a page past the end", Request(3, 2, 105, 9), {true}, {kHwQuestion}, "Incorrect page number: 3",
         true, false, true},
    };
    for (const TVersionCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Reset();
        // Set after Reset and before StartRun, because StartRun writes the file from it.
        HwList = c.HwList;
        StartRun();
        // Must follow StartRun, which fills the queue with its own Yes.
        View.Answers = c.Answers;
        const std::size_t messages = View.Messages.size();
        EXPECT_EQ(Deliver(c.Frame), c.Error);
        EXPECT_EQ(View.Questions, c.Questions);
        EXPECT_EQ(Updater->HwCheckCancelled(), c.HwCancelled);
        EXPECT_EQ(View.HwLabel, c.HwCancelled);
        EXPECT_EQ(Updater->SwCheckCancelled(), c.SwCancelled);
        EXPECT_EQ(View.SwLabel, c.SwCancelled);
        EXPECT_EQ(View.Running, !c.RunEnded);
        EXPECT_EQ(View.Messages.size() - messages, c.RunEnded ? 1u : 0u);
        // A page goes out only if nothing was wrong: a waived test ends the run instead of
        // answering the request that raised it.
        const bool answered = c.Error.empty() && !c.RunEnded;
        // LastIO can still be read after the run has ended, since the stop asks the thread to end
        // but keeps the object.
        EXPECT_EQ(Port->LastIO->Sent.size(), answered ? 1u : 0u);
        // An error leaves the frame in the buffer; otherwise it is consumed.
        EXPECT_EQ(Buffer.size(), c.Error.empty() ? 0u : kStatusFrameSize);
        if (!c.Error.empty()) {
            EXPECT_EQ(Updater->LastError(), c.Error);
        }
    }
}

// A waiver belongs to the chosen file, not to one run. Start reads the file again but must keep
// the waiver; otherwise the operator would be asked the same thing on each attempt and could never
// get past it.
TEST_F(UpdaterTest, WaivedTestIsSkippedByTheNextRunUntilAFileIsChosen)
{
    StartRun();
    View.Answers = {true};
    // Revision 9 is not in the file's list {3, 7}, so the hardware question comes and the Yes
    // waives it.
    Deliver(Request(0, 2, 105, 9));
    ASSERT_TRUE(Updater->HwCheckCancelled());
    EXPECT_EQ(View.Messages.back(), kIncompleteMessage);

    // The next run: Start re-reads the file and keeps the waiver.
    Buffer.clear();
    // This Yes is for the start question; the queue is empty again when the request arrives.
    View.Answers = {true};
    Updater->ActionProgramExecute();
    Port->Open();
    View.Questions.clear();
    EXPECT_EQ(Deliver(Request(0, 2, 105, 9)), "");
    // The same request that ended the first run is now answered without a question.
    EXPECT_TRUE(View.Questions.empty());
    EXPECT_EQ(Port->LastIO->Sent.size(), 1u);

    // Choosing a file clears both waivers, even when the file cannot be read.
    View.Choice = (FDir / "missing.upk").string();
    Updater->ActionOpenExecute();
    EXPECT_FALSE(Updater->HwCheckCancelled());
    EXPECT_FALSE(View.HwLabel);
}

TEST_F(UpdaterTest, PageNumberTest)
{
    StartRun();
    EXPECT_EQ(Deliver(Request(2)), "");  // page count - 1
    EXPECT_EQ(Port->LastIO->Sent.size(), 1u);
    Buffer.clear();
    // 0x3003 carries page 3 in its low 12 bits. The file has pages 0 to 2, so 3 is the first
    // number past the end.
    EXPECT_EQ(Deliver(Request(0x3003)), "Incorrect page number: 3");
    EXPECT_EQ(Port->LastIO->Sent.size(), 1u);
    // The error alone does not stop the run as the view sees it; the front-end decides that.
    EXPECT_TRUE(View.Running);
}

// Without a file there is nothing to compare or send, so there is no question, no error and no
// caption change, even for page 0. Two toggles bring the indicator back to green.
TEST_F(UpdaterTest, RequestWithoutFileOnlyTogglesTheIndicator)
{
    Deliver(Request(0));
    Deliver(Request(0));
    EXPECT_EQ(std::count(View.Log.begin(), View.Log.end(), "indicator"), 2);
    EXPECT_EQ(Updater->Indicator(), TIndicatorColour::Green);
    EXPECT_TRUE(View.Questions.empty());
    EXPECT_EQ(Updater->ProgressCaption(), "Update Progress:");
}

// A file is loaded but no port was opened, so there is no thread to send through. The request is
// still consumed without an error, or it would be handled again at the next delivery.
TEST_F(UpdaterTest, RequestWithoutIOThreadSendsNothing)
{
    Load(WriteFile());
    EXPECT_EQ(Deliver(Request(1)), "");
    EXPECT_EQ(Updater->IOThread(), nullptr);
    EXPECT_TRUE(Buffer.empty());
}

// A line that takes nothing: every page frame sent stays in the backlog. A flood of
// requests then gets answers only until two page frames wait; once the line has
// taken them, the request asked again is answered.
TEST_F(UpdaterTest, FloodOfRequestsIsAnsweredOnlyUntilTwoPageFramesWait)
{
    StartRun();
    TFakeIO& io = *Port->LastIO;
    // Pages have one size, so the frame for page 0 gives the length of the others too.
    const std::size_t frameSize = BuildPageFrame(0, *Updater->Pages().Find(0)).size();
    for (int i = 0; i < 1000; ++i) {
        EXPECT_EQ(Deliver(Request(static_cast<std::uint16_t>(i % 3))), "");
        // The fake does not count its own backlog, so it is summed up again after each request.
        // Request 0 sees an empty line and request 1 sees one frame waiting, so both are answered;
        // request 2 sees two frames and is not, and neither are those after it.
        io.Backlog = 0;
        for (const TBytes& frame : io.Sent)
            io.Backlog += frame.size();
    }
    ASSERT_EQ(io.Sent.size(), 2u);
    EXPECT_EQ(io.Backlog, 2 * frameSize);
    EXPECT_EQ(io.Sent[1], BuildPageFrame(1, *Updater->Pages().Find(1)));
    // An unanswered request is still handled: it toggles the indicator and raises no error.
    EXPECT_EQ(std::count(View.Log.begin(), View.Log.end(), "indicator"), 1000);
    EXPECT_TRUE(View.Running);

    // One byte below two whole frames is already enough room, so the limit lies exactly at two
    // frame lengths.
    io.Backlog = 2 * frameSize - 1;
    EXPECT_EQ(Deliver(Request(2)), "");
    ASSERT_EQ(io.Sent.size(), 3u);
    EXPECT_EQ(io.Sent[2], BuildPageFrame(2, *Updater->Pages().Find(2)));
}

// ---- Progress, defective, other types ----

TEST_F(UpdaterTest, ProgressMovesTheBarAndTheLastPageFinishes)
{
    StartRun();
    // The upper 4 bits are ignored in a report as well: 0xF001 means page 1.
    Deliver(Status(kFrameProgress, 0xF001));
    EXPECT_EQ(View.Position, 1);
    EXPECT_TRUE(View.Running);
    // Page 2 is the last of three. Its report ends the run without a Stop: the final message is
    // shown, the I/O thread is asked to stop and the port name is cleared.
    Deliver(Status(kFrameProgress, 2));
    EXPECT_EQ(View.Messages, std::vector<std::string>{kPowerCycleMessage});
    EXPECT_EQ(Port->LastIO->StopRequests, 1);
    EXPECT_EQ(Port->Name, "");
    EXPECT_FALSE(View.Running);
}

// What was reported before the run ended, and the one message that should follow.
struct TFinalCase {
    const char* Name;
    int ReportedPage;   // -1: none
    bool SwWaived;
    std::string Message;
};

// A run counts as complete only when exactly the last page, count - 1, was reported. With three
// pages that is 2; neither 3 nor 0xFFF may pass for it. A waived software test changes the message
// of a complete run only.
TEST_F(UpdaterTest, FinalMessages)
{
    const std::vector<TFinalCase> cases = {
        {"stopped before the last page", 1, false, kIncompleteMessage},
        {"last page reported", 2, false, kPowerCycleMessage},
        {"last page with software waived", 2, true, kCompatibilityMessage},
        {"software waived but incomplete", -1, true, kIncompleteMessage},
        {"report for the page after the last", 3, false, kIncompleteMessage},
        {"report for a page far past the file", 0xFFF, false, kIncompleteMessage},
    };
    for (const TFinalCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Reset();
        StartRun();
        if (c.SwWaived)
            Updater->SetSwCheckCancelled(true);
        if (c.ReportedPage >= 0)
            Deliver(Status(kFrameProgress, static_cast<std::uint16_t>(c.ReportedPage)));
        // The report for page 2 has already ended the run. The other rows need a Stop to get their
        // message.
        if (View.Running)
            Updater->ExecuteActionStop();
        ASSERT_EQ(View.Messages.size(), 1u);
        EXPECT_EQ(View.Messages[0], c.Message);
        EXPECT_FALSE(View.Running);
    }
}

// Front-ends decide from these values, never from the texts beside them.
struct TOutcomeCase {
    // The members have defaults so that a row names only what matters to it; an unnamed list is
    // expected to be empty.
    const char* Name;
    std::vector<TBytes> Frames = {};
    std::deque<bool> Answers = {};
    bool SwWaived = false;
    std::vector<TQuestion> Asked = {};
    std::vector<TRunOutcome> Failures = {};  // errors that ended the I/O thread
    std::vector<TRunOutcome> Ends = {};      // final messages
};

// Failures are filled by the observer and Ends by the final message, so the two are checked apart.
// A defective instrument gives both: the failure Defective and a final message with the outcome
// Stopped. A refused version gives a failure but no final message, because the view is still
// running.
TEST_F(UpdaterTest, EveryEndAndQuestionIsReportedAsAValue)
{
    const TBytes last = Status(kFrameProgress, 2);
    const std::vector<TOutcomeCase> cases = {
        {.Name = "completed", .Frames = {last}, .Ends = {TRunOutcome::Completed}},
        {.Name = "completed, software waived", .Frames = {last}, .SwWaived = true,
         .Ends = {TRunOutcome::CompletedWithWarning}},
        {.Name = "hardware refused", .Frames = {Request(0, 2, 106, 3)}, .Answers = {false},
         .Asked = {TQuestion::Hardware}, .Failures = {TRunOutcome::HwIncompatible}},
        {.Name = "software refused", .Frames = {Request(0, 2, 105, 3, 0x1204)}, .Answers = {false},
         .Asked = {TQuestion::Software}, .Failures = {TRunOutcome::SwIncompatible}},
        {.Name = "hardware waived, software refused", .Frames = {Request(0, 1, 1, 1, 1)}, .Answers = {true, false},
         .Asked = {TQuestion::Hardware, TQuestion::Software}, .Failures = {TRunOutcome::SwIncompatible}},
        {.Name = "a waiver stops the run", .Frames = {Request(0, 2, 106, 3)}, .Answers = {true},
         .Asked = {TQuestion::Hardware}, .Ends = {TRunOutcome::Stopped}},
        {.Name = "page past the end", .Frames = {Request(3)}, .Failures = {TRunOutcome::PageError}},
        {.Name = "defective", .Frames = {Status(kFrameDefective)}, .Failures = {TRunOutcome::Defective},
         .Ends = {TRunOutcome::Stopped}},
    };
    for (const TOutcomeCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Reset();
        StartRun();
        if (c.SwWaived)
            Updater->SetSwCheckCancelled(true);
        View.Answers = c.Answers;
        for (const TBytes& frame : c.Frames)
            Deliver(frame);
        EXPECT_EQ(View.Asked, c.Asked);
        EXPECT_EQ(View.Failures, c.Failures);
        EXPECT_EQ(View.Ends, c.Ends);
    }

    // A refused start asks one question. No file is named here, so the chooser runs first and is
    // cancelled, which does not keep the question from being asked.
    Reset();
    View.Answers = {false};
    Updater->ActionProgramExecute();
    EXPECT_EQ(View.Asked, std::vector<TQuestion>{TQuestion::Start});
}

// Every Start ends exactly once, whichever way, with what ended it as a value; what the
// front-end does afterwards (Stop, a late hang-up, another frame) ends nothing more.
class UpdaterEndTest : public UpdaterTest {
public:
    using UpdaterTest::Deliver;
    using UpdaterTest::StartRun;
    // Moves the clock and then has the limits checked, since the core ends an overdue run only
    // when CheckLimits is called. The cast turns fractions of seconds into the clock's own unit.
    void Advance(double seconds)
    {
        Now += std::chrono::duration_cast<TUpdater::TClock::duration>(std::chrono::duration<double>(seconds));
        Updater->CheckLimits();
    }
    // The rows below are lambdas outside the class, so they reach the fixture's protected members
    // through these accessors and the using lines above.
    TRecordingView& V() { return View; }
    TUpdater& U() { return *Updater; }
    TFakePort& P() { return *Port; }
    // Names a valid file but does not start, for rows that need their own answer or port at Start.
    void UseFile()
    {
        const std::string path = WriteFile();
        Updater->SetFileNameEdit(path);
        Updater->SetDialogFileName(path);
    }
};

// Run brings a fresh core to its end. An empty Text is not compared, for reasons whose wording
// comes from elsewhere.
struct TEndCase {
    const char* Name;
    std::function<void(UpdaterEndTest&)> Run;
    TRunOutcome Outcome;
    TEndCause Cause;
    std::string Text;
    bool ByFinalMessage = false;
};

TEST_F(UpdaterEndTest, EveryWayARunEndsIsExactlyOneEnd)
{
    using T = UpdaterEndTest;
    // Limits are in seconds and differ from each other, so the text of an end shows which one ran
    // out.
    TRunLimits limits;
    limits.Open = 10;
    limits.FirstFrame = 30;
    limits.Answer = 5;
    limits.Whole = 600;
    const std::vector<TEndCase> cases = {
        {"completed", [](T& t) { t.StartRun(); t.Deliver(Status(kFrameProgress, 2)); },
         TRunOutcome::Completed, TEndCause::Finished, kPowerCycleMessage, true},
        {"waiver", [](T& t) { t.StartRun(); t.V().Answers = {true}; t.Deliver(Request(0, 2, 106, 3)); },
         TRunOutcome::Stopped, TEndCause::Waived, kIncompleteMessage, true},
        {"operator's stop", [](T& t) { t.StartRun(); t.U().ExecuteActionStop(); },
         TRunOutcome::Stopped, TEndCause::Stopped, kIncompleteMessage},
        {"front-end's stop", [](T& t) { t.StartRun(); t.U().StopRun("interrupted", false); },
         TRunOutcome::Stopped, TEndCause::Stopped, "interrupted"},
        {"start refused", [](T& t) { t.UseFile(); t.V().Answers = {false}; t.U().ActionProgramExecute(); },
         TRunOutcome::Stopped, TEndCause::NotStarted, "the update was not started"},
        {"no port selected", [](T& t) {
             // The operator says Yes but no port is selected, so this ends like a refused start.
             t.UseFile(); t.V().Answers = {true}; t.V().Port.reset(); t.U().ActionProgramExecute(); },
         TRunOutcome::Stopped, TEndCause::NotStarted, "the update was not started"},
        {"file gone", [](T& t) {
             // The chooser returns the same missing path, so the read fails; a cancelled chooser
             // would let Start go on without a file.
             t.U().SetFileNameEdit("/nonexistent/x.upk"); t.U().SetDialogFileName("/nonexistent/x.upk");
             t.V().Choice = "/nonexistent/x.upk"; t.U().ActionProgramExecute(); },
         TRunOutcome::FileUnreadable, TEndCause::FileRejected, ""},
        {"hardware refused", [](T& t) { t.StartRun(); t.Deliver(Request(0, 2, 106, 3)); },
         TRunOutcome::HwIncompatible, TEndCause::RunError, kHwError},
        {"page past the end", [](T& t) { t.StartRun(); t.Deliver(Request(3)); },
         TRunOutcome::PageError, TEndCause::RunError, std::string(kPageError) + "3"},
        {"defective", [](T& t) { t.StartRun(); t.Deliver(Status(kFrameDefective)); },
         TRunOutcome::Defective, TEndCause::RunError, kDefectiveError},
        {"write refused", [](T& t) {
             // SendFails can be set only after StartRun has opened the port. The request itself
             // fits, so the failure comes from sending the answer.
             t.StartRun(); t.P().LastIO->SendFails = EError("/dev/x: Input/output error", TErrorCategory::System, 5);
             t.Deliver(Request(0)); },
         TRunOutcome::PortError, TEndCause::PortFailed, "/dev/x: Input/output error"},
        {"hung up", [](T& t) { t.StartRun(); t.P().LastIO->OnHangUp("/dev/x: the line was hung up"); },
         TRunOutcome::LineHungUp, TEndCause::HungUp, "/dev/x: the line was hung up"},
        {"port never opens", [](T& t) {
             t.UseFile(); t.V().Answers = {true};
             t.U().ActionProgramExecute();
             // Set before Fail so that the failure carries this reason, which must then become the
             // text of the end.
             t.P().OpenError = EError("ttyS0: Permission denied", TErrorCategory::Permission, 13);
             // One failed open does not end the run, as the port may still come. 9 s is within the
             // limit of 10; 11 s is past it.
             t.P().Fail(); t.Advance(9); t.Advance(2); },
         TRunOutcome::PortError, TEndCause::NotOpened, "ttyS0: Permission denied"},
        {"silent instrument", [](T& t) { t.StartRun(); t.Advance(29); t.Advance(2); },
         TRunOutcome::NoInstrument, TEndCause::NoAnswer, "no valid frame from the instrument within 30 s"},
        {"instrument stops answering", [](T& t) { t.StartRun(); t.Deliver(Request(0)); t.Advance(6); },
         TRunOutcome::NoInstrument, TEndCause::NoAnswer, "no valid frame from the instrument within 5 s"},
        {"frames without progress", [](T& t) {
             // So large a backlog holds back further answers. Valid frames keep arriving each
             // second, so the instrument is not silent, yet nothing moves; after 6 s the limit of
             // 5 s without progress ends the run.
             t.StartRun(); t.Deliver(Request(0)); t.P().LastIO->Backlog = 1000;
             for (int i = 0; i < 6; ++i) { t.Advance(1); t.Deliver(Request(1)); } },
         TRunOutcome::NoInstrument, TEndCause::NoAnswer,
         "no progress within 5 s: frames arrive, but no page frame went out and no page was reported written"},
        {"whole run too long", [](T& t) {
             // Each pause of 4 s stays under the answer limit of 5 s, and each request is
             // answered, so only the limit on the whole run can strike. By the 151st step 604 s
             // have passed, more than 600. The steps after that must add no second end.
             t.StartRun(); for (int i = 0; i < 200; ++i) { t.Advance(4); t.Deliver(Request(0)); } },
         TRunOutcome::NoInstrument, TEndCause::NoAnswer, "the run did not end within 600 s"},
    };
    for (const TEndCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Reset();
        // Given to the fresh core before the row starts its run, since Reset has thrown away the
        // limits of the previous row.
        Updater->SetLimits(limits);
        c.Run(*this);
        // What may follow an end: the front-end closes the port, the line drops, more frames.
        if (Updater->Running())
            Updater->ExecuteActionStop();
        // Rows that never opened a port have no I/O thread to hang up.
        if (Port->LastIO && Port->LastIO->OnHangUp)
            Port->LastIO->OnHangUp("late hang-up");
        // Longer than the longest limit, 600 s, so a limit still armed after the end would show up
        // as a second end.
        Advance(1000);
        ASSERT_EQ(View.RunEnds.size(), 1u);
        const TRunEnd& end = View.RunEnds[0];
        // A Start is told to the observer even if it is refused or its file is rejected, so starts
        // and ends pair up one to one.
        EXPECT_EQ(View.Starts, 1);
        EXPECT_EQ(end.Outcome, c.Outcome);
        EXPECT_EQ(end.Cause, c.Cause);
        EXPECT_EQ(end.ByFinalMessage(), c.ByFinalMessage);
        if (!c.Text.empty()) {
            EXPECT_EQ(end.Text, c.Text);
        }
        // The typed details are present only for the causes they belong to; a front-end must test
        // them before use.
        EXPECT_EQ(end.File.has_value(), c.Cause == TEndCause::FileRejected);
        EXPECT_EQ(end.Port.has_value(), c.Cause == TEndCause::PortFailed || c.Cause == TEndCause::NotOpened);
        EXPECT_FALSE(Updater->RunActive());
    }
}

// The typed causes: a rejected file with its path and reason, a port error with category and code.
TEST_F(UpdaterEndTest, AnEndCarriesWhatCausedIt)
{
    const std::string bad = (FDir / "bad.upk").string();
    // Three bytes are no update file, so the read fails because of the format and not because of
    // the path.
    WriteBytes(bad, TBytes{'n', 'o', 't'});
    Updater->SetFileNameEdit(bad);
    Updater->SetDialogFileName(bad);
    Updater->ActionProgramExecute();
    ASSERT_EQ(View.RunEnds.size(), 1u);
    ASSERT_TRUE(View.RunEnds[0].File);
    EXPECT_EQ(View.RunEnds[0].File->Path, bad);
    EXPECT_EQ(View.RunEnds[0].File->Kind, TRejectedFile::TKind::BadFormat);
    EXPECT_EQ(View.RunEnds[0].Text, bad + ": " + View.RunEnds[0].File->Reason());
    // The file was rejected before the start question, so this end reports a run that never got
    // started.
    EXPECT_FALSE(View.RunEnds[0].Started);

    Reset();
    TRunLimits limits;
    limits.Open = 1;
    Updater->SetLimits(limits);
    UseFile();
    View.Answers = {true};
    Updater->ActionProgramExecute();
    Port->OpenError = EError("ttyS0: Device or resource busy", TErrorCategory::Busy, 16);
    Port->Fail();
    ASSERT_EQ(View.OpenFailures.size(), 1u);
    EXPECT_EQ(View.OpenFailures[0].Category(), TErrorCategory::Busy);
    // The limit of 1 s is 1000 ms, and one more is added: a front-end that sleeps this long wakes
    // up past the limit, not exactly on it.
    EXPECT_EQ(Updater->MillisecondsToNextLimit(), 1001);
    Now += std::chrono::seconds(2);
    Updater->CheckLimits();
    ASSERT_EQ(View.RunEnds.size(), 1u);
    ASSERT_TRUE(View.RunEnds[0].Port);
    EXPECT_EQ(View.RunEnds[0].Port->Category(), TErrorCategory::Busy);
    EXPECT_EQ(View.RunEnds[0].Port->Code(), 16);
    // Started means the operator's Yes was acted on; the port need not have opened.
    EXPECT_TRUE(View.RunEnds[0].Started);
    EXPECT_FALSE(View.RunEnds[0].PortOpened);
    // Nothing was sent: no word of an incomplete loading.
    EXPECT_TRUE(View.Messages.empty());
    EXPECT_FALSE(View.Running);
}

// Without limits (a window) a run waits for the operator however long it takes.
TEST_F(UpdaterEndTest, WithoutLimitsNothingEndsARunButTheOperatorOrTheInstrument)
{
    // No limits are set here, so none exist by default, and kInfinite tells the front-end that it
    // needs no timer.
    StartRun();
    EXPECT_EQ(Updater->MillisecondsToNextLimit(), kInfinite);
    Now += std::chrono::hours(24);
    Updater->CheckLimits();
    EXPECT_TRUE(View.RunEnds.empty());
    EXPECT_TRUE(View.Running);
}

// The run's figures come as values: requests with how often each page was asked, pages sent,
// progress, the instrument once.
TEST_F(UpdaterEndTest, TheRunIsToldAsValues)
{
    StartRun();
    EXPECT_EQ(View.Opens, 1);
    // One delivery with two loose bytes and four frames. The second request for page 0 counts as
    // 2, while page 1 starts at 1 again, since requests are counted for each page. Both requests
    // for page 0 are answered, so it appears twice among the pages sent.
    Deliver(Concat({TBytes{0x00, 0x01}, Request(0), Request(0), Status(kFrameProgress, 0), Request(1)}));
    // Several frames came from the instrument, but it is announced once.
    ASSERT_EQ(View.Instruments.size(), 1u);
    EXPECT_EQ(View.Instruments[0].Hardware(), HardwareLine(2, 105, 3));
    EXPECT_EQ(View.Requests, (std::vector<std::pair<int, int>>{{0, 1}, {0, 2}, {1, 1}}));
    EXPECT_EQ(View.PagesSent, (std::vector<int>{0, 0, 1}));
    // The position is the reported page and the second number is the file's page count.
    EXPECT_EQ(View.Reports, (std::vector<std::pair<int, int>>{{0, 3}}));
    EXPECT_EQ(View.Noise, 2u);
}

// The report is both an end and an error: the run is finished with its final message, the thread
// is asked to stop, and the error still reaches the caller of ParseFrames.
TEST_F(UpdaterTest, DefectiveStopsTheRunAndEndsTheThread)
{
    StartRun();
    EXPECT_EQ(Deliver(Status(kFrameDefective)), kDefectiveError);
    EXPECT_EQ(View.Messages, std::vector<std::string>{kIncompleteMessage});
    EXPECT_FALSE(View.Running);
    EXPECT_EQ(Port->LastIO->StopRequests, 1);
    // The frame stays at the front, as after other errors, so the caller must clear the buffer
    // before it delivers more.
    EXPECT_EQ(Buffer.size(), kStatusFrameSize);
    EXPECT_EQ(View.Errors, std::vector<std::string>{kDefectiveError});
}

TEST_F(UpdaterTest, OtherTypesAreConsumedAndCloseOnlyThePrompt)
{
    StartRun();
    ASSERT_TRUE(View.PromptShown);
    // These are values that are neither a request, a progress report nor a defect. They carry page
    // word 1, so a mix-up with a progress report would move the bar.
    for (std::uint8_t type : {0, 3, 5, 255})
        EXPECT_EQ(Deliver(Status(type, 1)), "");
    EXPECT_TRUE(Buffer.empty());
    EXPECT_FALSE(View.PromptShown);
    EXPECT_EQ(View.Position, 0);
    EXPECT_TRUE(Port->LastIO->Sent.empty());
    EXPECT_TRUE(View.Running);
}

// Waiting input is let run and the prompt closed before a frame is looked at.
TEST_F(UpdaterTest, EveryFrameFirstProcessesMessagesAndClosesThePrompt)
{
    using TLog = std::vector<std::string>;
    struct TCase {
        const char* Name;
        TBytes Frame;
        TLog Caused;  // what follows the two first steps
    };
    // The lists are exact, so an added, missing or moved call fails the row. The last page closes
    // the prompt a second time as part of finishing. A defective instrument shows idle twice, once
    // more than a normal finish.
    const TCase cases[] = {
        {"progress report", Status(kFrameProgress, 1), {"progress 1/3"}},
        {"progress for the last page", Status(kFrameProgress, 2),
         {"progress 2/3", "close prompt", "message", "idle"}},
        {"page request", Request(1), {"indicator"}},
        {"device defective", Status(kFrameDefective), {"close prompt", "message", "idle", "idle"}},
        {"unknown type", Status(3, 1), {}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Reset();
        StartRun();
        // Drops what StartRun caused, so the list begins with the frame.
        View.Log.clear();
        Deliver(c.Frame);
        TLog expected = {"process messages", "close prompt"};
        expected.insert(expected.end(), c.Caused.begin(), c.Caused.end());
        EXPECT_EQ(View.Log, expected);
    }
}

// ---- Start, Stop and the link ----

TEST_F(UpdaterTest, StartClosesThePromptBeforeItsQuestion)
{
    // An open without a run still puts the prompt up; Start must take it down so that it does not
    // stand beside the question.
    Port->Open();
    ASSERT_TRUE(View.PromptShown);
    View.Log.clear();
    View.Answers = {false};
    Updater->ActionProgramExecute();  // no file named: the chooser, cancelled
    // The chooser comes before the prompt is closed, and the question last.
    EXPECT_EQ(View.Log, (std::vector<std::string>{"choose", "close prompt", "ask"}));
    EXPECT_FALSE(View.PromptShown);
}

TEST_F(UpdaterTest, StartAnsweredNoOrWithoutPortClearsTheName)
{
    const std::string path = WriteFile();
    Updater->SetFileNameEdit(path);
    Updater->SetDialogFileName(path);
    // Written directly, past SetPortName, so a leftover name is in place without being recorded.
    // The check below then proves that Start cleared it.
    Port->Name = "ttyS0";

    View.Answers = {false};
    Updater->ActionProgramExecute();
    EXPECT_EQ(Port->Name, "");
    EXPECT_FALSE(View.Running);
    EXPECT_EQ(View.Questions, std::vector<std::string>{kStartQuestion});

    Port->Name = "ttyS0";
    View.Port.reset();
    View.Answers = {true};
    Updater->ActionProgramExecute();
    EXPECT_EQ(Port->Name, "");
    EXPECT_FALSE(View.Running);
    // The run never began, so there is no word of an incomplete loading.
    EXPECT_TRUE(View.Messages.empty());
}

TEST_F(UpdaterTest, StartForcesAFreshOpenOfTheSamePort)
{
    const std::string path = WriteFile();
    Updater->SetFileNameEdit(path);
    Updater->SetDialogFileName(path);
    // The connector ignores a name it already holds. Start must therefore set an empty name first,
    // or the port would not be opened anew.
    Port->Name = "ttyS0";
    Port->Names.clear();
    View.Answers = {true};
    Updater->ActionProgramExecute();
    EXPECT_EQ(Port->Names, (std::vector<std::string>{"", "ttyS0"}));
    EXPECT_TRUE(View.Running);
    EXPECT_EQ(Updater->ProgressMax(), 3);  // the file was read again
}

// Here the read never took place, so no file counts as rejected and the run goes on with none
// loaded. A file that was read and refused blocks the start instead.
TEST_F(UpdaterTest, StartWithAMissingFileRunsTheChooserAndGoesOn)
{
    Updater->SetFileNameEdit((FDir / "gone.upk").string());
    View.Answers = {true};
    Updater->ActionProgramExecute();  // the chooser is cancelled
    EXPECT_NE(std::find(View.Log.begin(), View.Log.end(), "choose"), View.Log.end());
    EXPECT_TRUE(View.Running);
    EXPECT_EQ(Updater->PageSize(), 0u);
}

TEST_F(UpdaterTest, FailedOpenTurnsThePortRedOnlyWhileANameIsWanted)
{
    // No name is set yet, so a failure says nothing about a port the operator wants and the colour
    // stays normal.
    Port->Fail();
    EXPECT_FALSE(View.PortRed);
    Port->SetPortName("ttyS9");
    Port->Fail();
    EXPECT_TRUE(View.PortRed);
    Port->SetPortName("");
    EXPECT_TRUE(View.PortRed);  // clearing the name leaves the colour
    Port->SetPortName("ttyS9");
    Port->Open();
    // Only a successful open takes the red away.
    EXPECT_FALSE(View.PortRed);
}

TEST_F(UpdaterTest, PortOpenedWiresAFreshThreadBeforeItRuns)
{
    // Nothing has opened yet, so there is nothing to close; OnClose is wired by the first open.
    EXPECT_FALSE(Port->OnClose);
    Port->Open();
    TFakeIO* first = Port->LastIO;
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(Port->OnClose);
    EXPECT_TRUE(first->OnReceive);
    EXPECT_FALSE(first->IsSuspended);
    EXPECT_TRUE(View.PromptShown);

    // From here only the second open is logged. It must replace the thread, so that two never
    // exist at once.
    Log.clear();
    Port->Open();
    // The old thread goes before the new one is made; the new one runs only once wired.
    EXPECT_EQ(Log, (std::vector<std::string>{"io destroyed", "io created", "io resume"}));
    EXPECT_EQ(Port->IOCreated, 2);
}

TEST_F(UpdaterTest, PortClosedRewiresAndWaitsForTheThread)
{
    Port->Open();
    // Emptied by hand, so that finding them set again proves the close step wires them.
    Port->OnOpen = nullptr;
    Port->OnError = nullptr;
    Port->Close();
    EXPECT_TRUE(Port->OnOpen);
    EXPECT_TRUE(Port->OnError);
    // The wait has a time limit, so a thread that hangs cannot block the close step for good.
    EXPECT_EQ(Port->LastIO->Waits, std::vector<int>{TUpdater::kPortClosedWaitMs});
    EXPECT_NE(Updater->IOThread(), nullptr);  // the thread object stays
}

TEST_F(UpdaterTest, TakeDownOrder)
{
    Port->Open();
    Port->SetPortName("ttyS0");
    Log.clear();
    Updater->LinkTakeDown();
    // The I/O thread is told to end, waited for and destroyed before the port name is cleared and
    // the connector stopped. Log belongs to the fixture, so it can be read although both fakes are
    // gone.
    EXPECT_EQ(Log, (std::vector<std::string>{"io terminate", "io wait 5000", "io destroyed", "port name ''",
                                             "connector stop", "connector wait"}));
    EXPECT_EQ(Updater->Connector(), nullptr);
}

// The connector's open step can be queued when the window closes (a port being
// retried); the take-down wait runs it while that wait is still on the stack.
TEST_F(UpdaterTest, OpenStepRunByTheTakeDownWaitStartsNoLink)
{
    Port->SetPortName("ttyS0");
    Port->Open();
    // Plays a queued open step that runs in the middle of the take-down. The connector still
    // exists then, as it is stopped only after the wait.
    Port->LastIO->OnWait = [this] { Port->Open(); };
    View.Log.clear();
    Log.clear();
    Updater->LinkTakeDown();
    // No "io created": the open step started no link. The connector is gone by now.
    EXPECT_EQ(std::count(View.Log.begin(), View.Log.end(), "prompt"), 0);
    // The same list as for a plain take-down: the nested open must leave no trace, or a new thread
    // would outlive the link.
    EXPECT_EQ(Log, (std::vector<std::string>{"io terminate", "io wait 5000", "io destroyed", "port name ''",
                                             "connector stop", "connector wait"}));
    EXPECT_EQ(Updater->IOThread(), nullptr);
}

// Both callbacks must be wired before the connector runs, since it could report an open or an
// error at once.
TEST_F(UpdaterTest, SetUpResumesTheConnectorWithOpenAndErrorWired)
{
    EXPECT_FALSE(Port->IsSuspended);
    EXPECT_TRUE(Port->OnOpen);
    EXPECT_TRUE(Port->OnError);
    EXPECT_FALSE(Port->OnClose);
}

// ---- The file ----

TEST_F(UpdaterTest, AFailedReadShowsTheRejectedFileAndLeavesNothingLoaded)
{
    const std::string path = WriteFile("first.upk");
    Load(path);
    EXPECT_EQ(View.FileName, path);
    // Each revision in the file's list gives one line behind major and minor: {3, 7} becomes
    // 2.105.3 and 2.105.7. The software word 0x1203 is shown digit by digit as 1.2.0.3.
    EXPECT_EQ(View.Hardware, (std::vector<std::string>{"2.105.3", "2.105.7"}));
    EXPECT_EQ(View.Software, std::vector<std::string>{"1.2.0.3"});
    EXPECT_EQ(Updater->Caption(), "Software Update - 'first.upk'");
    EXPECT_EQ(View.Max, 3);
    EXPECT_FALSE(Updater->FileRejected());

    const std::string bad = (FDir / "bad.upk").string();
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // it is read.
    std::ofstream(bad) << "not an update file";
    Updater->SetDialogFileName(bad);
    Updater->ReadUpdateFile();
    EXPECT_EQ(Updater->Caption(), "Software Update - 'bad.upk'");
    // The field, the lists and the bar agree with the caption: the first file is gone.
    EXPECT_EQ(View.FileName, bad);
    EXPECT_EQ(Updater->FileNameEdit(), bad);
    EXPECT_TRUE(View.Hardware.empty());
    EXPECT_TRUE(View.Software.empty());
    EXPECT_EQ(Updater->Pages().Count(), 0u);
    EXPECT_EQ(Updater->PageSize(), 0u);
    EXPECT_EQ(View.Max, 0);
    EXPECT_TRUE(Updater->FileRejected());
    ASSERT_EQ(View.ReadFailures.size(), 1u);
    EXPECT_EQ(View.ReadFailures[0].first, bad);
    // rfind with position 0 looks only at the start, so this checks the prefix and leaves the rest
    // of the reason open.
    EXPECT_EQ(View.ReadFailures[0].second.rfind("Bad file format. ", 0), 0u) << View.ReadFailures[0].second;

    Load(path);  // a good file makes it flashable again
    EXPECT_FALSE(Updater->FileRejected());
    EXPECT_EQ(View.FileName, path);
}

TEST_F(UpdaterTest, StartAfterARejectedFileSaysWhyAndAsksNothing)
{
    const std::string bad = (FDir / "bad.upk").string();
    std::ofstream(bad) << "not an update file";
    struct TCase {
        const char* Name;
        bool FileStillThere;  // Start reads it again; otherwise the chooser runs and is cancelled
    };
    for (const TCase c : {TCase{"read again", true}, TCase{"chooser cancelled", false}}) {
        SCOPED_TRACE(c.Name);
        Reset();
        std::ofstream(bad) << "not an update file";
        // A good file comes first, so the test also shows that its pages are not used once another
        // file was rejected.
        Load(WriteFile("good.upk"));
        Updater->SetDialogFileName(bad);
        Updater->ReadUpdateFile();
        if (!c.FileStillThere)
            fs::remove(bad);
        // Drops the failure shown by the read above, so that what Start says is counted alone.
        View.ReadFailures.clear();
        // A Yes is ready, so a wrongly asked question would start the run and be caught.
        View.Answers = {true};
        Updater->ActionProgramExecute();
        EXPECT_TRUE(View.Asked.empty());
        EXPECT_FALSE(View.Running);
        ASSERT_EQ(View.ReadFailures.size(), 1u);  // said once, by the read or by Start itself
        EXPECT_EQ(View.ReadFailures[0].first, bad);
        EXPECT_EQ(Port->Name, "");
    }

    // A good file chosen afterwards is flashed.
    const std::string good = WriteFile("good.upk");
    // The rejection lasts only until a good file is read; choosing one makes Start possible again.
    View.Choice = good;
    Updater->ActionOpenExecute();
    View.Answers = {true};
    Updater->ActionProgramExecute();
    EXPECT_TRUE(View.Running);
    EXPECT_EQ(Updater->Pages().Count(), 3u);
}

// A file of no pages reads as an update file, but a run of it would write
// nothing: it is refused like an unreadable one, before any port is named.
TEST_F(UpdaterTest, AFileOfNoPagesIsRefusedAndStartTouchesNoPort)
{
    // Loaded first, so that the empty lists below prove the old file was cleared away.
    Load(WriteFile("good.upk"));
    const std::string empty = WriteFile("empty.upk", 0);
    ASSERT_EQ(ReadUpdateFile(empty).PageCount, 0);  // still a readable file

    View.Choice = empty;
    Updater->ActionOpenExecute();
    EXPECT_TRUE(Updater->FileRejected());
    ASSERT_EQ(View.ReadFailures.size(), 1u);
    EXPECT_EQ(View.ReadFailures[0].first, empty);
    // The literal pins the wording, and the next check that the core uses the shared function for
    // it, so the two cannot drift apart.
    EXPECT_EQ(View.ReadFailures[0].second, empty + ": the update file holds no pages; there is nothing to write.");
    EXPECT_EQ(View.ReadFailures[0].second, NoPagesReason(empty));
    EXPECT_EQ(View.FileName, empty);
    EXPECT_TRUE(View.Hardware.empty());
    EXPECT_TRUE(View.Software.empty());
    EXPECT_EQ(Updater->PageSize(), 0u);

    // Start must refuse by itself, with the same path and reason as the choice did, and without
    // using up this Yes.
    View.Answers = {true};
    Updater->ActionProgramExecute();
    EXPECT_TRUE(View.Asked.empty());
    EXPECT_FALSE(View.Running);
    ASSERT_EQ(View.ReadFailures.size(), 2u);
    EXPECT_EQ(View.ReadFailures[1], View.ReadFailures[0]);
    EXPECT_EQ(Port->Name, "");
    EXPECT_EQ(Port->IOCreated, 0);
}

TEST_F(UpdaterTest, ReadingRunsTheBarOverThePagesAndBackToZero)
{
    using TSteps = std::vector<std::pair<int, int>>;
    struct TCase {
        const char* Name;
        std::size_t Pages;
        TSteps Shown;
    };
    // The first step sets the new range, then one step follows for each page from 0 to count - 1,
    // and the last puts the bar back to 0. For three pages that makes five steps, for one page
    // three, all at 0.
    const TCase cases[] = {
        {"three pages", 3, {{0, 3}, {0, 3}, {1, 3}, {2, 3}, {0, 3}}},
        {"one page", 1, {{0, 1}, {0, 1}, {0, 1}}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Reset();
        Updater->SetDialogFileName(WriteFile("image.upk", c.Pages));
        Updater->ReadUpdateFile();
        EXPECT_EQ(View.Progress, c.Shown);
        EXPECT_EQ(Updater->ProgressPosition(), 0);
        EXPECT_EQ(Updater->ProgressMax(), static_cast<int>(c.Pages));
    }

    // A failed read empties the bar: nothing is loaded.
    Load(WriteFile("image.upk", 3));
    View.Progress.clear();
    const std::string bad = (FDir / "bad.upk").string();
    std::ofstream(bad) << "not an update file";
    Updater->SetDialogFileName(bad);
    Updater->ReadUpdateFile();
    // A single step: the range becomes 0 without passing through the old file's pages.
    EXPECT_EQ(View.Progress, (TSteps{{0, 0}}));
    EXPECT_EQ(Updater->ProgressMax(), 0);
}

TEST_F(UpdaterTest, StartsRereadPutsTheBarBackAfterSomeProgress)
{
    StartRun();
    Deliver(Status(kFrameProgress, 1));
    Updater->ExecuteActionStop();
    ASSERT_EQ(View.Position, 1);  // a stopped run leaves the bar where it was

    // Written over the file of the first run under the same name, so the new count of 5 can come
    // only from reading it again.
    WriteFile("image.upk", 5);  // the same file, grown since
    View.Progress.clear();
    // The file is read before the question, so the bar is put back even though the operator says
    // No.
    View.Answers = {false};
    Updater->ActionProgramExecute();
    ASSERT_FALSE(View.Progress.empty());
    EXPECT_EQ(View.Progress.back(), std::make_pair(0, 5));
    EXPECT_EQ(Updater->ProgressPosition(), 0);
    EXPECT_EQ(Updater->ProgressMax(), 5);
}

TEST_F(UpdaterTest, TitleIsTheCaptionAtOnceAndStartsTheFileCaption)
{
    // Set after the link is up and before a file is loaded: the title must show at once and not
    // wait for the next caption.
    Updater->SetTitle("Field Updater");
    EXPECT_EQ(Updater->Caption(), "Field Updater");
    EXPECT_EQ(View.Log, std::vector<std::string>{"caption Field Updater"});

    Load(WriteFile("first.upk"));
    EXPECT_EQ(View.Caption, "Field Updater - 'first.upk'");
}

TEST_F(UpdaterTest, CancelledChooserChangesNothing)
{
    // A waiver is set beforehand because choosing a file would clear it; a cancelled choice must
    // not.
    Updater->SetHwCheckCancelled(true);
    Updater->ActionOpenExecute();
    EXPECT_TRUE(Updater->HwCheckCancelled());
    EXPECT_EQ(Updater->Caption(), "Software Update");
}

// A hung-up line is told to the front-end while a run goes on; the core itself ends nothing,
// and after the run it is no news.
TEST_F(UpdaterTest, HangUpDuringARunIsToldToTheView)
{
    StartRun();
    Deliver(Request(0));
    ASSERT_TRUE(Port->LastIO->OnHangUp);
    // Called directly, as the I/O thread's hang-up step would arrive. It is recorded as the end of
    // the run with its cause, while the view stays running and no final message is shown until
    // Stop.
    Port->LastIO->OnHangUp("/dev/pts/3: the line was hung up");
    EXPECT_EQ(View.HangUps, std::vector<std::string>{"/dev/pts/3: the line was hung up"});
    EXPECT_EQ(View.Failures, std::vector<TRunOutcome>{TRunOutcome::LineHungUp});
    EXPECT_TRUE(View.Running);
    EXPECT_TRUE(View.Messages.empty());

    Updater->ExecuteActionStop();
    // The thread object and its callback still exist after the stop, so a late hang-up can arrive;
    // it must not be told as a second one.
    Port->LastIO->OnHangUp("/dev/pts/3: the line was hung up");
    EXPECT_EQ(View.HangUps.size(), 1u);
}

}  // namespace

// The core's entry points are main-thread only; a worker that calls one is caught
// where contracts are checked (debug and sanitizer builds).
TEST(UpdaterContractDeathTest, AnEntryPointCalledFromAnotherThreadAborts)
{
#ifdef NDEBUG
    // With NDEBUG the contract is not checked, so the call would not abort and the death test
    // would fail.
    GTEST_SKIP() << "contracts are checked in debug and sanitizer builds";
#else
    // This style runs the test binary again for the child process instead of only forking, which
    // suits a statement that starts a thread. The child goes through this test from its beginning,
    // so the set-up must be repeatable.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TRecordingView view;
    std::vector<std::string> log;
    // Names this thread as the main one before the first entry point is called; the contract
    // compares callers with it.
    SetMainThread();
    TUpdater updater(view, [&log] { return std::make_unique<TFakePort>(log); });
    updater.LinkSetUp();
    // Shows that the same call is accepted here, so the abort below is due to the thread and not
    // to the state of the core.
    updater.ActionProgramStop();  // the main thread may
    // The abort happens in the child process only. Its error output must match the pattern, in
    // which the brackets are escaped because it is a regular expression.
    EXPECT_DEATH(std::thread([&updater] { updater.ActionProgramStop(); }).join(),
                 "ActionProgramStop: called against its contract \\(main thread only\\)");
#endif
}
