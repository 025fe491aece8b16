// The child that the subprocess tests start:
//   ChildHelper echo ARG...   writes each argument on a line of its own, exits 0
//   ChildHelper wait          writes "ready", waits for Ctrl-C or Ctrl-Break,
//                             writes "interrupted", exits 3
//   ChildHelper spawn         starts "ChildHelper wait" as its own child, writes its own
//                             process id and the child's, then waits as "wait" does
#include "platform/Console.h"
#include "platform/Event.h"
#include "platform/ParentWatch.h"
#include "platform/SettingsPath.h"
#include "platform/Subprocess.h"
#include "platform/Thread.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

volatile bool GInterrupted = false;

void OnInterrupt()
{
    GInterrupted = true;
    InterruptCheckSynchronize();
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "echo") == 0) {
        for (int i = 2; i < argc; ++i)
            std::printf("%s\n", argv[i]);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "spawn") == 0) {
        TSubprocess child(ExecutablePath(), {"wait"});
        std::string line;
        if (!child.ReadLine(line) || line != "ready")
            return 4;
        SetMainThread();
        SetInterruptHandler(OnInterrupt);
        std::printf("%lu %lu\n", CurrentProcessId(), child.ProcessId());
        std::fflush(stdout);
        while (!GInterrupted)
            CheckSynchronize(kInfinite);
        child.Interrupt();
        return 3;
    }
    if (argc == 2 && std::strcmp(argv[1], "wait") == 0) {
        SetMainThread();
        SetInterruptHandler(OnInterrupt);
        std::printf("ready\n");
        std::fflush(stdout);
        while (!GInterrupted)
            CheckSynchronize(kInfinite);
        std::printf("interrupted\n");
        return 3;
    }
    return 2;
}
