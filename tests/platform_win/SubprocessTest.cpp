#include "platform/Subprocess.h"

#include "platform/Error.h"
#include "platform/SettingsPath.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

// The helper program built beside the test programs.
std::string Helper()
{
    return (std::filesystem::path(ExecutablePath()).parent_path() / "test_child_helper.exe").string();
}

std::vector<std::string> AllLines(TSubprocess& child)
{
    std::vector<std::string> lines;
    std::string line;
    while (child.ReadLine(line))
        lines.push_back(line);
    return lines;
}

// Every argument reaches the child as it was given: blanks, quotes and the
// backslashes before them, empty ones.
TEST(SubprocessWin, ArgumentsArriveUnchanged)
{
    const std::vector<std::string> arguments = {
        "plain",       "with space",  "tab\there",      "quote\"inside", "\"quoted\"",   "trailing\\",
        "two\\\\",     "back\\\"q",   "C:\\Program Files\\x\\", "",      "end",
    };
    std::vector<std::string> all = {"echo"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    TSubprocess child(Helper(), all);
    EXPECT_EQ(AllLines(child), arguments);
    EXPECT_EQ(child.Wait(), 0);
}

TEST(SubprocessWin, ExitCodeAndMissingProgram)
{
    TSubprocess child(Helper(), {"unknown"});
    EXPECT_TRUE(AllLines(child).empty());
    EXPECT_EQ(child.Wait(), 2);
    EXPECT_EQ(child.Wait(), 2);  // again: the same end

    const std::string missing = Helper() + ".missing.exe";
    try {
        TSubprocess none(missing, {});
        FAIL() << "started " << missing;
    } catch (const EError& e) {
        EXPECT_EQ(e.Message().rfind(missing + ": ", 0), 0u) << e.Message();
    }
}

// Interrupt reaches the child's console handler as Ctrl-Break, which it takes as Ctrl-C.
TEST(SubprocessWin, InterruptStopsTheChildAsCtrlCWould)
{
    TSubprocess child(Helper(), {"wait"});
    std::string line;
    ASSERT_TRUE(child.ReadLine(line));
    ASSERT_EQ(line, "ready");
    child.Interrupt();
    ASSERT_TRUE(child.ReadLine(line));
    EXPECT_EQ(line, "interrupted");
    EXPECT_EQ(child.Wait(), 3);
    child.Interrupt();  // ended: nothing to do
}

}  // namespace
