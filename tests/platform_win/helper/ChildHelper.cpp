// The child that the subprocess tests start:
//   ChildHelper echo ARG...   writes each argument on a line of its own, exits 0
//   ChildHelper wait          writes "ready", waits for Ctrl-C or Ctrl-Break,
//                             writes "interrupted", exits 3
#include "platform/Console.h"
#include "platform/Event.h"
#include "platform/Thread.h"

#include <cstdio>
#include <cstring>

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
