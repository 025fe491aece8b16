/*
 * Exercises the file operations against FIFOs, devices, a process-wide size limit and a lock held
 * through a second descriptor. Each failing call must raise an EError with the path in front, and
 * the tests then read the file back to see that a failed append left it unchanged. TFileSizeLimit
 * stands in for a full disk, and its scope is kept small because it binds every file the process
 * writes.
 */
#include "platform/WholeFile.h"

#include "platform/Error.h"
#include "support/Fifo.h"
#include "support/Files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

// The file operations as POSIX systems behave: FIFOs and devices, a file size limit, locks.

namespace {

// While it lives, no file this process writes grows past `bytes`: a write across the
// limit ends short and the next fails with EFBIG, as on a disk that is full.
class TFileSizeLimit {
public:
    explicit TFileSizeLimit(rlim_t bytes)
    {
        EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &FBefore), 0);
        // The default action of SIGXFSZ ends the process; ignored, the signal lets the write
        // return EFBIG instead.
        FSignal = std::signal(SIGXFSZ, SIG_IGN);
        // Starting from the old limits keeps the hard limit, so the destructor can raise the soft
        // one again without privileges.
        rlimit limit = FBefore;
        limit.rlim_cur = bytes;
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    // The limit is lifted before the signal's old handling returns; the other way round, a write
    // in between could kill the process.
    ~TFileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &FBefore);
        std::signal(SIGXFSZ, FSignal);
    }
    // A copy would put the limit and the signal back a second time, possibly while the original
    // still needs them changed.
    TFileSizeLimit(const TFileSizeLimit&) = delete;
    TFileSizeLimit& operator=(const TFileSizeLimit&) = delete;

private:
    rlimit FBefore{};
    void (*FSignal)(int) = SIG_DFL;
};

TEST(WholeFilePosix, NoOpenWaitsOnAFifoAndOnlyATraceTakesADevice)
{
    TTempDir dir;
    // A blocking open of a FIFO waits for its other end, so an operation that opened it that way
    // would hang here instead of failing.
    TLonelyFifo fifo(dir / "fifo");
    using TOpen = std::function<void(const std::string&)>;
    const TOpen read = [](const std::string& p) { TFileReader reader(p, TFileKind::Regular); };
    const TOpen readWhole = [](const std::string& p) { ReadWholeFile(p); };
    const TOpen append = [](const std::string& p) { AppendToFile(p, "line\n"); };
    // Even with nothing to append, the kind of the file has to be checked.
    const TOpen checkAppend = [](const std::string& p) { AppendToFile(p, ""); };
    const auto output = [](TFileKind kind) {
        // The kind is captured by value because the returned function outlives the call that made
        // it.
        return [kind](const std::string& p) {
            TOutputFile out;
            out.Open(p, kind);
        };
    };
    const struct {
        const char* Name;
        std::string Path;
        TOpen Open;
        bool Taken;
    } cases[] = {
        {"read a FIFO", fifo.Path(), read, false},
        {"read a FIFO whole", fifo.Path(), readWhole, false},
        {"append to a FIFO", fifo.Path(), append, false},
        {"check a FIFO for appends", fifo.Path(), checkAppend, false},
        {"write a FIFO as a stream", fifo.Path(), output(TFileKind::RegularOrDevice), false},
        {"read a device", "/dev/zero", read, false},
        {"append to a device", "/dev/null", append, false},
        {"write a device as a file", "/dev/null", output(TFileKind::Regular), false},
        {"write a device as a stream", "/dev/null", output(TFileKind::RegularOrDevice), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        try {
            c.Open(c.Path);
            // Reached only if the open raised nothing, so a refused case fails here and an
            // accepted one fails in the handler.
            EXPECT_TRUE(c.Taken);
        } catch (const EError& e) {
            EXPECT_FALSE(c.Taken) << e.Message();
            EXPECT_EQ(e.Message(), c.Path + ": not a regular file");
        }
    }
}

TEST(AppendToFile, AWriteThatEndsShortLeavesNoPartOfItsLine)
{
    TTempDir dir;
    const std::string path = dir / "record.jsonl";
    AppendToFile(path, "one\n");
    {
        // "one\n" fills 4 bytes and leaves 50 for a line of 101, so the write stops midway at byte
        // 54 and the rest fails with EFBIG.
        TFileSizeLimit limit(4 + 50);
        try {
            AppendToFile(path, std::string(100, 'x') + "\n");
            ADD_FAILURE() << "a line past the limit was appended";
        } catch (const EError& e) {
            EXPECT_EQ(e.Message(), path + ": " + SysErrorMessage(EFBIG));
        }
        EXPECT_EQ(ReadText(path), "one\n");
    }
    // Without the limit the next line follows "one" directly; a leftover piece of the long line
    // would show up between them.
    AppendToFile(path, "two\n");
    EXPECT_EQ(ReadText(path), "one\ntwo\n");
}

// Another appender between a short write and its repair would lose its line to the cut.
TEST(AppendToFile, WaitsForTheLockOfAnotherAppenderThenGivesUpUntouched)
{
    TTempDir dir;
    const std::string path = dir / "record.jsonl";
    AppendToFile(path, "one\n");
    // flock locks belong to the open file description, so this separate open conflicts with the
    // one inside AppendToFile although both are in one process.
    const int other = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    try {
        AppendToFile(path, "two\n");
        ADD_FAILURE() << "appended while another appender held the lock";
    } catch (const EError& e) {
        EXPECT_EQ(e.Message(), path + ": " + SysErrorMessage(EWOULDBLOCK));
    }
    EXPECT_EQ(ReadText(path), "one\n");
    ::close(other);
    // Closing the descriptor released the lock, so the same append now goes through.
    AppendToFile(path, "two\n");
    EXPECT_EQ(ReadText(path), "one\ntwo\n");
}

TEST(TOutputFile, EmptiesTheFileWritesAsItGoesAndGoesBadOnAFailedWrite)
{
    TTempDir dir;
    const std::string path = dir / "trace.txt";
    WriteBytes(path, TBytes(20, 'o'));
    TOutputFile out;
    EXPECT_FALSE(out.is_open());
    out.Open(path, TFileKind::Regular);
    EXPECT_TRUE(out.is_open());
    // The 20 old bytes are gone as soon as Open returns, before anything is written.
    EXPECT_EQ(ReadText(path), "");
    out << "line 1\n" << std::flush;
    EXPECT_EQ(ReadText(path), "line 1\n");
    EXPECT_TRUE(out.good());
    {
        TFileSizeLimit limit(10);
        out << std::string(100, 'x') << std::flush;
        // After opening, a failed write shows in the stream's state, whereas a failed Open raises
        // EError, as below.
        EXPECT_TRUE(out.bad());
    }
    try {
        TOutputFile missing;
        missing.Open(dir / "no-folder/trace.txt", TFileKind::RegularOrDevice);
        ADD_FAILURE() << "opened in a missing folder";
    } catch (const EError& e) {
        EXPECT_EQ(e.Message(), dir / "no-folder/trace.txt" + ": " + SysErrorMessage(ENOENT));
    }
}

}  // namespace
