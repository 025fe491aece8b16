#include "platform/SettingsPath.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

TEST(SettingsPath, ExtensionReplacedOrAppended)
{
    struct TCase {
        const char* Executable;
        const char* Expected;
    };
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
        EXPECT_EQ(SettingsPath(c.Executable), c.Expected) << c.Executable;
}

TEST(SettingsPath, ExecutablePathNamesThisProgram)
{
    const std::string path = ExecutablePath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.front(), '/');
    EXPECT_EQ(std::filesystem::path(path).filename(), "test_platform");
    EXPECT_TRUE(std::filesystem::equivalent(path, "/proc/self/exe"));
}

}  // namespace
