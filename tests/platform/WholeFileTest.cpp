/*
 * Tests appending to a file, asking for free space and refusing a write that lacks room, using
 * only what holds on any system. Appends are checked by reading the whole file back, and failures
 * by the object's name at the front of the EError message.
 */
#include "platform/WholeFile.h"

#include "platform/Error.h"
#include "support/Files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

// A line after one that a writer left unfinished starts on a line of its own.
TEST(AppendToFile, EveryTextStartsOnALineOfItsOwn)
{
    TTempDir dir;
    // In the last case the file ends in "par" without a line end, so the append puts one in before
    // "two"; a file that is empty or ends in a line end gets nothing extra.
    const struct {
        const char* Before;  // null: no file
        std::string After;
    } cases[] = {
        {nullptr, "two\n"},
        {"", "two\n"},
        {"one\n", "one\ntwo\n"},
        {"one\npar", "one\npar\ntwo\n"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.After);
        // The counter gives each case a new file, so the null case really starts without one.
        const std::string path = dir / ("record-" + std::to_string(n++) + ".jsonl");
        if (c.Before)
            WriteBytes(path, TBytes(c.Before, c.Before + std::strlen(c.Before)));
        AppendToFile(path, "two\n");
        EXPECT_EQ(ReadText(path), c.After);
    }
}

TEST(AppendToFile, NothingToAppendCreatesTheFileAndLeavesItsEnd)
{
    TTempDir dir;
    AppendToFile(dir / "new.jsonl", "");
    EXPECT_TRUE(fs::is_regular_file(dir.Path() / "new.jsonl"));
    EXPECT_EQ(ReadText(dir.Path() / "new.jsonl"), "");
    WriteBytes(dir.Path() / "part.jsonl", TBytes{'p', 'a', 'r'});
    // An empty text starts no line, so the unfinished "par" must not be given a line end either.
    AppendToFile(dir / "part.jsonl", "");
    EXPECT_EQ(ReadText(dir.Path() / "part.jsonl"), "par");
}

TEST(FreeSpaceAt, TellsTheFreeSpaceOfTheFileSystemOfAFileOrOfItsFolder)
{
    TTempDir dir;
    WriteBytes(dir.Path() / "there.txt", TBytes{'x'});
    // The second name is never created, so its answer has to come from the folder that would hold
    // it.
    for (const char* name : {"there.txt", "not-yet.txt"}) {
        SCOPED_TRACE(name);
        const std::uint64_t free = FreeSpaceAt(dir / name);
        const std::uint64_t expected = fs::space(dir.Path()).available;
        // Others write on the same disk meanwhile.
        const std::uint64_t slack = 256ull << 20;
        // The two readings are taken at different moments, so they may differ by up to 256 MiB.
        // The slack is added on both sides instead of subtracted, because these unsigned values
        // would wrap around on a nearly full disk.
        EXPECT_GT(free, 0u);
        EXPECT_LE(free, expected + slack);
        EXPECT_GE(free + slack, expected);
    }
    const std::string missing = dir / "no-folder/x.txt";
    try {
        FreeSpaceAt(missing);
        FAIL() << "a missing folder has free space";
    } catch (const EError& e) {
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        EXPECT_EQ(e.Message().rfind(missing + ": ", 0), 0u) << e.Message();
    }
}

TEST(RequireRoom, RefusesLessThanNeededWithTheSystemsTextForAFullDisk)
{
    // Exactly enough is enough: 4096 of 4096 passes, and 4095 below is the first refusal.
    EXPECT_NO_THROW(RequireRoom("record.jsonl", 4096, 4096));
    EXPECT_NO_THROW(RequireRoom("record.jsonl", 4096, 1ull << 40));
    for (const std::uint64_t available : {std::uint64_t{0}, std::uint64_t{4095}}) {
        try {
            RequireRoom("record.jsonl", 4096, available);
            ADD_FAILURE() << available << " bytes were room enough";
        } catch (const EError& e) {
            EXPECT_EQ(e.Message().rfind("record.jsonl: ", 0), 0u) << e.Message();
            EXPECT_GT(e.Message().size(), std::string("record.jsonl: ").size());
            EXPECT_EQ(e.Category(), TErrorCategory::System);
            EXPECT_NE(e.Code(), 0);
        }
    }
}

}  // namespace
