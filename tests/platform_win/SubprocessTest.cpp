#include "platform/Subprocess.h"

#include "platform/Error.h"
#include "platform/SettingsPath.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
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

// A child outlives no parent: when a parent is ended outright, its own child ends with it.
TEST(SubprocessWin, AChildEndsWithItsParent)
{
    TSubprocess parent(Helper(), {"spawn"});
    std::string line;
    ASSERT_TRUE(parent.ReadLine(line));
    unsigned long parentId = 0;
    unsigned long childId = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%lu %lu", &parentId, &childId), 2) << line;
    EXPECT_EQ(parentId, parent.ProcessId());
    // Held from before the end, so that the id cannot be another's meanwhile.
    const HANDLE child = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, childId);
    ASSERT_NE(child, nullptr) << GetLastError();
    const HANDLE parentHandle = OpenProcess(PROCESS_TERMINATE, FALSE, parentId);
    ASSERT_NE(parentHandle, nullptr) << GetLastError();
    EXPECT_TRUE(TerminateProcess(parentHandle, 9));
    CloseHandle(parentHandle);
    EXPECT_EQ(parent.Wait(), 9);
    EXPECT_EQ(parent.EndText(), "exit code 9");
    const DWORD ended = WaitForSingleObject(child, 20000);
    EXPECT_EQ(ended, WAIT_OBJECT_0) << "the child lives on";
    if (ended != WAIT_OBJECT_0)
        TerminateProcess(child, 1);  // it holds this program's standard error open
    CloseHandle(child);
}

}  // namespace
