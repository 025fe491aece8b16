#pragma once

#include "protocol/Frames.h"
#include "protocol/Updater.h"

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A view that records what the core shows and answers questions from a queue, and
// observes the run (attach it: updater.AttachObserver(view)).
class TRecordingView : public TUpdaterView, public TRunObserver {
public:
    // ShowCheckCancelled, SelectedPort and the observer callbacks add no entry, so a comparison of
    // the whole sequence does not see them.
    std::vector<std::string> Log;          // every call, in order
    std::deque<bool> Answers;              // AskYesNo answers; empty queue answers No
    std::vector<std::string> Questions;
    std::vector<std::string> Messages;
    std::vector<std::string> Errors;
    // A port is selected by default, so a Start answered Yes goes on. A test calls reset() to
    // stand for no selection.
    std::optional<std::string> Port = std::string("ttyS0");
    std::optional<std::string> Choice;     // ChooseFile's result; nullopt = cancelled
    bool PromptShown = false;
    bool Running = false;
    bool PortRed = false;
    bool HwLabel = false;
    bool SwLabel = false;
    std::string Caption;
    std::string FileName;
    std::vector<std::string> Hardware, Software;
    int Position = 0, Max = 100;
    std::vector<std::pair<int, int>> Progress;  // every (position, max) shown, in order

    void ShowCaption(const std::string& c) override { Caption = c; Log.push_back("caption " + c); }
    void ShowFileName(const std::string& p) override { FileName = p; Log.push_back("file " + p); }
    void ShowVersionLines(const std::vector<std::string>& h, const std::vector<std::string>& s) override
    {
        Hardware = h;
        Software = s;
        Log.push_back("lines");
    }
    void ShowProgress(int position, int max) override
    {
        Position = position;
        Max = max;
        Progress.emplace_back(position, max);
        Log.push_back("progress " + std::to_string(position) + "/" + std::to_string(max));
    }
    void ShowIndicator(TIndicatorColour) override { Log.push_back("indicator"); }
    void ShowProgressCaption(const std::string& c) override { Log.push_back("progress caption " + c); }
    // Only the two flags are kept. An entry in Log would change the exact sequences the tests
    // compare.
    void ShowCheckCancelled(bool hw, bool sw) override { HwLabel = hw; SwLabel = sw; }
    void ShowPortFailed(bool failed) override { PortRed = failed; Log.push_back(failed ? "port red" : "port normal"); }
    void ShowRunning(bool running) override { Running = running; Log.push_back(running ? "running" : "idle"); }
    void ShowPrompt(const std::string&) override { PromptShown = true; Log.push_back("prompt"); }
    void ClosePrompt() override { PromptShown = false; Log.push_back("close prompt"); }
    // The question is recorded before the answer is looked up, so one answered by the empty queue
    // still counts as asked. Each call uses up one answer: with {true, false} the first question
    // gets Yes, the second No, and a third would get No.
    bool AskYesNo(TQuestion which, const std::string&, const std::string& q) override
    {
        Questions.push_back(q);
        Asked.push_back(which);
        Log.push_back("ask");
        if (Answers.empty())
            return false;
        const bool a = Answers.front();
        Answers.pop_front();
        return a;
    }
    // Messages and Ends grow together, so the same index in both belongs to one final message.
    void ShowMessage(TRunOutcome outcome, const std::string&, const std::string& text) override
    {
        Messages.push_back(text);
        Ends.push_back(outcome);
        Log.push_back("message");
    }
    void ProcessMessages() override { Log.push_back("process messages"); }
    std::vector<std::pair<std::string, std::string>> ReadFailures;  // path, reason
    void ShowFileRejected(const TRejectedFile& file) override
    {
        ReadFailures.emplace_back(file.Path, file.Reason());
        Log.push_back("read failed " + file.Path);
    }
    // When cancelled, the caller's path is left untouched and only the return value tells.
    bool ChooseFile(std::string& path) override
    {
        Log.push_back("choose");
        if (!Choice)
            return false;
        path = *Choice;
        return true;
    }
    std::optional<std::string> SelectedPort() override { return Port; }
    // Sorts each end into the lists that tests compare. A hang-up goes to HangUps, a run error or
    // a failed port to Errors, while RunEnds keeps every end unsorted.
    void RunEnded(const TRunEnd& end) override
    {
        RunEnds.push_back(end);
        if (end.Cause == TEndCause::HungUp)
            HangUps.push_back(end.Text);
        if (end.Cause == TEndCause::RunError || end.Cause == TEndCause::PortFailed)
            Errors.push_back(end.Text);
        // Ends by a final message, by a stop or by a start that never happened are no failures. A
        // rejected file, an unopened port or a silent instrument lands in Failures without an
        // entry in Errors.
        if (!end.ByFinalMessage() && end.Cause != TEndCause::Stopped && end.Cause != TEndCause::NotStarted)
            Failures.push_back(end.Outcome);
    }
    // The observer callbacks below only store values. They stay out of Log, so attaching the
    // observer does not disturb the order checks on the view.
    void RunStarted() override { ++Starts; }
    void PortOpened() override { ++Opens; }
    void PortOpenFailed(const EError& error) override { OpenFailures.push_back(error); }
    void InstrumentAnswered(const TInstrumentVersions& versions) override { Instruments.push_back(versions); }
    void PageRequested(std::uint16_t page, int times) override { Requests.emplace_back(page, times); }
    void PageSent(std::uint16_t page, const TBytes&) override { PagesSent.push_back(page); }
    void PageWritten(int position, int pages) override { Reports.emplace_back(position, pages); }
    void NoiseSkipped(std::size_t bytes) override { Noise += bytes; }
    std::vector<TRunEnd> RunEnds;             // every end of a run, in order
    int Starts = 0;
    int Opens = 0;
    std::vector<EError> OpenFailures;
    std::vector<TInstrumentVersions> Instruments;
    std::vector<std::pair<int, int>> Requests;  // page, times asked
    std::vector<int> PagesSent;
    std::vector<std::pair<int, int>> Reports;   // progress reported: position, pages
    std::size_t Noise = 0;
    std::vector<std::string> HangUps;
    std::vector<TQuestion> Asked;         // which question, in order
    std::vector<TRunOutcome> Ends;        // the outcome of every final message
    std::vector<TRunOutcome> Failures;    // the outcome of every end by an error, a hang-up or a limit
};

// An I/O thread that records what the core asks of it.
class TFakeIO : public TLinkIO {
public:
    // Keeps a reference, and the destructor still writes through it, so the log must outlive this
    // object.
    explicit TFakeIO(std::vector<std::string>& log) : FLog(log) {}
    ~TFakeIO() override { FLog.push_back("io destroyed"); }

    std::vector<TBytes> Sent;
    int StopRequests = 0;
    bool IsSuspended = true;
    bool IsTerminated = false;
    // What WaitStopped returns; set it to false to play a thread that did not stop in time.
    bool StoppedResult = true;
    std::vector<int> Waits;
    // Runs inside WaitStopped, as the steps a real wait runs meanwhile.
    std::function<void()> OnWait;
    // What PendingBytes reports: bytes the line has not taken yet.
    std::size_t Backlog = 0;

    std::optional<EError> SendFails;  // a write the system refuses
    // A refused write throws before the frame is recorded, so Sent holds accepted frames only.
    // SendFails stays set, and later writes fail as well.
    void Send(const TBytes& data) override
    {
        if (SendFails)
            throw *SendFails;
        Sent.push_back(data);
    }
    // Send does not raise Backlog. The test sets it, and so decides how full the line looks.
    std::size_t PendingBytes() const override { return Backlog; }
    void RequestStop() override { ++StopRequests; FLog.push_back("io stop"); }
    void Terminate() override { IsTerminated = true; FLog.push_back("io terminate"); }
    void Resume() override { IsSuspended = false; FLog.push_back("io resume"); }
    bool Suspended() const override { return IsSuspended; }
    // Returns at once without waiting. The timeout and the log entry are recorded before OnWait
    // runs, so what the hook causes is logged after "io wait".
    bool WaitStopped(int timeoutMs) override
    {
        Waits.push_back(timeoutMs);
        FLog.push_back("io wait " + std::to_string(timeoutMs));
        if (OnWait)
            OnWait();
        return StoppedResult;
    }

private:
    std::vector<std::string>& FLog;
};

// A connector that records the names it is given and makes fake I/O threads.
class TFakePort : public TLinkPort {
public:
    explicit TFakePort(std::vector<std::string>& log) : FLog(log) {}

    std::vector<std::string> Names;
    std::string Name;
    bool IsSuspended = true;
    bool Stopped = false;
    // Not owned: it points at the thread made last and dangles once the core destroys that thread.
    TFakeIO* LastIO = nullptr;
    int IOCreated = 0;

    // Setting the name already held does nothing and leaves no trace. To have the same port named
    // again, the core must clear the name first, which shows in Names as "" and then the name.
    // Tests may write Name directly to skip the recording.
    void SetPortName(const std::string& name) override
    {
        if (name == Name)
            return;
        Name = name;
        Names.push_back(name);
        FLog.push_back("port name '" + name + "'");
    }
    const std::string& PortName() const override { return Name; }
    void SetLowLatency(bool on) override { FLog.push_back(on ? "low latency on" : "low latency off"); }
    bool PortOpen() const override { return false; }
    EError LastOpenError() const override { return OpenError; }
    EError OpenError = EError({});  // what the last failed open reports
    void Resume() override { IsSuspended = false; FLog.push_back("connector resume"); }
    bool Suspended() const override { return IsSuspended; }
    void Stop() override { Stopped = true; FLog.push_back("connector stop"); }
    void WaitFor() override { FLog.push_back("connector wait"); }
    // The raw pointer is taken before ownership moves to the caller, so a test can still reach the
    // thread the core now holds.
    std::unique_ptr<TLinkIO> CreateIOThread() override
    {
        auto io = std::make_unique<TFakeIO>(FLog);
        LastIO = io.get();
        ++IOCreated;
        FLog.push_back("io created");
        return io;
    }

    // What the connector thread would do.
    void Open() { if (OnOpen) OnOpen(); }
    // Runs the wired callback on the calling thread, or does nothing when none is wired. Set
    // OpenError first if the failure should carry a particular reason.
    void Fail() { if (OnError) OnError(); }
    void Close() { if (OnClose) OnClose(); }

private:
    std::vector<std::string>& FLog;
};
