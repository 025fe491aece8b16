#include "platform/SettingsPath.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <windows.h>

namespace {

TEST(SettingsPathWin, BackslashSeparatesFoldersToo)
{
    const struct {
        const char* Executable;
        const char* Expected;
    } cases[] = {
        {"C:\\Tools\\upk.exe", "C:\\Tools\\upk.ini"},
        {"C:\\a.b\\prog", "C:\\a.b\\prog.ini"},
        {"C:/a.b/prog", "C:/a.b/prog.ini"},
        {"\\\\server\\share.x\\software-update.exe", "\\\\server\\share.x\\software-update.ini"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SettingsPathBeside(c.Executable), c.Expected) << c.Executable;
}

TEST(SettingsPathWin, ExecutablePathNamesThisProgram)
{
    const std::string path = ExecutablePath();
    EXPECT_EQ(std::filesystem::path(path).filename(), "test_platform_win.exe");
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(SettingsPath(path).substr(path.size() - 3), "ini");
}

// A portable copy in a folder it may write keeps the file beside it; a copy whose folder
// cannot take a file (here: one that is not there) uses the roaming profile's folder, which
// a program that writes gets made.
TEST(SettingsPathWin, PortableBesideInstalledInAppData)
{
    const std::filesystem::path here = std::filesystem::path(ExecutablePath()).parent_path();
    EXPECT_TRUE(FolderWritable(here.string()));
    EXPECT_EQ(FindSettingsPath((here / "software-update.exe").string()), (here / "software-update.ini").string());

    const std::filesystem::path appData = here / "appdata-test";
    std::filesystem::remove_all(appData);
    ASSERT_TRUE(SetEnvironmentVariableW(L"APPDATA", appData.wstring().c_str()));
    const std::string user = (appData / "Software Update" / "software-update.ini").string();
    EXPECT_EQ(UserSettingsPath(), user);
    const std::string installed = (here / "missing-folder" / "software-update.exe").string();
    EXPECT_FALSE(FolderWritable((here / "missing-folder").string()));
    EXPECT_EQ(FindSettingsPath(installed), user);
    EXPECT_FALSE(std::filesystem::exists(appData));
    EXPECT_EQ(SettingsPath(installed), user);
    EXPECT_TRUE(std::filesystem::is_directory(appData / "Software Update"));
    std::filesystem::remove_all(appData);
}

}  // namespace
