#include "platform/SettingsPath.h"

#include <gtest/gtest.h>

#include <filesystem>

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
        EXPECT_EQ(SettingsPath(c.Executable), c.Expected) << c.Executable;
}

TEST(SettingsPathWin, ExecutablePathNamesThisProgram)
{
    const std::string path = ExecutablePath();
    EXPECT_EQ(std::filesystem::path(path).filename(), "test_platform_win.exe");
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(SettingsPath(path).substr(path.size() - 3), "ini");
}

}  // namespace
