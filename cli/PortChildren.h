#pragma once

#include "cli/FlashOptions.h"
#include "cli/RecordWriter.h"
#include "cli/Schema.h"

#include "platform/PortIdentity.h"
#include "platform/Subprocess.h"
#include "platform/Thread.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class TPortsScreen;

// Where one port of a several-port run or a station stands, as its child's events tell it.
enum class TPortState {
    Starting,      // its process is starting
    NotStarted,    // its process could not be started
    SwitchOn,      // the port is open; the instrument has not spoken yet
    NoPort,        // the port did not open; the child tries again
    Updating,
    Done,          // the last run completed
    Failed,        // the last run ended otherwise
    NextSwitchOn,  // a series waits for the next instrument
    AdapterAway,   // the adapter a selector names is not there
    Gone,          // a station's port has left the device folder
    Stopped,       // a station's series ended with no run left to end
};

// Reads one child's events and hands each line, then its exit code and how it ended, to the main thread.
// Threading contract: constructed and destroyed on the main thread, whose steps it runs on.
class TChildReader : public TThread {
public:
    TChildReader(TSubprocess& child, std::function<void(const std::string&)> onLine,
                 std::function<void(int, const std::string&)> onExit);
    ~TChildReader() override;

protected:
    void Execute() override;

private:
    TSubprocess& FChild;
    std::function<void(const std::string&)> FOnLine;
    std::function<void(int, const std::string&)> FOnExit;
};

// What the parent knows of one port, from its child's events.
struct TChildPort {
    using TClock = std::chrono::steady_clock;
    using TWallClock = std::chrono::system_clock;

    std::string Port;
    TPortState State = TPortState::Starting;
    int Page = 0;
    int Pages = 0;
    std::uint64_t BytesSent = 0;
    double Elapsed = 0;
    std::string Result;        // the outcome of the last run
    std::string Message;       // the last run's message, or why the port's process failed
    int ExitCode = 0;          // the worst of its runs
    bool Ended = false;        // its process has ended
    bool GotEnd = false;       // at least one run reported its end
    bool AwaitingEnd = true;   // a run has begun whose end has not been reported
    bool Opened = false;       // that run has opened its port
    TWallClock::time_point RunStart;             // when the run now under way began
    std::string RunId;                           // that run's id, once its process has told it
    std::optional<TInstrumentEvent> Instrument;  // what the instrument of that run said of itself
    bool VersionRefused = false;
    int Done = 0;
    int Failed = 0;
    int LastDecile = -1;
    TPortIdentity Identity;  // a station: what the system knew of the port when it appeared
    bool Present = true;     // a station: the port's entry is in the device folder
    bool Live = false;       // its process runs
    bool StopAsked = false;  // its process was told to stop
    bool Restart = false;    // a station: the port came back while its process was still ending
    // A station's port gone mid-run: its process is left until then to see its line hang up.
    std::optional<TClock::time_point> GoneDeadline;
    std::unique_ptr<TSubprocess> Child;
    std::unique_ptr<TChildReader> Reader;  // declared after Child: goes first
};

// Told of every event the parent takes in for a port, and of every other change of a port
// (a station page presents them). Called on the main thread, after the port has taken the event in.
class TPortListener {
public:
    virtual ~TPortListener() = default;
    virtual void OnEvent(const TChildPort& port, const TFlashEvent& event) = 0;
    virtual void OnPortChanged(const TChildPort& port) = 0;
};

// The arguments of the `upk flash` child for `port`: JSON, no question, the options this process
// passes on (TFlashOptions::ChildOptions), on a station the series, the port's identity and no
// time limit on its first instrument, then `parentPid` and the checked file's `path`.
std::vector<std::string> ChildArguments(const TFlashOptions& options, const std::string& path, const std::string& port,
                                        const TPortIdentity& identity, unsigned long parentPid);

// The ports of a several-port run or a station, a `upk flash --json` process each: starts and
// stops them, takes in their events, and ends in a port's name a run whose process did not.
// Threading contract: main thread only; the readers' threads reach it through Synchronize.
class TPortChildren {
public:
    TPortChildren(const TFlashOptions& options, std::string path, std::string program, TPortsScreen& screen);

    // A station adds ports; what a reader's step holds stays in place.
    std::deque<TChildPort>& Ports() { return FPorts; }
    const std::deque<TChildPort>& Ports() const { return FPorts; }
    TChildPort& Add(const std::string& port);

    // A process for the port at `index`: on a station, a new series of runs.
    void Start(std::size_t index);
    void Stop(TChildPort& port);
    void StopAll();
    bool Stopping() const { return FStopping; }
    int Running() const { return FRunning; }
    // Lets go of the processes that have ended, and starts again a station's port that came back
    // while its process was ending.
    void Reap();
    // Every reader and process let go of, whether or not it has ended.
    void Release();

    TTotalsEvent Totals() const;
    int WorstExitCode() const;

    // At most one listener; nullptr for none.
    void SetListener(TPortListener* listener) { FListener = listener; }
    // A change made to a port from outside (the station's watch).
    void PortChanged(const TChildPort& port)
    {
        if (FListener)
            FListener->OnPortChanged(port);
    }

private:
    void OnLine(std::size_t index, const std::string& line);
    void OnExit(std::size_t index, int code, const std::string& how);
    void On(TChildPort& port, const TOpenEvent&);
    void On(TChildPort& port, const TPortFailedEvent& failed);
    void On(TChildPort& port, const TInstrumentEvent& instrument);
    void On(TChildPort& port, const TProgressEvent& progress);
    void On(TChildPort& port, const TQuestionEvent& question);
    void On(TChildPort& port, const TEndEvent& end);
    void On(TChildPort& port, const TNoteEvent& note);
    void On(TChildPort& port, const TTotalsEvent&);
    void EndOnBehalf(TChildPort& port, const std::string& why, int exitCode);
    void Synthesize(TChildPort& port, const TEventBody& body);

    const TFlashOptions& FOptions;
    std::string FPath;
    std::string FProgram;
    TPortsScreen& FScreen;
    bool FStation;
    std::deque<TChildPort> FPorts;
    std::unique_ptr<TRecordWriter> FRecords;  // opened at the first record written on a port's behalf
    bool FStopping = false;
    int FRunning = 0;
    TPortListener* FListener = nullptr;
};
