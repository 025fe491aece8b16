#include "IniFileFixture.h"

#include "platform/Error.h"

#include <csignal>
#include <filesystem>
#include <functional>
#include <sys/resource.h>
#include <sys/stat.h>

// The settings file's cases that need POSIX files and limits: devices and FIFOs,
// a file size limit, permissions.

namespace fs = std::filesystem;

namespace {

// Only a regular file within the size limit is read: a device would be read without end and
// a FIFO without a writer would block for ever.
TEST_F(IniFile, UnreadableFileRaisesCannotOpen)
{
    const std::string padding = "; " + std::string(TMemIniFile::kMaxFileBytes - 20, 'x') + "\r\n";
    const struct {
        const char* Label;
        std::function<void(const std::string&)> Make;
    } cases[] = {
        {"a folder", [](const std::string& p) { fs::create_directory(p); }},
        {"a link to /dev/zero", [](const std::string& p) { fs::create_symlink("/dev/zero", p); }},
        {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
        {"one byte over the limit",
         [](const std::string& p) { std::ofstream(p, std::ios::binary) << std::string(TMemIniFile::kMaxFileBytes + 1, '\n'); }},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Label);
        const std::string path = (FDir / ("settings-" + std::to_string(++index) + ".ini")).string();
        c.Make(path);
        try {
            TMemIniFile ini(path);
            ADD_FAILURE() << "read as a settings file";
        } catch (const EError& e) {
            EXPECT_EQ(e.Message(), "Cannot open file " + path);
        }
    }

    // At the limit the file is still read.
    Store(padding + "[Common]\r\n" + std::string(TMemIniFile::kMaxFileBytes - padding.size() - 10, '\n'));
    ASSERT_EQ(fs::file_size(FPath), TMemIniFile::kMaxFileBytes);
    EXPECT_TRUE(TMemIniFile(FPath).SectionExists("common"));
}

TEST_F(IniFile, FailedWriteLeavesOldFileAndNoTemporary)
{
    // Each way fails even for root: no folder to write in, a write past the file
    // size limit, a rename onto a folder.
    const std::string inFile = (FDir / "plain" / "settings.ini").string();
    std::ofstream(FDir / "plain") << "not a folder";
    {
        TMemIniFile ini(inFile);
        ini.WriteString("Common", "FileName", "x");
        try {
            ini.UpdateFile();
            FAIL() << "wrote below a regular file";
        } catch (const EError& e) {
            EXPECT_EQ(e.Message(), "Cannot create file " + inFile);
        }
    }

    const std::string old = "[Common]\r\nPortIndex=1\r\n\r\n";
    Store(old);
    {
        TMemIniFile ini(FPath);
        ini.WriteString("Common", "FileName", std::string(4096, 'f'));

        rlimit saved{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        rlimit small = saved;
        small.rlim_cur = 16;
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        std::string message;
        try {
            ini.UpdateFile();
        } catch (const EError& e) {
            message = e.Message();
        }
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, oldHandler);
        EXPECT_EQ(message, "Cannot create file " + FPath);
    }
    EXPECT_EQ(Load(FPath), old);

    const std::string folderPath = (FDir / "taken.ini").string();
    {
        TMemIniFile ini(folderPath);
        fs::create_directory(folderPath);
        std::ofstream(fs::path(folderPath) / "keep") << "x";
        ini.WriteString("Common", "FileName", "x");
        EXPECT_THROW(ini.UpdateFile(), EError);
    }
    EXPECT_EQ(FolderEntries(), (std::vector<std::string>{"plain", "software-update.ini", "taken.ini"}));
}

TEST_F(IniFile, RewriteKeepsFilePermissions)
{
    Store("[Common]\r\n");
    ASSERT_EQ(chmod(FPath.c_str(), 0640), 0);
    TMemIniFile ini(FPath);
    ini.WriteInteger("Common", "PortIndex", 1);
    ini.UpdateFile();
    struct stat st {};
    ASSERT_EQ(stat(FPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(Load(FPath), "[Common]\r\nPortIndex=1\r\n\r\n");
}

}  // namespace

namespace {

// A rename needs only the folder's write right, and root passes every access check:
// the file's own mode decides, and a file no one may write is left as it is.
TEST_F(IniFile, ReadOnlyFileIsNotReplaced)
{
    const std::string old = "[Common]\r\nPortIndex=1\r\n\r\n";
    for (const mode_t mode : {0444, 0400}) {
        SCOPED_TRACE(mode);
        Store(old);
        ASSERT_EQ(chmod(FPath.c_str(), mode), 0);
        TMemIniFile ini(FPath);
        ini.WriteInteger("Common", "PortIndex", 2);
        try {
            ini.UpdateFile();
            ADD_FAILURE() << "replaced a read-only file";
        } catch (const EError& e) {
            EXPECT_EQ(e.Message(), "Cannot create file " + FPath);
        }
        EXPECT_EQ(Load(FPath), old);
        struct stat st {};
        ASSERT_EQ(stat(FPath.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
        EXPECT_EQ(FolderEntries(), std::vector<std::string>{"software-update.ini"});
        ASSERT_EQ(chmod(FPath.c_str(), 0644), 0);
    }
}

// A settings file shared through a link: the link stays and the shared file gets the rewrite.
TEST_F(IniFile, LinkStaysAndItsTargetIsRewritten)
{
    const fs::path shared = FDir / "shared";
    fs::create_directory(shared);
    const fs::path target = shared / "common.ini";
    const struct {
        const char* Label;
        fs::path LinkTo;
    } cases[] = {
        {"absolute", target},
        {"relative", fs::path("shared") / "common.ini"},
        {"a link to a link", FDir / "hop.ini"},
    };
    fs::create_symlink(target, FDir / "hop.ini");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Label);
        std::ofstream(target, std::ios::binary) << "[Common]\r\nTitle=Line 4\r\n";
        ASSERT_EQ(chmod(target.c_str(), 0640), 0);
        fs::remove(FPath);
        fs::create_symlink(c.LinkTo, FPath);

        TMemIniFile ini(FPath);
        ini.WriteInteger("Common", "PortIndex", 3);
        ini.UpdateFile();

        EXPECT_TRUE(fs::is_symlink(FPath));
        EXPECT_EQ(fs::read_symlink(FPath), c.LinkTo);
        EXPECT_EQ(Load(target.string()), "[Common]\r\nTitle=Line 4\r\nPortIndex=3\r\n\r\n");
        struct stat st {};
        ASSERT_EQ(stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(FolderEntries(), (std::vector<std::string>{"hop.ini", "shared", "software-update.ini"}));
        EXPECT_EQ(std::distance(fs::directory_iterator(shared), fs::directory_iterator()), 1);
    }

    // A link to a file that is not there yet leads to where the file is made.
    fs::remove(target);
    TMemIniFile fresh(FPath);
    fresh.WriteInteger("Common", "PortIndex", 0);
    fresh.UpdateFile();
    EXPECT_TRUE(fs::is_symlink(FPath));
    EXPECT_EQ(Load(target.string()), "[Common]\r\nPortIndex=0\r\n\r\n");
}

}  // namespace
