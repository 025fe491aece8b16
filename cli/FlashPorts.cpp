#include "cli/ExitCodes.h"
#include "cli/FlashOptions.h"
#include "cli/PortChildren.h"
#include "cli/PortsScreen.h"
#include "cli/Prompt.h"
#include "cli/Schema.h"
#include "cli/StationPage.h"
#include "cli/StationWatch.h"

#include "platform/Console.h"
#include "platform/Error.h"
#include "platform/Event.h"
#include "platform/SettingsPath.h"
#include "platform/TerminalSize.h"
#include "platform/Thread.h"
#include "protocol/Updater.h"
#include "web/ServeAddress.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>

namespace {

using TClock = std::chrono::steady_clock;

std::atomic<int> GInterrupts{0};
std::atomic<int> GResizes{0};

void OnInterrupt()
{
    ++GInterrupts;
    InterruptCheckSynchronize();
}

void OnResize()
{
    ++GResizes;
    InterruptCheckSynchronize();
}

// The several-port parent: a child per port named, or with Watch (a station) a series of runs
// per matching port that is there or appears, until every child has ended (a station: until it
// is told to stop). Threading contract: main thread only; its readers' and watcher's threads
// reach it through Synchronize.
class TParallelRun {
public:
    TParallelRun(const TFlashOptions& options, std::string path, std::string program)
        : FOptions(options), FPath(path), FScreen(options),
          FChildren(options, std::move(path), std::move(program), FScreen)
    {
    }

    int Run()
    {
        try {
            FPage = OpenStationPage(FOptions, FPath, FChildren.Ports());
        } catch (const EError& e) {
            std::cerr << "upk flash: " << e.Message() << std::endl;
            return kExitBadInput;
        }
        if (FPage) {
            FChildren.SetListener(FPage.get());
            const std::string where = "Station page at http://" + ServedAt(FOptions.Serve, FPage->Port()) + "/";
            if (FOptions.Json)
                PrintEvent(TNoteEvent{TNoteTopic::Page, where});
            else
                FScreen.Print(where);
        }
        if (FScreen.OnTerminal())
            SetResizeHandler(OnResize);
        if (FOptions.Watch)
            FWatch = std::make_unique<TStationWatch>(FOptions, FChildren, FScreen);
        for (std::size_t i = 0; i < FChildren.Ports().size(); ++i)
            FChildren.Start(i);

        int forwarded = 0;
        int resizes = GResizes;
        auto lastDraw = TClock::now() - std::chrono::seconds(1);
        for (;;) {
            if (GResizes != resizes) {
                resizes = GResizes;
                FScreen.Changed();
            }
            const int interrupts = GInterrupts;
            if (interrupts > forwarded) {
                forwarded = interrupts;
                if (!FOptions.Json)
                    FScreen.Print("Stopping every port ...");
                FChildren.StopAll();
            }
            FChildren.Reap();
            int wait = FWatch ? FWatch->StopOverdue() : kInfinite;
            if (FPage)
                wait = EarlierWait(wait, FPage->Flush());
            const bool drawing = FScreen.OnTerminal() && FScreen.Dirty();
            if (drawing && TClock::now() - lastDraw >= std::chrono::milliseconds(100)) {
                FScreen.Draw(FChildren.Ports());
                lastDraw = TClock::now();
            }
            // Every process has ended, and a station has been told to stop (or its watcher failed).
            if (FChildren.Running() == 0 && (!FWatch || FChildren.Stopping()))
                break;
            // A redraw waits for its next tenth of a second, a gone port for its deadline; otherwise
            // only an event of a child or of the watcher, or a signal, wakes this.
            if (FScreen.OnTerminal() && FScreen.Dirty())
                wait = wait == kInfinite ? 100 : std::min(wait, 100);
            CheckSynchronize(wait);
        }
        const bool watchFailed = FWatch && FWatch->Failed();
        FWatch.reset();
        FChildren.Release();
        FChildren.SetListener(nullptr);
        FPage.reset();
        if (FScreen.OnTerminal())
            FScreen.Draw(FChildren.Ports());
        if (FOptions.Watch && FOptions.Json)
            PrintEvent(FChildren.Totals());
        if (!FOptions.Json)
            FScreen.Summary(FChildren.Ports());
        return std::max(watchFailed ? kExitBadInput : kExitOk, FChildren.WorstExitCode());
    }

private:
    static int EarlierWait(int a, int b) { return a == kInfinite ? b : b == kInfinite ? a : std::min(a, b); }

    // An event of the parent's own, of no port, as a JSON line.
    static void PrintEvent(const TEventBody& body)
    {
        std::cout << JsonLine(EventToJson(TFlashEvent{"", IsoTime(std::chrono::system_clock::now()), body}))
                  << std::endl;
    }

    // The address as a browser is sent to it: the port the server bound (the system's choice for 0).
    static std::string ServedAt(const std::string& serve, int port)
    {
        TServeAddress address = ParseServeAddress(serve);
        address.Port = port;
        return address.Text();
    }

    const TFlashOptions& FOptions;
    std::string FPath;
    TPortsScreen FScreen;
    // Before the children: a reader's last step, run as they go, may still tell the page.
    std::unique_ptr<TStationPage> FPage;
    TPortChildren FChildren;
    std::unique_ptr<TStationWatch> FWatch;  // after the children: goes before them
};

}  // namespace

int RunFlashPorts(const TFlashOptions& options)
{
    std::string path;
    if (const int refused = CheckFlashInputs(options, path); refused != kExitOk)
        return refused;

    // The switch-off question is asked once for every port.
    if (!options.Yes) {
        if (!AskYesNoOnTerminal(options.Json ? std::cerr : std::cout, kStartQuestion)) {
            std::cerr << "upk flash: the update was not started"
                      << (IsTerminal(TStdStream::Input) ? ""
                                                        : ": no terminal to ask whether the instrument is switched "
                                                          "off; give --yes to answer it")
                      << std::endl;
            return kExitIncomplete;
        }
    }

    SetMainThread();
    SetInterruptHandler(OnInterrupt);
    std::string program;
    try {
        program = ExecutablePath();
    } catch (const EError& e) {
        std::cerr << "upk flash: " << e.Message() << std::endl;
        return kExitBadInput;
    }
    TParallelRun run(options, path, program);
    return run.Run();
}
