#include "platform/WholeFile.h"

#include "platform/Error.h"
#include "support/Files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

TBytes Bytes(const std::string& text)
{
    return TBytes(text.begin(), text.end());
}

// A UTF-8 name reaches the system's wide calls intact.
TEST(WholeFileWin, WriteReplacesAndCreatesUnderAUnicodeNameAndLeavesNoTemporary)
{
    TTempDir dir;
    const std::string path = dir.Path().string() + "\\\xc3\x9c" "bersicht-\xe2\x82\xac.ini";
    WriteWholeFile(path, Bytes("first"));
    EXPECT_EQ(ReadWholeFile(path), Bytes("first"));
    WriteWholeFile(path, Bytes("second, longer"));
    EXPECT_EQ(ReadWholeFile(path), Bytes("second, longer"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);
    EXPECT_EQ(ReadWholeFileIfExists(path, 100), Bytes("second, longer"));
}

// A name without a folder is relative to the current one, also when the file is replaced.
TEST(WholeFileWin, WriteReplacesAFileNamedWithoutAFolder)
{
    TTempDir dir;
    struct TInFolder {
        fs::path Before = fs::current_path();
        ~TInFolder() { fs::current_path(Before); }
    } inFolder;
    fs::current_path(dir.Path());
    WriteWholeFile("plain.bin", Bytes("first"));
    EXPECT_NO_THROW(WriteWholeFile("plain.bin", Bytes("second")));
    EXPECT_EQ(ReadWholeFile((dir.Path() / "plain.bin").string()), Bytes("second"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);
}

TEST(WholeFileWin, FailedWriteNamesThePathAndLeavesNothing)
{
    TTempDir dir;
    const std::string path = dir / "no-folder\\x.ini";
    try {
        WriteWholeFile(path, Bytes("x"));
        FAIL() << "wrote into a missing folder";
    } catch (const EError& e) {
        EXPECT_EQ(e.Message().rfind(path + ": ", 0), 0u) << e.Message();
    }
    EXPECT_TRUE(fs::is_empty(dir.Path()));
}

TEST(WholeFileWin, AppendsGoToTheEnd)
{
    TTempDir dir;
    const std::string path = dir / "record.jsonl";
    AppendToFile(path, "one\n");
    AppendToFile(path, "two\n");
    EXPECT_EQ(ReadWholeFile(path), Bytes("one\ntwo\n"));
}

TEST(WholeFileWin, ReadIfExistsRefusesWhatIsNoRegularFileOrTooLarge)
{
    TTempDir dir;
    EXPECT_EQ(ReadWholeFileIfExists(dir / "missing.ini", 100), std::nullopt);
    EXPECT_EQ(ReadWholeFileIfExists(dir / "missing\\x.ini", 100), std::nullopt);
    const std::string big = dir / "big.ini";
    WriteWholeFile(big, TBytes(101, 'x'));
    const struct {
        std::string Path;
        std::string Message;
    } cases[] = {
        {dir.Path().string(), dir.Path().string() + ": not a regular file"},
        {"NUL", "NUL: not a regular file"},
        {big, big + ": larger than 100 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Path);
        try {
            ReadWholeFileIfExists(c.Path, 100);
            ADD_FAILURE() << "read";
        } catch (const EError& e) {
            EXPECT_EQ(e.Message(), c.Message);
        }
    }
    EXPECT_EQ(ReadWholeFileIfExists(big, 101)->size(), 101u);
}

TEST(WholeFileWin, ReaderReadsInParts)
{
    TTempDir dir;
    const std::string path = dir / "image.bin";
    WriteWholeFile(path, Bytes("0123456789"));
    TFileReader reader(path);
    TBytes out;
    EXPECT_EQ(reader.ReadInto(out, 4), 4u);
    EXPECT_EQ(reader.ReadInto(out, 100), 6u);
    EXPECT_EQ(reader.ReadInto(out, 100), 0u);
    EXPECT_EQ(out, Bytes("0123456789"));
    try {
        TFileReader missing(dir / "missing.bin");
        FAIL() << "opened a missing file";
    } catch (const EError& e) {
        EXPECT_EQ(e.Message().rfind(dir / "missing.bin" + ": ", 0), 0u) << e.Message();
    }
}

}  // namespace
