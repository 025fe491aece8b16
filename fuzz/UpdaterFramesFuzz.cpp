// The updater core's frame search on any byte stream, delivered in chunks the
// fuzzer chooses, during a run with a file loaded.
//
// Input: byte 0 answers the core's questions (bit i the i-th question after the
// start question, which is answered Yes; later ones No); then records of one
// length byte n and n bytes, each record one delivery of the I/O thread.
//
// Properties: no crash or hang; every frame the core acts on carries a valid
// checksum and comes from the stream in order; every page frame sent answers the
// request just acted on with the loaded page; after each delivery fewer than 12
// bytes stay buffered, unless an error ended the delivery, which leaves the
// frame that caused it in front, reported to the view.

#include "FuzzFixtures.h"
#include "FuzzSupport.h"

#include "protocol/Frames.h"
#include "protocol/Updater.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace {

bool ChecksumHolds(const std::uint8_t* frame, std::size_t size)
{
    const auto sent = static_cast<std::uint16_t>(frame[size - 2] | frame[size - 1] << 8);
    return sent == CalcCrc(0, frame + 1, static_cast<std::uint16_t>(size - 3));
}

class TFuzzIO : public TLinkIO {
public:
    std::vector<TBytes> Sent;
    bool StopRequested = false;
    bool IsSuspended = true;

    void Send(const TBytes& data) override { Sent.push_back(data); }
    std::size_t PendingBytes() const override { return 0; }
    void RequestStop() override { StopRequested = true; }
    void Terminate() override {}
    void Resume() override { IsSuspended = false; }
    bool Suspended() const override { return IsSuspended; }
    bool WaitStopped(int) override { return true; }
};

class TFuzzPort : public TLinkPort {
public:
    TFuzzIO* LastIO = nullptr;

    void SetPortName(const std::string& name) override { FName = name; }
    const std::string& PortName() const override { return FName; }
    bool PortOpen() const override { return false; }
    EError LastOpenError() const override { return EError({}); }
    void Resume() override {}
    bool Suspended() const override { return false; }
    void Stop() override {}
    void WaitFor() override {}
    std::unique_ptr<TLinkIO> CreateIOThread() override
    {
        auto io = std::make_unique<TFuzzIO>();
        LastIO = io.get();
        return io;
    }

private:
    std::string FName;
};

// Records what the core acts on and checks it as it happens.
class TFuzzView : public TUpdaterView, public TRunObserver {
public:
    TFuzzView(std::uint8_t answers, const TUpdateFile& file, const TBytes& stream)
        : FAnswers(answers), FFile(file), FStream(stream)
    {
    }

    std::vector<TRunEnd> Ends;
    std::size_t FramesSent = 0;

    void ShowProgress(int position, int max) override { FUZZ_REQUIRE(position >= 0 && position <= std::max(max, 0)); }
    bool AskYesNo(TQuestion question, const std::string&, const std::string&) override
    {
        if (question == TQuestion::Start)
            return true;
        const bool yes = FAsked < 8 && (FAnswers >> FAsked & 1) != 0;
        ++FAsked;
        return yes;
    }
    void ShowMessage(TRunOutcome, const std::string&, const std::string&) override {}
    bool ChooseFile(std::string&) override { return false; }
    std::optional<std::string> SelectedPort() override { return std::string("fuzz"); }

    void FrameReceived(const std::uint8_t* frame, std::size_t size) override
    {
        FUZZ_REQUIRE(size == kStatusFrameSize);
        FUZZ_REQUIRE(frame[0] == kSync && ChecksumHolds(frame, size));
        // Taken from the stream in order, each byte acted on at most once.
        const auto found = std::search(FStream.begin() + static_cast<std::ptrdiff_t>(FCursor), FStream.end(),
                                       frame, frame + size);
        FUZZ_REQUIRE(found != FStream.end());
        FCursor = static_cast<std::size_t>(found - FStream.begin()) + size;
        FLastReceived.assign(frame, frame + size);
    }

    void PageSent(std::uint16_t pageNumber, const TBytes& frame) override
    {
        ++FramesSent;
        FUZZ_REQUIRE(FLastReceived.size() == kStatusFrameSize);
        const TStatusFrame request = TStatusFrame::Decode(FLastReceived.data());
        FUZZ_REQUIRE(request.Type == kFramePageRequest && request.PageNumber() == pageNumber);
        const TVarLoadPage* page = FFile.Pages.Find(request.PageNumber());
        FUZZ_REQUIRE(page != nullptr);
        FUZZ_REQUIRE(frame.size() == 14 + 2 * page->Words.size());
        FUZZ_REQUIRE(frame[0] == kSync && frame[1] == kFramePage);
        FUZZ_REQUIRE((frame[2] | frame[3] << 8) == request.PageWord);
        FUZZ_REQUIRE(std::equal(page->Header.begin(), page->Header.end(), frame.begin() + 4));
        for (std::size_t i = 0; i < page->Words.size(); ++i)
            FUZZ_REQUIRE((frame[12 + 2 * i] | frame[13 + 2 * i] << 8) == page->Words[i]);
        FUZZ_REQUIRE(ChecksumHolds(frame.data(), frame.size()));
    }

    void RunEnded(const TRunEnd& end) override { Ends.push_back(end); }

private:
    std::uint8_t FAnswers;
    int FAsked = 0;
    const TUpdateFile& FFile;
    const TBytes& FStream;
    std::size_t FCursor = 0;
    TBytes FLastReceived;
};

bool IsRunErrorOutcome(TRunOutcome outcome)
{
    return outcome == TRunOutcome::HwIncompatible || outcome == TRunOutcome::SwIncompatible ||
           outcome == TRunOutcome::PageError || outcome == TRunOutcome::Defective;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static TScratchDir scratch;
    static const TBytes packed = fixture::PackedFile();
    static const TUpdateFile file = ParseUpdateFile(packed.data(), packed.size());
    static const std::string path = [] {
        const std::string p = scratch / "fixture.upk";
        WriteFileBytes(p, packed.data(), packed.size());
        return p;
    }();

    if (size == 0)
        return 0;
    TBytes stream;  // everything delivered so far, in order
    TFuzzView view(data[0], file, stream);
    TFuzzPort* port = nullptr;
    TUpdater updater(view, [&port] {
        auto p = std::make_unique<TFuzzPort>();
        port = p.get();
        return p;
    });
    updater.AttachObserver(view);
    updater.LinkSetUp();
    updater.SetFileNameEdit(path);
    updater.SetDialogFileName(path);
    updater.ActionProgramExecute();
    FUZZ_REQUIRE(updater.Running() && updater.PageSize() == file.PageSize);
    port->OnOpen();  // the connector's open step
    TFuzzIO* io = port->LastIO;
    FUZZ_REQUIRE(io != nullptr && io->OnReceive);

    TBytes buffer;
    std::size_t pos = 1;
    // The real I/O thread delivers nothing more once asked to stop, nor after a delivery raised.
    while (pos < size && !io->StopRequested) {
        const std::size_t n = std::min<std::size_t>(data[pos], size - pos - 1);
        const std::uint8_t* chunk = data + pos + 1;
        pos += 1 + n;
        if (n == 0)
            continue;
        stream.insert(stream.end(), chunk, chunk + n);
        buffer.insert(buffer.end(), chunk, chunk + n);
        try {
            io->OnReceive(buffer);
        } catch (const ERunError& e) {
            FUZZ_REQUIRE(IsRunErrorOutcome(e.Outcome()));
            // One end: this error's, or the final message's that ended the run before it (a waiver
            // in the same frame, the last page reported earlier in the same delivery).
            FUZZ_REQUIRE(view.Ends.size() == 1);
            FUZZ_REQUIRE((view.Ends[0].Outcome == e.Outcome() && view.Ends[0].Text == e.Message()) ||
                         view.Ends[0].ByFinalMessage());
            FUZZ_REQUIRE(updater.LastError() == e.Message());
            FUZZ_REQUIRE(buffer.size() >= kStatusFrameSize && IsValidStatusFrame(buffer.data()));
            break;
        }
        FUZZ_REQUIRE(buffer.size() < kStatusFrameSize);
        // A run that ended asked its I/O thread to stop; none ends twice.
        FUZZ_REQUIRE(view.Ends.size() <= 1);
        FUZZ_REQUIRE(view.Ends.empty() || io->StopRequested);
    }
    FUZZ_REQUIRE(io->Sent.size() == view.FramesSent);
    return 0;
}
