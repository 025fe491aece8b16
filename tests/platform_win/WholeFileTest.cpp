/*
 * Exercises the whole-file functions, TFileReader and TOutputFile on a real Windows file system,
 * with each file test in a temporary folder of its own. The write tests look at the contents and
 * also count the folder's entries, because a replacement that left a temporary file behind would
 * show as a second entry. Failures are expected as an EError whose message starts with the path as
 * the caller gave it. The last test goes through pipes and the NUL device, where the TFileKind
 * passed decides what may be opened.
 */
#include "platform/WholeFile.h"

#include "platform/Error.h"
#include "platform/WideText.h"
#include "support/Files.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <functional>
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
    // UTF-8 for a capital U with umlaut (C3 9C) and the euro sign (E2 82 AC). The literal is split
    // after \x9c because a hex escape takes every hex digit that follows, and the "be" of the name
    // would be read as part of it.
    const std::string path = dir.Path().string() + "\\\xc3\x9c" "bersicht-\xe2\x82\xac.ini";
    WriteWholeFile(path, Bytes("first"));
    EXPECT_EQ(ReadWholeFile(path), Bytes("first"));
    WriteWholeFile(path, Bytes("second, longer"));
    EXPECT_EQ(ReadWholeFile(path), Bytes("second, longer"));
    // The distance between the two iterators is the number of entries in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);
    EXPECT_EQ(ReadWholeFileIfExists(path, 100), Bytes("second, longer"));
}

// A name without a folder is relative to the current one, also when the file is replaced.
TEST(WholeFileWin, WriteReplacesAFileNamedWithoutAFolder)
{
    TTempDir dir;
    // Restores the current folder however the test ends. It is declared after `dir` and so
    // destroyed before it: Windows does not remove a folder that is a process's current one.
    struct TInFolder {
        fs::path Before = fs::current_path();
        ~TInFolder() { fs::current_path(Before); }
    } inFolder;
    fs::current_path(dir.Path());
    WriteWholeFile("plain.bin", Bytes("first"));
    // The second write is the one that replaces; the first only creates the file.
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
    // The missing folder was not created on the way either.
    EXPECT_TRUE(fs::is_empty(dir.Path()));
}

// The read-only attribute is the owner's wish: the file stays as it is, and the error names it.
TEST(WholeFileWin, ReadOnlyFileIsNotReplaced)
{
    TTempDir dir;
    const std::string path = dir / "settings.ini";
    WriteWholeFile(path, Bytes("first"));
    ASSERT_TRUE(SetFileAttributesW(Widen(path).c_str(), FILE_ATTRIBUTE_READONLY));
    try {
        WriteWholeFile(path, Bytes("second"));
        // ADD_FAILURE records the failure and goes on, whereas FAIL would return at once and skip
        // the checks and the attribute reset below.
        ADD_FAILURE() << "replaced a read-only file";
    } catch (const EError& e) {
        EXPECT_EQ(e.Message().rfind(path + ": ", 0), 0u) << e.Message();
    }
    EXPECT_EQ(ReadWholeFile(path), Bytes("first"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);
    // Windows refuses to delete a read-only file, so the attribute has to go before the folder can
    // be cleaned up.
    SetFileAttributesW(Widen(path).c_str(), FILE_ATTRIBUTE_NORMAL);
}

// A file shared through a link: the link stays and the file it leads to is rewritten.
TEST(WholeFileWin, LinkStaysAndItsTargetIsRewritten)
{
    TTempDir dir;
    fs::create_directory(dir.Path() / "shared");
    const std::string target = dir / "shared\\common.ini";
    const std::string link = dir / "settings.ini";
    WriteWholeFile(target, Bytes("first"));
    // Without developer mode or the privilege Windows refuses; wine says yes and makes none.
    if (!CreateSymbolicLinkW(Widen(link).c_str(), Widen(target).c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) ||
        GetFileAttributesW(Widen(link).c_str()) == INVALID_FILE_ATTRIBUTES)
        GTEST_SKIP() << "this system made no symbolic link";
    WriteWholeFile(link, Bytes("second, longer"));
    // GetFileAttributesW describes the link itself, not its target. Had the write put a new file
    // in the link's place, the reparse-point bit would be gone.
    EXPECT_TRUE(GetFileAttributesW(Widen(link).c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_EQ(ReadWholeFile(target), Bytes("second, longer"));
    // Only common.ini is in the target's folder, so no temporary file stayed there.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path() / "shared"), fs::directory_iterator()), 1);
}

TEST(WholeFileWin, AppendsGoToTheEnd)
{
    TTempDir dir;
    const std::string path = dir / "record.jsonl";
    // The first call finds no file and creates it. The line ends are the caller's, as each text
    // brings its own "\n".
    AppendToFile(path, "one\n");
    AppendToFile(path, "two\n");
    EXPECT_EQ(ReadWholeFile(path), Bytes("one\ntwo\n"));
}

TEST(WholeFileWin, ReadIfExistsRefusesWhatIsNoRegularFileOrTooLarge)
{
    TTempDir dir;
    // A missing file or folder gives an empty optional; the cases further down throw instead.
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
    // The limit is inclusive: 101 bytes pass with a limit of 101 and fail with 100.
    EXPECT_EQ(ReadWholeFileIfExists(big, 101)->size(), 101u);
}

TEST(WholeFileWin, ReaderReadsInParts)
{
    TTempDir dir;
    const std::string path = dir / "image.bin";
    WriteWholeFile(path, Bytes("0123456789"));
    TFileReader reader(path);
    TBytes out;
    // ReadInto adds to the end of `out` and returns how many bytes it added: 4, then the 6 that
    // remain although 100 are allowed, then 0 at the end of the file.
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

// A pipe could block or never end; only a trace, written as a stream, takes a device.
TEST(WholeFileWin, PipesAndDevicesAreNoRegularFiles)
{
    const std::string pipe = "\\\\.\\pipe\\upk-whole-file-" + std::to_string(GetCurrentProcessId());
    // Builds an opener for the given kind. The inner lambda copies `kind` because it is called
    // after the outer one has returned.
    const auto output = [](TFileKind kind) {
        return [kind](const std::string& p) {
            TOutputFile out;
            out.Open(p, kind);
        };
    };
    const struct {
        const char* Name;
        std::string Path;
        std::function<void(const std::string&)> Open;
        bool Taken;
    } cases[] = {
        {"read a pipe", pipe, [](const std::string& p) { TFileReader reader(p, TFileKind::Regular); }, false},
        {"append to a pipe", pipe, [](const std::string& p) { AppendToFile(p, "line\n"); }, false},
        {"write a pipe as a stream", pipe, output(TFileKind::RegularOrDevice), false},
        {"read a device", "NUL", [](const std::string& p) { ReadWholeFile(p); }, false},
        {"append to a device", "NUL", [](const std::string& p) { AppendToFile(p, ""); }, false},
        {"write a device as a file", "NUL", output(TFileKind::Regular), false},
        {"write a device as a stream", "NUL", output(TFileKind::RegularOrDevice), true},
    };
    for (const auto& c : cases) {
        // The server end exists so that a pipe is refused for what it is; without it the open
        // would fail because nothing has that name. The checks after its creation are EXPECTs,
        // which do not return, so CloseHandle is reached in each case.
        SCOPED_TRACE(c.Name);
        // An instance of its own for each case: a connected one takes no second client.
        const HANDLE server = CreateNamedPipeW(Widen(pipe).c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE,
                                               PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
        ASSERT_NE(server, INVALID_HANDLE_VALUE);
        try {
            c.Open(c.Path);
            // Reached only if the open succeeded, as a refusal jumps to the handler; either way
            // the outcome is compared with Taken.
            EXPECT_TRUE(c.Taken);
        } catch (const EError& e) {
            EXPECT_FALSE(c.Taken) << e.Message();
            EXPECT_EQ(e.Message(), c.Path + ": not a regular file");
        }
        CloseHandle(server);
    }
}

}  // namespace
