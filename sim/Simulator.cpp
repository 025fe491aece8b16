#include "sim/Simulator.h"

#include "platform/Error.h"
#include "platform/Event.h"
#include "protocol/Frames.h"
#include "sim/PageScanner.h"
#include "sim/SimPort.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <numeric>
#include <optional>
#include <random>

namespace {

using namespace std::chrono_literals;

// How a run ends before it is through; thrown from inside any wait.
struct TRunEnd {
    TSimOutcome Outcome;
    std::string Reason;
};

constexpr std::size_t kMaxNoise = 8;  // bytes in one burst of garbage
// The pause inside a split frame: longer than a quick reader's silence interval
// (a few byte times), shorter than the usual 20 ms, so each part arrives on its own.
constexpr auto kSplitPause = std::chrono::milliseconds(5);

// The draws are spelt out instead of using the library's distributions, so a
// seed gives the same traffic with any standard library.
class TRandom {
public:
    explicit TRandom(std::uint32_t seed) : FGen(seed) {}
    // Draws nothing for a chance of 0, so a fault that is off leaves the others' draws alone.
    bool Chance(double p) { return p > 0 && FGen() / 4294967296.0 < p; }
    std::uint32_t Below(std::uint32_t n) { return FGen() % n; }

private:
    std::mt19937 FGen;
};

std::vector<std::uint16_t> MakeOrder(TPageOrder order, int pages, TRandom& random)
{
    std::vector<std::uint16_t> v(static_cast<std::size_t>(pages));
    std::iota(v.begin(), v.end(), std::uint16_t{0});
    if (order == TPageOrder::Random) {
        // All but the last page: its progress report ends the updater's run.
        for (std::size_t i = v.size() >= 2 ? v.size() - 2 : 0; i > 0; --i)
            std::swap(v[i], v[random.Below(static_cast<std::uint32_t>(i + 1))]);
    }
    return v;
}

double Ms(TSimClock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

TVarLoadPage PageOfFrame(const TBytes& frame)
{
    TVarLoadPage page;
    std::copy_n(frame.begin() + 4, kPageHeaderSize, page.Header.begin());
    for (std::size_t at = 12; at + 2 < frame.size(); at += 2)
        page.Words.push_back(static_cast<std::uint16_t>(frame[at] | frame[at + 1] << 8));
    return page;
}

}  // namespace

struct TSimulator::TImpl {
    explicit TImpl(TSimOptions options);

    TSimReport Run();
    void Serve();
    void PowerOn();
    void Flood();
    bool Ask(int page, std::uint16_t& pageWord, TVarLoadPage* kept);
    TBytes StatusFrame(std::uint8_t type, std::uint16_t pageWord) const;
    TSimTime SendFrame(const TBytes& frame);
    TSimTime Transmit(const TBytes& bytes, TSimTime readyAt);
    void WriteAll(const std::uint8_t* data, std::size_t count);
    void FinishSending();
    bool Pump(TSimTime deadline, const std::function<bool()>& ready = {}, bool wantWrite = false);
    void ReadAvailable();
    [[noreturn]] static void PortLost(const EError& error);

    TSimOptions Options;
    std::uint16_t SwVersion;
    THwVersion HwVersion;
    TSimClock::duration ByteTime{};
    std::size_t ChunkBytes;

    std::unique_ptr<TSimPort> Port;
    TEvent StopEvent;
    std::atomic<bool> Running{false};
    std::uint32_t Runs = 0;  // runs begun
    int LastSession = 0;     // the updater's session on our pty that the previous run served

    // One run's state, fresh at every Run.
    TRandom Random;
    TPageScanner Rx;
    TSimReport Report;
    TSimTime LineFreeAt{};
    TSimTime LastSentAt{};
    TSimTime AnswerAt{};  // the last valid page frame was through
    // The moment the instrument had its next frame ready, when that follows from
    // the model rather than from this thread's wake-up, which comes a little
    // later: the frame is timed from it. Taken by the next frame.
    std::optional<TSimTime> NextReadyAt;
    std::optional<TSimTime> EndAt;  // the last frame of a completed run left the line
    int Session = 0;          // the updater's session on our pty that this run serves
    bool EndOnClose = false;  // the end of that session ends the run
    bool PoweredOn = false;   // until then what arrives is lost, as on an instrument that is off
    bool Deaf = false;        // the line is left unread, as during a flood
};

TSimulator::TImpl::TImpl(TSimOptions options)
    : Options(std::move(options)),
      SwVersion(SimSwVersion(Options)),
      HwVersion(SimHwVersion(Options)),
      // Written in slices of about 2 ms of line time, each at its own moment.
      ChunkBytes(std::max<std::size_t>(1, Options.Baud / 5000)),
      Random(Options.Seed),
      Rx(Options.Baud)
{
    if (Options.Baud > 0)
        ByteTime = std::chrono::duration_cast<TSimClock::duration>(std::chrono::nanoseconds(10'000'000'000LL / Options.Baud));
}

TSimReport TSimulator::TImpl::Run()
{
    if (!Port)
        throw EError("The simulator has no port: open a pty or attach a port first");
    if (Running.exchange(true))
        throw EError("The simulator is already running");
    struct TNotRunning {
        std::atomic<bool>& Flag;
        ~TNotRunning() { Flag = false; }
    } notRunning{Running};

    // A Stop between two runs was meant for the one before, which has ended.
    if (Runs > 0)
        StopEvent.Reset();
    Report = TSimReport{};
    // Each run its own seed, so any run of a series can be replayed alone.
    Report.Seed = Options.Seed + Runs++;
    Report.PageCount = SimPageCount(Options);
    Random = TRandom(Report.Seed);
    Rx = TPageScanner(Options.Baud);
    LineFreeAt = {};
    LastSentAt = {};
    AnswerAt = {};
    NextReadyAt.reset();
    EndAt.reset();
    PoweredOn = false;
    EndOnClose = true;
    if (Port->HasSessions()) {
        // This run serves the updater's next session: not one the run before
        // served, nor one that ended before this run began.
        Port->HandleWatch();
        Session = std::max(LastSession, Port->Sessions().Ended) + 1;
    }
    const TSimTime start = TSimClock::now();
    TSimOutcome outcome = TSimOutcome::Passed;
    try {
        Serve();
    } catch (const TRunEnd& end) {
        outcome = end.Outcome;
        Report.Reason = end.Reason;
    }
    if (Port->HasSessions()) {
        // Decided before the notifications still pending are taken, which may
        // already belong to the next run.
        LastSession = std::min(Session, Port->Sessions().Begun);
        Port->HandleWatch();  // lifts the lock of an updater that has just let go
        // Switched off: what nobody is there to read must not greet the next session.
        if (!Port->Sessions().Held())
            Port->DropQueued();
    }
    Report.ElapsedMs = Ms(EndAt.value_or(TSimClock::now()) - start);
    Report.SkippedBytes = Rx.SkippedBytes();

    if (Options.Expect) {
        const std::string difference = ComparePages(Report, *Options.Expect);
        if (outcome == TSimOutcome::Passed && !difference.empty()) {
            outcome = TSimOutcome::Mismatch;
            Report.Reason = difference;
        }
    }
    Report.Outcome = outcome;
    Report.Passed = outcome == TSimOutcome::Passed;
    return Report;
}

void TSimulator::TImpl::Serve()
{
    if (Options.Silent)
        Pump(TSimTime::max());  // returns only by throwing: Stop, the updater's close or a lost port
    if (Options.StartOnOpen)
        Pump(TSimTime::max(), [this] { return Port->Sessions().Begun >= Session; });
    PowerOn();
    Pump(*Report.PoweredOnAt + std::chrono::milliseconds(Options.StartDelayMs));

    Report.Order = MakeOrder(Options.Order, Report.PageCount, Random);
    const auto plainWord = [this](int page) { return static_cast<std::uint16_t>(page | Options.Flags << 12); };

    if (Options.UnknownType >= 0)
        SendFrame(StatusFrame(static_cast<std::uint8_t>(Options.UnknownType), plainWord(Report.Order.front())));
    if (Options.Flood > 0)
        Flood();

    bool badPending = Options.BadPage >= 0;
    for (const std::uint16_t page : Report.Order) {
        if (page == Options.DefectiveAt) {
            SendFrame(StatusFrame(kFrameDefective, plainWord(page)));
            EndAt = LastSentAt;
            FinishSending();
            throw TRunEnd{TSimOutcome::Defective, "sent the device-defective report at page " + std::to_string(page) + ", as asked"};
        }
        std::uint16_t pageWord = 0;
        if (badPending) {
            // Takes the place of the first request; a conforming updater never answers it.
            badPending = false;
            if (Ask(Options.BadPage, pageWord, nullptr))
                throw TRunEnd{TSimOutcome::UpdaterFault, "the updater answered a request for page " +
                                                             std::to_string(Options.BadPage) + ", beyond its last page"};
        }
        TVarLoadPage kept;
        for (int requests = 1; !Ask(page, pageWord, &kept); ++requests) {
            if (requests > Options.Retries)
                throw TRunEnd{TSimOutcome::GaveUp, "no valid page frame for page " + std::to_string(page) + " after " +
                                                       std::to_string(requests) + " request" + (requests > 1 ? "s" : "")};
            ++Report.Retries;
        }
        Report.Received[page] = std::move(kept);
        const TSimTime writtenAt = AnswerAt + std::chrono::milliseconds(Options.WriteMs);
        Pump(writtenAt);
        NextReadyAt = writtenAt;
        SendFrame(StatusFrame(kFrameProgress, pageWord));
        NextReadyAt = LineFreeAt;  // the next request follows the report at once
        ++Report.ProgressReports;
    }
    EndAt = LastSentAt;
    FinishSending();
}

// Whatever the line held from the run before is gone, as the instrument's
// receiver and the updater's queue would be after switching off and on.
void TSimulator::TImpl::PowerOn()
{
    Port->DropQueued();
    Rx = TPageScanner(Options.Baud);
    PoweredOn = true;
    Report.PoweredOnAt = TSimClock::now();
}

// Requests far faster than any answer can come, none of them waited for: the line
// is not read until the last has gone out, so the updater's answers pile up at its
// end. Then one answer time-out passes with whatever comes thrown away, so that
// answers to the flood are not taken for answers to the run's own requests.
void TSimulator::TImpl::Flood()
{
    TBytes burst;
    burst.reserve(static_cast<std::size_t>(Options.Flood) * kStatusFrameSize);
    for (int i = 0; i < Options.Flood; ++i) {
        const auto nibble = Options.RandomFlags ? Random.Below(16) : Options.Flags;
        const auto pageWord = static_cast<std::uint16_t>(i % Report.PageCount | nibble << 12);
        const TBytes request = StatusFrame(kFramePageRequest, pageWord);
        burst.insert(burst.end(), request.begin(), request.end());
    }
    Report.Requests += Options.Flood;
    {
        Deaf = true;
        struct THearing {
            bool& Deaf;
            ~THearing() { Deaf = false; }
        } hearing{Deaf};
        Transmit(burst, TSimClock::now());
    }
    Pump(TSimClock::now() + std::chrono::milliseconds(Options.AnswerTimeoutMs), [this] {
        Rx.Discard();
        return false;
    });
    Rx.Discard();
}

// One page request and the wait for its answer. True when a valid page frame
// came; then `kept` (if given) holds its page.
bool TSimulator::TImpl::Ask(int page, std::uint16_t& pageWord, TVarLoadPage* kept)
{
    const auto nibble = Options.RandomFlags ? Random.Below(16) : Options.Flags;
    pageWord = static_cast<std::uint16_t>(page | nibble << 12);
    TBytes request = StatusFrame(kFramePageRequest, pageWord);
    if (Random.Chance(Options.Corrupt)) {
        request[kStatusFrameSize - 1] ^= 0xFF;  // the checksum can no longer match
        ++Report.CorruptedRequests;
    }
    ++Report.Requests;
    const TSimTime sentAt = SendFrame(request);
    const std::size_t frameSize = 14 + 2 * SimPageWords(Options, page);

    TPageScanner::TFound answer;
    const bool got = Pump(sentAt + std::chrono::milliseconds(Options.AnswerTimeoutMs), [&] {
        for (;;) {
            answer = Rx.Next(pageWord, frameSize);
            switch (answer.Verdict) {
            case TPageScanner::TVerdict::NeedMore:
                return false;
            case TPageScanner::TVerdict::Valid:
                if (!Random.Chance(Options.Drop))
                    return true;
                ++Report.DroppedFrames;
                break;
            case TPageScanner::TVerdict::BadChecksum:
                ++Report.ChecksumErrors;
                break;
            case TPageScanner::TVerdict::WrongType:
            case TPageScanner::TVerdict::WrongPageWord:
                ++Report.BadFrames;
                break;
            }
        }
    });
    if (!got) {
        // What is left starts with a sync byte: a frame that never completed.
        if (Rx.Discard() > 0)
            ++Report.IncompleteFrames;
        return false;
    }
    // The frame is not through before the line could have carried it.
    Pump(answer.CompleteAt);
    Report.TurnaroundMs.push_back(Ms(answer.CompleteAt - sentAt));
    AnswerAt = answer.CompleteAt;
    if (kept)
        *kept = PageOfFrame(answer.Frame);
    return true;
}

TBytes TSimulator::TImpl::StatusFrame(std::uint8_t type, std::uint16_t pageWord) const
{
    TStatusFrame f;
    f.Type = type;
    f.SwVersion = SwVersion;
    f.HwMinor = HwVersion.Minor;
    f.HwRevision = HwVersion.Revision;
    f.HwMajor = HwVersion.Major;
    f.PageWord = pageWord;
    return BuildStatusFrame(f);
}

// Every frame goes out through here, sometimes behind a burst of noise.
TSimTime TSimulator::TImpl::SendFrame(const TBytes& frame)
{
    const TSimTime now = TSimClock::now();
    const TSimTime readyAt = std::min(NextReadyAt.value_or(now), now);
    NextReadyAt.reset();
    if (Random.Chance(Options.Garbage)) {
        TBytes noise(1 + Random.Below(kMaxNoise));
        for (std::uint8_t& b : noise) {
            // Never a sync byte, so the noise can never begin a frame.
            b = static_cast<std::uint8_t>(Random.Below(255));
            if (b >= kSync)
                ++b;
        }
        ++Report.GarbageBursts;
        Transmit(noise, readyAt);
    }
    if (frame.size() > 1 && Random.Chance(Options.Split)) {
        const auto cut = static_cast<std::ptrdiff_t>(1 + Random.Below(static_cast<std::uint32_t>(frame.size() - 1)));
        ++Report.SplitFrames;
        Transmit(TBytes(frame.begin(), frame.begin() + cut), readyAt);
        LineFreeAt = std::max(TSimClock::now(), LineFreeAt) + kSplitPause;
        return Transmit(TBytes(frame.begin() + cut, frame.end()), LineFreeAt);
    }
    // Behind a burst of noise the frame follows it at once.
    return Transmit(frame, readyAt);
}

// Puts the bytes on the line no faster than the baud rate carries them. Each
// slice is handed over at the absolute moment its last byte would have
// arrived, so no byte reaches the updater early and waits do not add up.
// The line starts on them when they are ready (readyAt, no later than now) and
// it is free. Returns the moment the last byte has arrived.
TSimTime TSimulator::TImpl::Transmit(const TBytes& bytes, TSimTime readyAt)
{
    const TSimTime start = std::max(std::min(readyAt, TSimClock::now()), LineFreeAt);
    const std::size_t chunk = ByteTime == TSimClock::duration::zero() ? bytes.size() : ChunkBytes;
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        const std::size_t count = std::min(chunk, bytes.size() - at);
        Pump(start + ByteTime * static_cast<long>(at + count));
        WriteAll(bytes.data() + at, count);
    }
    const TSimTime end = start + ByteTime * static_cast<long>(bytes.size());
    LineFreeAt = end;
    LastSentAt = end;
    return end;
}

void TSimulator::TImpl::WriteAll(const std::uint8_t* data, std::size_t count)
{
    while (count > 0) {
        std::size_t n = 0;
        try {
            n = Port->Write(data, count);
        } catch (const EError& e) {
            PortLost(e);
        }
        if (n > 0) {
            Report.BytesOut += n;
            data += n;
            count -= n;
        } else if (!Pump(TSimClock::now() + std::chrono::milliseconds(Options.AnswerTimeoutMs), {}, true)) {
            // A real line never blocks; a full queue means nobody has read for a long time.
            throw TRunEnd{TSimOutcome::GaveUp, Port->Path() + ": the updater does not read the line"};
        }
    }
}

// A pty drops what the updater has not read yet when it closes, so after the
// last frame the instrument stays until the updater lets go of the line; that
// close is then the expected end, not a run cut short.
void TSimulator::TImpl::FinishSending()
{
    Port->DrainOutput(StopEvent);
    if (!Port->HasSessions())
        return;
    EndOnClose = false;
    Pump(TSimClock::now() + std::chrono::milliseconds(Options.AnswerTimeoutMs), [this] {
        const TSimPort::TSessions& s = Port->Sessions();
        return s.Ended >= Session || !s.Held();
    });
}

// Services the line until `deadline`: reads what arrives and notes the
// updater's opens and closes. Returns true as soon as `ready` holds (or, with
// wantWrite, the port takes more bytes), false at the deadline. Stop and a
// lost port end the run from here.
bool TSimulator::TImpl::Pump(TSimTime deadline, const std::function<bool()>& ready, bool wantWrite)
{
    for (;;) {
        if (ready && ready())
            return true;
        const bool due = TSimClock::now() >= deadline;
        TSimPort::TReady found;
        try {
            found = Port->Wait(StopEvent, deadline, wantWrite, !Deaf);
        } catch (const EError& e) {
            PortLost(e);
        }
        if (found.Stop)
            throw TRunEnd{TSimOutcome::Stopped, Options.Silent ? "stopped (a silent instrument never completes a run)"
                                                               : "stopped before the run was over"};
        if (found.Watch) {
            Port->HandleWatch();
            if (EndOnClose && Port->Sessions().Ended >= Session)
                throw TRunEnd{TSimOutcome::PortClosed, Port->Path() + ": the updater closed the line"};
        }
        if (found.Input)
            ReadAvailable();
        if (found.Output)
            return true;
        if (due)
            return ready && ready();
    }
}

void TSimulator::TImpl::ReadAvailable()
{
    std::uint8_t buffer[4096];
    bool got = false;
    for (;;) {
        std::size_t n = 0;
        try {
            n = Port->Read(buffer, sizeof buffer);
        } catch (const EError& e) {
            // The other end is gone. What came first is judged before the next
            // wait reports the loss again.
            if (!got)
                PortLost(e);
            return;
        }
        if (n == 0)
            return;
        got = true;
        if (PoweredOn) {
            Report.BytesIn += n;
            Rx.Feed(buffer, n, TSimClock::now());
        }
    }
}

void TSimulator::TImpl::PortLost(const EError& error)
{
    throw TRunEnd{TSimOutcome::PortClosed, error.Message()};
}

TSimulator::TSimulator(TSimOptions options)
{
    ValidateSimOptions(options);
    FImpl = std::make_unique<TImpl>(std::move(options));
}

TSimulator::~TSimulator() = default;

bool TSimulator::CanCreatePty()
{
    return TSimPort::CanCreatePty();
}

std::string TSimulator::OpenPty()
{
    if (FImpl->Port)
        throw EError("The simulator already has a port");
    FImpl->Port = TSimPort::CreatePty(FImpl->Options.LinkPath);
    return FImpl->Port->Path();
}

void TSimulator::AttachPort(const std::string& path)
{
    if (FImpl->Port)
        throw EError("The simulator already has a port");
    if (!FImpl->Options.LinkPath.empty() || FImpl->Options.StartOnOpen)
        throw EError("A link and switching on at the updater's open need a pty of the simulator's own");
    FImpl->Port = TSimPort::Attach(path);
}

TSimReport TSimulator::Run()
{
    return FImpl->Run();
}

void TSimulator::Stop() noexcept
{
    FImpl->StopEvent.Set();
}
