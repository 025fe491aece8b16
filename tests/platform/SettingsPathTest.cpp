/*
 * Checks how a settings file's path is derived from the executable's path and the environment. The
 * plain tests run fixed cases; the SettingsRule fixture works in a temporary folder with
 * XDG_CONFIG_HOME pointed inside it, so the real user folder stays untouched. There
 * FindSettingsPath is called before SettingsPath on the same program, because the first must leave
 * the disk as it was while the second may create the user folder. Environment changes go through
 * TScopedEnv, which undoes them at scope end.
 */
#include "platform/SettingsPath.h"

#include "platform/Error.h"
#include "platform/IniFile.h"
#include "tests/support/Files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace {

void WriteText(const std::filesystem::path& path, const std::string& text)
{
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete when the function returns.
    std::ofstream(path, std::ios::binary) << text;
}

TEST(SettingsPath, ExtensionReplacedOrAppended)
{
    struct TCase {
        const char* Executable;
        const char* Expected;
    };
    // Only a dot in the last path component starts an extension: "/opt/a.b/prog" gains ".ini"
    // although its folder has a dot, "/x/a.b.c" loses just ".c", and the bare dot of "/x/prog." is
    // replaced rather than doubled.
    const TCase cases[] = {
        {"/opt/x/software-update", "/opt/x/software-update.ini"},
        {"/opt/x/prog.exe", "/opt/x/prog.ini"},
        {"/opt/a.b/prog", "/opt/a.b/prog.ini"},
        {"/x/a.b.c", "/x/a.b.ini"},
        {"/x/prog.", "/x/prog.ini"},
        {"prog", "prog.ini"},
        {"prog.bin", "prog.ini"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SettingsPathBeside(c.Executable), c.Expected) << c.Executable;
}

TEST(SettingsPath, ExecutablePathNamesThisProgram)
{
    const std::string path = ExecutablePath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.front(), '/');
    // Ties the test to the name of the test binary; renaming that binary breaks this line.
    EXPECT_EQ(std::filesystem::path(path).filename(), "test_platform");
    EXPECT_TRUE(std::filesystem::equivalent(path, "/proc/self/exe"));
}

// An environment variable set for one test and put back after it.
class TScopedEnv {
public:
    TScopedEnv(const char* name, const char* value) : FName(name)
    {
        // The old value is copied before the change, since setenv may invalidate the pointer that
        // getenv returned.
        if (const char* old = std::getenv(name))
            FOld = old;
        // A null value removes the variable, while "" sets it to an empty text; the cases below
        // rely on the difference.
        value ? setenv(name, value, 1) : unsetenv(name);
    }
    ~TScopedEnv() { FOld ? setenv(FName, FOld->c_str(), 1) : unsetenv(FName); }

private:
    // Only the pointer is kept, so the name must outlive the object; the callers pass literals.
    const char* FName;
    std::optional<std::string> FOld;
};

TEST(SettingsPath, UserFileFollowsTheBaseDirectoryRules)
{
    struct TCase {
        const char* Home;
        const char* ConfigHome;
        const char* Expected;
    };
    // Unset, empty and relative values of XDG_CONFIG_HOME all fall back to .config under HOME;
    // only the absolute "/etc/op-conf" is taken.
    const TCase cases[] = {
        {"/home/op", nullptr, "/home/op/.config/software-update/software-update.ini"},
        {"/home/op", "", "/home/op/.config/software-update/software-update.ini"},
        {"/home/op", "relative/conf", "/home/op/.config/software-update/software-update.ini"},
        {"/home/op", "/etc/op-conf", "/etc/op-conf/software-update/software-update.ini"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.ConfigHome ? c.ConfigHome : "(unset)");
        TScopedEnv home("HOME", c.Home);
        TScopedEnv config("XDG_CONFIG_HOME", c.ConfigHome);
        EXPECT_EQ(UserSettingsPath(), c.Expected);
    }
}

// The rule between a portable and an installed copy. A folder that exists but may not be
// written needs a user whom permissions bind (the package's test runs the installed programs
// as one, with a file beside them too); a missing folder is unwritable for anyone, root too.
class SettingsRule : public testing::Test {
protected:
    TTempDir FDir{"upk-settings"};
    // Must stay after FDir: members are built in order, so the folder's path exists here, and
    // destroyed in reverse, so the variable is restored before FDir goes. The temporary path
    // string may die after this line because setenv copies it.
    TScopedEnv FConfig{"XDG_CONFIG_HOME", (FDir.Path() / "config").c_str()};
    std::string FUserFile = FDir / "config/software-update/software-update.ini";
};

TEST_F(SettingsRule, WritableFolderKeepsTheFileBesideTheProgram)
{
    EXPECT_EQ(FindSettingsPath(FDir / "software-update"), FDir / "software-update.ini");
    EXPECT_EQ(SettingsPath(FDir / "software-update"), FDir / "software-update.ini");
    EXPECT_FALSE(std::filesystem::exists(FDir.Path() / "config")) << "a portable copy makes no folder elsewhere";
}

TEST_F(SettingsRule, UnwritableFolderSendsTheFileToTheUserFolder)
{
    const std::string program = FDir / "not-there/software-update";
    EXPECT_EQ(FindSettingsPath(program), FUserFile);
    EXPECT_FALSE(std::filesystem::exists(FDir.Path() / "config")) << "finding the file changes nothing";

    // The program that writes gets the folder, so its write at exit succeeds.
    EXPECT_EQ(SettingsPath(program), FUserFile);
    TMemIniFile settings(FUserFile);
    settings.WriteInteger("Common", "PortIndex", 2);
    settings.UpdateFile();
    // A second object reads the file again from disk; the default 0 differs from the 2 written, so
    // a lost write would show.
    EXPECT_EQ(TMemIniFile(FUserFile).ReadInteger("Common", "PortIndex", 0), 2);
}

TEST_F(SettingsRule, UserFolderThatCannotBeMadeIsNamedByTheWrite)
{
    // A regular file takes the name of the folder, so no folder can be created below it, whichever
    // user runs the test.
    WriteText(FDir.Path() / "config", "a file where the folder should be");
    const std::string path = SettingsPath(FDir / "not-there/software-update");
    // SettingsPath raises nothing and still returns the path; the failure comes up only in
    // UpdateFile, with the file's name in it.
    EXPECT_EQ(path, FUserFile);
    TMemIniFile settings(path);
    settings.WriteInteger("Common", "PortIndex", 0);
    try {
        settings.UpdateFile();
        FAIL() << "the write succeeded";
    } catch (const EError& e) {
        EXPECT_EQ(e.Message(), "Cannot create file " + FUserFile);
    }
}

TEST(SettingsPath, FolderWritableAnswersForTheRunningUser)
{
    TTempDir dir;
    EXPECT_TRUE(FolderWritable(dir.Path().string()));
    EXPECT_FALSE(FolderWritable((dir.Path() / "missing").string()));
    WriteText(dir.Path() / "file", "");
    EXPECT_FALSE(FolderWritable((dir.Path() / "file").string())) << "a file is no folder";
}

}  // namespace
