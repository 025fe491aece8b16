#include "cli/Commands.h"
#include "cli/EventSink.h"
#include "cli/FlashOptions.h"
#include "cli/FlashSession.h"
#include "cli/FrameTrace.h"
#include "cli/RunStats.h"
#include "cli/TerminalView.h"

#include "platform/Console.h"
#include "platform/Error.h"
#include "platform/Event.h"
#include "platform/PortSelector.h"
#include "platform/Thread.h"
#include "platform/WholeFile.h"
#include "protocol/SerialLink.h"
#include "protocol/Updater.h"

#include <atomic>
#include <iostream>

namespace {

std::atomic<bool> GInterrupted{false};
std::atomic<TEvent*> GInterruptEvent{nullptr};

// Setting an event is one write to its descriptor (POSIX) or SetEvent (Windows): safe in a
// signal handler and in the console's control thread.
void OnInterrupt()
{
    GInterrupted = true;
    if (TEvent* event = GInterruptEvent.load())
        event->Set();
    InterruptCheckSynchronize();
}

}  // namespace

int RunFlash(const TFlashOptions& options)
{
    std::string path;
    if (const int refused = CheckFlashInputs(options, path); refused != kExitOk)
        return refused;

    // A terminal or /dev/null takes a trace too; a FIFO is refused, as it could block every frame.
    TOutputFile traceFile;
    if (!options.Trace.empty()) {
        try {
            traceFile.Open(options.Trace, TFileKind::RegularOrDevice);
        } catch (const EError& e) {
            std::cerr << e.Message() << std::endl;
            return kExitBadInput;
        }
    }

    SetMainThread();
    TEvent interruptEvent;
    GInterruptEvent = &interruptEvent;
    struct TUnhook {
        ~TUnhook() { GInterruptEvent = nullptr; }
    } unhook;
    SetInterruptHandler(OnInterrupt);

    const std::string& port = options.Ports.front();
    const std::unique_ptr<TEventSink> sink = options.Json ? MakeJsonSink(port) : MakeHumanSink(port, options.Quiet);
    TRunStats stats;
    TFrameTrace trace(traceFile.is_open() ? &traceFile : nullptr, options.Trace,
                      [&sink](const std::string& why) { sink->Warn(why); });
    TTerminalView view(options, *sink, stats, trace);
    // A port given as a selector is looked for again at each open, and checked once open.
    TFlashSession* session = nullptr;
    const bool selected = ParsePortSelector(port).has_value();
    TUpdater updater(
        view,
        [&session, selected]() -> std::unique_ptr<TLinkPort> {
            if (!selected)
                return CreateSerialLink();
            return CreateSerialLinkOpening([&session](const std::string&) { return session->OpenSelectedPort(); });
        },
        "upk flash");
    updater.LinkSetUp();
    updater.SetLowLatency(options.LowLatency);
    updater.SetFileNameEdit(path);
    updater.SetDialogFileName(path);
    if (options.SkipHwCheck)
        updater.SetHwCheckCancelled(true);
    if (options.SkipSwCheck)
        updater.SetSwCheckCancelled(true);

    TFlashSession flashSession(options, path, updater, view, *sink, stats, GInterrupted, interruptEvent);
    session = &flashSession;
    const int exitCode = flashSession.Run();
    updater.LinkTakeDown();
    return exitCode;
}
