// The spool: a deliverer's cut keeps what was appended after it read, a line still being written is
// not taken, one deliverer at a time, and appenders and a deliverer at work together lose nothing.
#include "RecordsFixture.h"

#include "platform/Error.h"
#include "platform/Event.h"
#include "records/RecordSpool.h"
#include "support/Files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

std::string Line(const TRecord& record)
{
    return JsonLine(RecordToJson(record));
}

std::vector<std::string> Texts(const std::vector<TSpoolLine>& lines)
{
    std::vector<std::string> texts;
    for (const TSpoolLine& line : lines)
        texts.push_back(line.Text);
    return texts;
}

class RecordSpoolTest : public ::testing::Test {
protected:
    std::string Path() const { return FDir / "spool-0123456789abcdef.jsonl"; }
    TTempDir FDir;
    TEvent FStop;
};

// A cut takes out what was read and keeps the lines another process appended after the reading.
TEST_F(RecordSpoolTest, ACutKeepsWhatWasAppendedAfterTheReading)
{
    const TRecordSpool deliverer(Path()), appender(Path());
    const TRecord a = FullRecord(1), b = FullRecord(2), c = FullRecord(3);
    appender.Append(a);
    appender.Append(b);
    const std::vector<TSpoolLine> first = deliverer.Lines(0, 1, FStop);
    ASSERT_EQ(Texts(first), std::vector<std::string>{Line(a)});
    EXPECT_EQ(first[0].End, Line(a).size() + 1);
    const std::vector<TSpoolLine> rest = deliverer.Lines(first[0].End, 10, FStop);
    EXPECT_EQ(Texts(rest), std::vector<std::string>{Line(b)});

    appender.Append(c);
    deliverer.Cut(rest.back().End, FStop);
    EXPECT_EQ(ReadText(Path()), Line(c) + "\n");
    EXPECT_FALSE(deliverer.Empty());
    deliverer.Cut(Line(c).size() + 1, FStop);
    EXPECT_EQ(ReadText(Path()), "");
    EXPECT_TRUE(deliverer.Empty());
    // The next append starts the file again.
    appender.Append(a);
    EXPECT_EQ(Texts(deliverer.Lines(0, 10, FStop)), std::vector<std::string>{Line(a)});
}

// A line without its end (a writer that is still at it, or died) is not taken; a line end of
// another system's is.
TEST_F(RecordSpoolTest, ALineWithoutItsEndIsNotTaken)
{
    std::ofstream(Path(), std::ios::binary) << "first\r\n\nthird\n{\"start\": \"cut";
    const TRecordSpool spool(Path());
    const std::vector<TSpoolLine> lines = spool.Lines(0, 10, FStop);
    EXPECT_EQ(Texts(lines), (std::vector<std::string>{"first", "", "third"}));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2].End, 14u);
    EXPECT_TRUE(TRecordSpool(FDir / "spool-none.jsonl").Lines(0, 10, FStop).empty());
}

// One deliverer at a time, whichever object or process asks; the right is given up with the object.
TEST_F(RecordSpoolTest, OneDelivererAtATime)
{
    const TRecordSpool one(Path()), other(Path());
    {
        const auto held = one.TryDelivery();
        ASSERT_TRUE(held.has_value());
        EXPECT_FALSE(other.TryDelivery().has_value());
        EXPECT_FALSE(one.TryDelivery().has_value());
    }
    EXPECT_TRUE(other.TryDelivery().has_value());
}

// A deliverer waiting for the appenders' lock gives up when it is told to stop.
TEST_F(RecordSpoolTest, WaitingForTheAppendersLockEndsWhenStopped)
{
    const TRecordSpool spool(Path());
    spool.Append(FullRecord(1));
    const int holder = ::open(Path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    FStop.Set();
    try {
        spool.Lines(0, 10, FStop);
        ADD_FAILURE() << "read under another's lock";
    } catch (const EError& e) {
        EXPECT_EQ(e.Message(), Path() + ": stopped");
    }
    ::close(holder);
}

// Appenders in threads of their own, each with its own object as a process has, and a deliverer that
// reads and cuts meanwhile: every record is taken once.
TEST_F(RecordSpoolTest, AppendersAndADelivererAtWorkTogetherLoseNothing)
{
    constexpr int kAppenders = 6, kRecords = 150;
    std::atomic<int> running = kAppenders;
    TEvent appended;
    std::vector<std::thread> appenders;
    std::map<std::string, int> taken;
    for (int a = 0; a < kAppenders; ++a)
        appenders.emplace_back([&, a] {
            const TRecordSpool spool(Path());
            for (int r = 0; r < kRecords; ++r) {
                spool.Append(FullRecord(a * kRecords + r));
                appended.Set();
            }
            --running;
            appended.Set();
        });
    const TRecordSpool deliverer(Path());
    // Small rounds, each cut at once, so that many cuts fall among the appends.
    for (;;) {
        appended.Reset();
        const bool last = running == 0;
        for (std::vector<TSpoolLine> lines; !(lines = deliverer.Lines(0, 7, FStop)).empty();) {
            for (const TSpoolLine& line : lines)
                ++taken[RecordFromJson(TJson::parse(line.Text), line.Text).RunId];
            deliverer.Cut(lines.back().End, FStop);
        }
        if (last)
            break;
        ASSERT_TRUE(appended.Wait(60000));
    }
    for (std::thread& appender : appenders)
        appender.join();
    EXPECT_EQ(taken.size(), static_cast<std::size_t>(kAppenders * kRecords));
    for (const auto& [id, times] : taken)
        EXPECT_EQ(times, 1) << id;
    EXPECT_TRUE(deliverer.Empty());
}

// The spools' folder: $XDG_STATE_HOME when absolute, else under the home folder; made for this user
// alone.
TEST_F(RecordSpoolTest, TheFolderIsTheUsersStateFolderMadeForThemAlone)
{
    const char* const state = std::getenv("XDG_STATE_HOME");
    const std::string saved = state ? state : "";
    const char* const home = std::getenv("HOME");
    const std::string savedHome = home ? home : "";
    ::setenv("HOME", (FDir / "home").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (FDir / "state").c_str(), 1);
    EXPECT_EQ(SpoolFolder(), FDir / "state/upk");
    ::setenv("XDG_STATE_HOME", "relative/state", 1);
    EXPECT_EQ(SpoolFolder(), FDir / "home/.local/state/upk");
    ::unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(SpoolFolder(), FDir / "home/.local/state/upk");
    MakeSpoolFolder(SpoolFolder());
    for (const char* made : {"home", "home/.local", "home/.local/state", "home/.local/state/upk"}) {
        struct stat info {};
        ASSERT_EQ(::stat((FDir / made).c_str(), &info), 0) << made;
        EXPECT_EQ(info.st_mode & 07777, 0700u) << made;
    }
    MakeSpoolFolder(SpoolFolder());  // there already
    std::ofstream(FDir / "file") << "not a folder";
    EXPECT_THROW(MakeSpoolFolder(FDir / "file/upk"), EError);
    ::setenv("HOME", savedHome.c_str(), 1);
    if (state)
        ::setenv("XDG_STATE_HOME", saved.c_str(), 1);
}

}  // namespace
