#pragma once

#include "cli/EventSink.h"
#include "cli/FlashOptions.h"
#include "cli/RecordWriter.h"
#include "cli/RunStats.h"
#include "cli/TerminalView.h"
#include "platform/Error.h"
#include "platform/Event.h"
#include "platform/PortSelector.h"
#include "platform/SerialDevice.h"
#include "protocol/Updater.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>

// A run's end for the terminal: a port that did not open gets the remedy the
// system offers for its failure's category.
std::string EndText(const TRunEnd& end);

// One port's session of `upk flash`: Start after Start of the updater (one
// run, or one instrument after another with --repeat), each run supervised to
// its end within the time limits, then its end event and its record line.
// Threading contract: main thread only; `interrupted` and `interruptEvent` may be set by a signal.
// It attaches the figures, the view and itself to the updater, in that order.
class TFlashSession : public TRunObserver {
public:
    TFlashSession(const TFlashOptions& options, std::string path, TUpdater& updater, TTerminalView& view,
                  TEventSink& sink, TRunStats& stats, const std::atomic<bool>& interrupted,
                  const TEvent& interruptEvent);
    ~TFlashSession() override;
    TFlashSession(const TFlashSession&) = delete;
    TFlashSession& operator=(const TFlashSession&) = delete;

    int Run();  // the exit code: the worst of the runs

    // The port the selector names at this moment, opened, and checked to be the device the
    // system describes under that name and the adapter selected; raises EError otherwise.
    // The connector's opener for a port given as a selector: it runs at every attempt.
    std::unique_ptr<TSerialDevice> OpenSelectedPort();

    void RunEnded(const TRunEnd& end) override { FEnd = end; }

private:
    // One Start, to its end and the port closed. `waitInterrupted`: --repeat was interrupted
    // before any instrument answered.
    TRunEnd SuperviseRun(bool firstRun, bool& waitInterrupted);
    // The port a selector names now; nothing (its end reported) when it names none or several.
    // With awaitAdapter a selector that names none waits until it names one, or until the
    // interrupt (then nothing, waitInterrupted set and no end reported).
    std::optional<std::string> ResolveSelector(int& exitCode, bool awaitAdapter, bool& waitInterrupted);
    TPortMatch MatchSelector() const;
    std::string WaiverHint(const TRunEnd& end) const;
    // Writes the run's record to every store; false (and a note for each store) when one cannot take it.
    bool WriteRecord(const TRunRecord& record);

    const TFlashOptions& FOptions;
    std::string FPath;
    TUpdater& FUpdater;
    TTerminalView& FView;
    TEventSink& FSink;
    TRunStats& FStats;
    std::optional<TRunEnd> FEnd;  // the current run's, once the core has ended it
    const std::atomic<bool>& FInterrupted;
    const TEvent& FInterruptEvent;
    std::optional<TPortSelector> FSelector;  // the port was given as a selector
    std::string FOpenedPort;                 // the port a selector's run opened last
    std::unique_ptr<TRecordWriter> FRecords;  // from the start of Run
};
