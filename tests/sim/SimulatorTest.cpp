/*
 * Runs the simulator on a pseudo-terminal, mostly against a scripted updater, and compares what
 * the two ends recorded. RunPair carries the usual path: the simulator's run goes on in a second
 * thread, the updater serves the same line in the test's thread, and the report of one is set
 * beside the log of the other. The expected page bytes and byte counts come from the file that
 * MakeFile packs, through Records and FrameBytes. Later tests start and stop runs by hand to cover
 * Stop, several runs on one line, exclusive locks and the loss of a port. Others feed the page
 * scanner, the option parsers and the option checks directly, without a line. A line has to be
 * opened by the simulator before an updater can be given its path.
 */
#include "sim/Simulator.h"

#include "sim/ScriptedUpdater.h"
#include "support/Files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <numeric>
#include <pty.h>
#include <thread>

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

namespace {

// A long answer time-out for runs in which nothing should time out: a correct
// run never waits for it, so it costs nothing and no slow moment can fake a retry.
constexpr int kNeverMs = 5000;
// For runs in which an answer is meant to go missing: every such page waits this long.
constexpr int kMissingMs = 300;

// Page data free of sync bytes, so every count of the receivers is exact.
TUpdateFile MakeFile(int pages, std::uint16_t pageSize = 24)
{
    // The file goes through the packer and then the parser, so the tests get it in the form a file
    // read from disk would have. The versions set here are the ones the simulator falls back on
    // when a test configures none.
    TPackOptions pack;
    pack.PageSize = pageSize;
    pack.HwMajor = 2;
    pack.HwMinor = 105;
    pack.HwRevision = 3;
    pack.SwList = {0x1203};
    pack.PageHeader = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
    // A page size counts the page header too: a 24-byte page holds 8 header bytes and 16 bytes of
    // data, which is 8 words and makes a frame of 30 bytes.
    TBytes image(static_cast<std::size_t>(pages) * (pageSize - kPageHeaderSize));
    // Small pages get different content, so a page stored in another's place shows up. With 16
    // data bytes a page, page 0 starts with 3, page 1 with 16 * 7 + 3 = 115 and page 2 with 227.
    // The pattern repeats after 256 bytes, so 264-byte pages are alike.
    for (std::size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<std::uint8_t>(i * 7 + 3);
        if (image[i] == kSync)
            image[i] = 0x56;
    }
    const TBytes bytes = PackUpdateFile(image, pack);
    return ParseUpdateFile(bytes.data(), bytes.size(), "test.upk");
}

// Base options for a run that should pass: the file supplies the page count, the page size and the
// content to check against. Baud 0 leaves out the pacing by line rate, so a test of timing has to
// set a rate itself.
TSimOptions OptionsFor(const TUpdateFile& file, int answerTimeoutMs = kNeverMs)
{
    TSimOptions options;
    options.Expect = file;
    options.Baud = 0;
    options.AnswerTimeoutMs = answerTimeoutMs;
    return options;
}

// Both views of one run. The report is the instrument's own account and the log is what arrived at
// the far end, so a count in one can be checked against the other.
struct TPairRun {
    TSimReport Report;
    TScriptedUpdater::TLog Log;
};

// Runs the simulator on its own pty in a second thread against the scripted
// updater in this one. With holdLine the updater keeps the line open after its
// run has ended, until the simulator's run is over too.
TPairRun RunPair(const TSimOptions& options, const TUpdateFile& file, TScriptedUpdater::TShape shape = {},
                 std::chrono::milliseconds serveLimit = 20s, bool holdLine = false)
{
    // The pty has to exist before the updater opens its path, so it is made here and not in the
    // thread. The simulator and the updater are also declared ahead of the thread because its
    // lambda uses both by reference until the join.
    TSimulator sim(options);
    const std::string path = sim.OpenPty();
    TScriptedUpdater updater(file);
    updater.Shape = std::move(shape);
    updater.HoldLine = holdLine;

    // The promise carries either the report or an exception out of the thread. An exception that
    // left the thread function itself would end the whole test program.
    std::promise<TSimReport> done;
    std::future<TSimReport> report = done.get_future();
    std::thread runner([&] {
        try {
            done.set_value(sim.Run());
        } catch (...) {
            done.set_exception(std::current_exception());
        }
        // Releases an updater that is still serving when the simulator has ended, for instance
        // after it gave up on a page, and one that is holding the line. The result is stored
        // first, so it is normally ready soon after Serve returns.
        updater.Stop();
    });
    TPairRun run;
    // Serve blocks this thread until the updater's run is over, and any shape function is
    // therefore called in this thread too.
    run.Log = updater.Serve(path, serveLimit);
    // A run that hangs must not hang the test program. The failure is noted and the simulator
    // stopped, so that the join below can return.
    if (report.wait_for(20s) != std::future_status::ready) {
        ADD_FAILURE() << "the simulator did not end";
        sim.Stop();
    }
    // The join comes before get, because get rethrows an exception from the run, and leaving this
    // function with a joinable thread would terminate the program.
    runner.join();
    run.Report = report.get();
    return run;
}

// The page records of the file, as the simulator's --out writes them.
TBytes Records(const TUpdateFile& file)
{
    // A record is the page header followed by the words, low byte first: 0x1234 becomes 0x34,
    // 0x12. The frame's sync byte, type, page word and checksum are left out, so the result
    // compares directly with ReceivedImage.
    TBytes out;
    for (const auto& [index, page] : file.Pages) {
        out.insert(out.end(), page.Header.begin(), page.Header.end());
        for (std::uint16_t w : page.Words) {
            out.push_back(static_cast<std::uint8_t>(w));
            out.push_back(static_cast<std::uint8_t>(w >> 8));
        }
    }
    return out;
}

// The bytes of one correct answer for each page of the file, which is what a run without retries
// receives. Besides the words a frame has 14 bytes: sync, type, two of page word, eight of page
// header and two of checksum. A page of 8 words makes 30, so four such pages make 120.
std::uint64_t FrameBytes(const TUpdateFile& file)
{
    std::uint64_t sum = 0;
    for (const auto& [index, page] : file.Pages)
        sum += 14 + 2 * page.Words.size();
    return sum;
}

// --- the normal run -----------------------------------------------------------

TEST(SimulatorRun, FullRunAgainstTheExpectedFilePassesAndKeepsEveryPage)
{
    const TUpdateFile file = MakeFile(4);
    const TPairRun run = RunPair(OptionsFor(file), file);

    EXPECT_EQ(run.Log.End, "completed");
    EXPECT_TRUE(run.Report.Passed) << run.Report.Reason;
    EXPECT_EQ(run.Report.Outcome, TSimOutcome::Passed);
    EXPECT_EQ(run.Report.Reason, "");
    EXPECT_EQ(ReceivedImage(run.Report), Records(file));

    // Request, progress report, request, ... each for the next page, with the file's versions.
    std::vector<std::pair<int, int>> traffic;
    // Type 2 is a page request and type 1 a progress report. The exact order matters: a report has
    // to follow the page it confirms and come before the next request, and the one for page 3 is
    // what makes the updater end as completed.
    for (const TStatusFrame& f : run.Log.Frames)
        traffic.emplace_back(f.Type, f.PageNumber());
    EXPECT_THAT(traffic, ElementsAre(std::pair(2, 0), std::pair(1, 0), std::pair(2, 1), std::pair(1, 1),
                                     std::pair(2, 2), std::pair(1, 2), std::pair(2, 3), std::pair(1, 3)));
    const TStatusFrame first = run.Log.Frames.front();
    EXPECT_EQ(first.SwVersion, 0x1203);
    EXPECT_EQ(first.HwMinor, 105);
    EXPECT_EQ(first.HwRevision, 3);
    EXPECT_EQ(first.HwMajor, 2);
    EXPECT_EQ(first.Flags(), 0);
}

TEST(SimulatorRun, ConfiguredVersionsFlagsAndLoadingAreWhatTheRequestsCarry)
{
    const TUpdateFile file = MakeFile(2);
    TSimOptions options = OptionsFor(file);
    options.SwVersion = ParseSwVersion("15.0.7.1");
    options.HwVersion = ParseHwVersion("9.300.17");
    options.Loading = true;
    options.Flags = 0xB;
    const TPairRun run = RunPair(options, file);

    ASSERT_TRUE(run.Report.Passed) << run.Report.Reason;
    for (const TStatusFrame& f : run.Log.Frames) {
        EXPECT_EQ(f.SwVersion, 0xF071);
        EXPECT_EQ(f.HwMinor, 300);
        EXPECT_EQ(f.HwRevision, 17);
        EXPECT_EQ(f.HwMajor, 0xFF);  // loading overrides the major 9
        EXPECT_EQ(f.Flags(), 0xB);
    }
}

// That the flags come back is shown by the run passing: an answer whose page word has another flag
// nibble is refused, as the OtherFlagNibble case shows. The fixed seed keeps the draw the same
// from run to run.
TEST(SimulatorRun, RandomFlagsVaryPerRequestAndComeBackInThePageFrames)
{
    const TUpdateFile file = MakeFile(12);
    TSimOptions options = OptionsFor(file);
    options.RandomFlags = true;
    options.Seed = 7;
    const TPairRun run = RunPair(options, file);

    ASSERT_TRUE(run.Report.Passed) << run.Report.Reason;
    std::vector<int> nibbles;
    for (const TStatusFrame& f : run.Log.OfType(kFramePageRequest))
        nibbles.push_back(f.Flags());
    // std::unique drops only neighbouring duplicates, hence the sort. Twelve requests must show at
    // least four different nibbles.
    std::sort(nibbles.begin(), nibbles.end());
    EXPECT_GT(std::unique(nibbles.begin(), nibbles.end()) - nibbles.begin(), 3);
}

TEST(SimulatorRun, ContentThatDiffersFromTheExpectedFileFailsTheVerdict)
{
    const TUpdateFile file = MakeFile(3);
    // Data words start at offset 12 of the frame, so the low byte of word 5 is at 12 + 10 = 22.
    // Without the new checksum the simulator would refuse the frame and ask again, and the
    // comparison of content would not be reached.
    const TPairRun run = RunPair(OptionsFor(file), file, [](const TStatusFrame& request, int, TBytes frame) {
        if (request.PageNumber() == 2) {
            frame[12 + 2 * 5] ^= 0x10;  // word 5, low byte
            ResealPageFrame(frame);
        }
        return frame;
    });

    EXPECT_EQ(run.Log.End, "completed");
    EXPECT_EQ(run.Report.Outcome, TSimOutcome::Mismatch);
    EXPECT_FALSE(run.Report.Passed);
    EXPECT_EQ(run.Report.Retries, 0);  // a sound frame with the wrong content is not asked for again
    EXPECT_THAT(run.Report.MismatchedPages, ElementsAre(2));
    EXPECT_THAT(run.Report.Reason, HasSubstr("page 2"));
    EXPECT_THAT(run.Report.Reason, HasSubstr("word 5"));
}

TEST(SimulatorRun, WithoutExpectedFileThePageSizeSetsTheFrameLength)
{
    // The updater's file has 24-byte pages; the instrument expects 40-byte ones.
    const TUpdateFile file = MakeFile(2, 24);
    TSimOptions options;
    options.Pages = 2;
    options.PageSize = 40;
    options.Baud = 0;
    options.AnswerTimeoutMs = kMissingMs;
    // With no retry allowed, one incomplete frame is enough to end the run, after a single answer
    // time-out.
    options.Retries = 0;
    const TPairRun run = RunPair(options, file);

    EXPECT_EQ(run.Report.Outcome, TSimOutcome::GaveUp);
    EXPECT_EQ(run.Report.IncompleteFrames, 1);  // 30 bytes came, 46 were due

    // The same options with just the page size put right must pass, which pins the failure above
    // on the frame length. The content is compared by the test, since the simulator was given no
    // file to check against.
    options.PageSize = 24;
    const TPairRun good = RunPair(options, file);
    EXPECT_TRUE(good.Report.Passed) << good.Report.Reason;
    EXPECT_EQ(ReceivedImage(good.Report), Records(file));
}

// Two retries mean three requests in all, so the run lasts about three time-outs of 100 ms. The
// shape returns no bytes, which the updater still counts as an answer although nothing goes onto
// the line.
TEST(SimulatorRun, UnansweredPageIsAskedForAgainThenGivenUp)
{
    const TUpdateFile file = MakeFile(3);
    TSimOptions options = OptionsFor(file, 100);
    options.Retries = 2;
    const TPairRun run = RunPair(options, file, [](const TStatusFrame&, int, TBytes) { return TBytes{}; });

    EXPECT_EQ(run.Report.Outcome, TSimOutcome::GaveUp);
    EXPECT_FALSE(run.Report.Passed);
    EXPECT_THAT(run.Log.RequestedPages(), ElementsAre(0, 0, 0));
    EXPECT_EQ(run.Report.Retries, 2);
    EXPECT_EQ(run.Report.Reason, "no valid page frame for page 0 after 3 requests");
    EXPECT_TRUE(run.Report.Received.empty());
}

TEST(SimulatorRun, AnAnswerToTheBadPageIsTheUpdatersFault)
{
    // This updater's file reaches page 9, which the instrument's file does not have.
    const TUpdateFile served = MakeFile(10);
    // The instrument knows pages 0 to 3 and asks for page 9 first. The served file ends at page 9,
    // so this updater answers where it ought to refuse, and the run must end there without going
    // on to page 0.
    TSimOptions options = OptionsFor(MakeFile(4));
    options.BadPage = 9;
    const TPairRun run = RunPair(options, served);

    EXPECT_EQ(run.Report.Outcome, TSimOutcome::UpdaterFault);
    EXPECT_THAT(run.Report.Reason, HasSubstr("page 9"));
    EXPECT_THAT(run.Log.RequestedPages(), ElementsAre(9));
}

// --- strict checks of each page frame ------------------------------------------

struct TAnswerFault {
    // One way to spoil an answer. Spoil gets the correct frame and returns the bytes to send
    // instead. Counter points at the field of the report that must go up, and nullptr stands for a
    // fault that leaves no count but the retry.
    const char* Name;
    std::function<TBytes(TBytes)> Spoil;
    int TSimReport::*Counter;  // the count that must show it, or nullptr
    // GoogleTest finds this by argument-dependent lookup and prints the name where it would
    // otherwise dump the bytes of the struct.
    friend void PrintTo(const TAnswerFault& f, std::ostream* os) { *os << f.Name; }
};

class SimulatorAnswerFault : public ::testing::TestWithParam<TAnswerFault> {};

// The first answer for page 1 is spoilt; the instrument must refuse it and ask again.
TEST_P(SimulatorAnswerFault, IsRefusedAndThePageAskedForAgain)
{
    const TUpdateFile file = MakeFile(3);
    const TAnswerFault& fault = GetParam();
    // The index is the number of answers sent before. Page 0 takes index 0, so the first answer
    // for page 1 has index 1 and is spoilt, while the answer to the repeated request has index 2
    // and goes out intact.
    const TPairRun run = RunPair(OptionsFor(file, kMissingMs), file, [&](const TStatusFrame& request, int index, TBytes frame) {
        return request.PageNumber() == 1 && index == 1 ? fault.Spoil(std::move(frame)) : frame;
    });

    EXPECT_TRUE(run.Report.Passed) << run.Report.Reason;
    EXPECT_EQ(ReceivedImage(run.Report), Records(file));
    EXPECT_THAT(run.Log.RequestedPages(), ElementsAre(0, 1, 1, 2));
    EXPECT_EQ(run.Report.Retries, 1);
    // The loop checks the other counters too, so a fault that is counted twice or under the wrong
    // heading fails. For NoAnswer the pointer is null and equals none of them, so all three must
    // stay at 0.
    for (int TSimReport::*counter : {&TSimReport::ChecksumErrors, &TSimReport::BadFrames, &TSimReport::IncompleteFrames})
        EXPECT_EQ(run.Report.*counter, counter == fault.Counter ? 1 : 0);
    // Both requests for page 1 carried the same page word, and the good answer echoed it.
    const auto requests = run.Log.OfType(kFramePageRequest);
    // The requests were for pages 0, 1, 1 and 2, so entries 1 and 2 are the two for page 1.
    EXPECT_EQ(requests[1].PageWord, requests[2].PageWord);
}

// Changes a frame and then makes its checksum fit again, so that the simulator has to find the
// fault by another check than the checksum. The change may alter the length, as the checksum is
// worked out from the new size and written to the last two bytes.
TBytes Resealed(TBytes frame, const std::function<void(TBytes&)>& change)
{
    change(frame);
    ResealPageFrame(frame);
    return frame;
}

// Bytes 2 and 3 are the page word, low byte first: bits 0 to 11 are the page number and the top
// nibble the flags. For page 1 the changes turn 0x0001 into 0x1001, 0x0002 and 0x0801. A frame one
// word short brings 28 of 30 bytes and stays incomplete. One word too many brings 32, of which the
// first 30 are taken as the frame, so its last two bytes are not the checksum. GoogleTest needs
// the names to be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Faults, SimulatorAnswerFault,
    ::testing::Values(
        TAnswerFault{"DataByteFlipped", [](TBytes f) { f[13] ^= 0x01; return f; }, &TSimReport::ChecksumErrors},
        TAnswerFault{"ChecksumHighByteFirst",
                     [](TBytes f) { std::swap(f[f.size() - 1], f[f.size() - 2]); return f; }, &TSimReport::ChecksumErrors},
        TAnswerFault{"OtherFlagNibble",
                     [](TBytes f) { return Resealed(f, [](TBytes& b) { b[3] ^= 0x10; }); }, &TSimReport::BadFrames},
        TAnswerFault{"OtherPageNumber",
                     [](TBytes f) { return Resealed(f, [](TBytes& b) { b[2] = 2; }); }, &TSimReport::BadFrames},
        TAnswerFault{"PageNumberBit11Set",
                     [](TBytes f) { return Resealed(f, [](TBytes& b) { b[3] |= 0x08; }); }, &TSimReport::BadFrames},
        TAnswerFault{"NotAPageFrame",
                     [](TBytes f) { return Resealed(f, [](TBytes& b) { b[1] = 0x13; }); }, &TSimReport::BadFrames},
        TAnswerFault{"OneWordShort",
                     [](TBytes f) { return Resealed(f, [](TBytes& b) { b.erase(b.begin() + 12, b.begin() + 14); }); },
                     &TSimReport::IncompleteFrames},
        TAnswerFault{"OneWordTooMany",
                     [](TBytes f) { return Resealed(f, [](TBytes& b) { b.insert(b.begin() + 12, {0x11, 0x22}); }); },
                     &TSimReport::ChecksumErrors},
        TAnswerFault{"NoAnswer", [](TBytes) { return TBytes{}; }, nullptr}),
    [](const auto& info) { return std::string(info.param.Name); });

// --- faults the instrument makes on request ------------------------------------

struct TInstrumentFault {
    // One fault that the simulator makes by itself. Set changes the base options before the run,
    // and Check gets both views of it afterwards. Pages and the time-out are given per case
    // because a fault that loses frames waits out the time-out again and again.
    const char* Name;
    int Pages;
    int AnswerTimeoutMs;
    std::function<void(TSimOptions&)> Set;
    std::function<void(const TPairRun&)> Check;
    friend void PrintTo(const TInstrumentFault& f, std::ostream* os) { *os << f.Name; }
};

class SimulatorInstrumentFault : public ::testing::TestWithParam<TInstrumentFault> {};

TEST_P(SimulatorInstrumentFault, ChangesTheTrafficAsDocumented)
{
    // The silent instrument gets a serve limit of 300 ms, since nothing would end the updater's
    // run before that limit. The other cases get 20 s, which is there to catch a hang. The line is
    // held only for the bad-page case, where closing it would end the run as PortClosed before the
    // retries.
    const TInstrumentFault& fault = GetParam();
    const TUpdateFile file = MakeFile(fault.Pages);
    TSimOptions options = OptionsFor(file, fault.AnswerTimeoutMs);
    fault.Set(options);
    // An updater that has met a bad page stops answering but keeps the line, so
    // the instrument's own retries show.
    const TPairRun run = RunPair(options, file, {}, options.Silent ? 300ms : 20s, options.BadPage >= 0);
    fault.Check(run);
}

// Requests, repeats included, and progress reports, each 12 bytes long. A frame of unknown type is
// not in this sum, so the check for that case adds one.
int StatusFramesSent(const TSimReport& r)
{
    return r.Requests + r.ProgressReports;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SimulatorInstrumentFault,
    ::testing::Values(
        TInstrumentFault{"Garbage", 4, kNeverMs, [](TSimOptions& o) { o.Garbage = 1.0; },
                         [](const TPairRun& run) {
                             EXPECT_TRUE(run.Report.Passed) << run.Report.Reason;
                             // A burst before every frame, none of it able to start a frame.
                             EXPECT_EQ(run.Report.GarbageBursts, StatusFramesSent(run.Report));
                             EXPECT_EQ(run.Log.BadCandidates, 0u);
                             EXPECT_GT(run.Log.SkippedBytes, 0u);
                             // Whatever was sent beyond the 12-byte frames must be what the
                             // updater skipped while looking for a sync byte. Four pages make 8
                             // frames, so 96 bytes are frames and the rest is garbage. A burst
                             // comes before a frame, so none is left unread in the updater's
                             // buffer at the end.
                             EXPECT_EQ(run.Log.SkippedBytes, run.Report.BytesOut - 12u * StatusFramesSent(run.Report));
                         }},
        TInstrumentFault{"Split", 4, kNeverMs, [](TSimOptions& o) { o.Split = 1.0; },
                         [](const TPairRun& run) {
                             EXPECT_TRUE(run.Report.Passed) << run.Report.Reason;
                             // Every frame in two parts, and still every one of them whole at the far end.
                             EXPECT_EQ(run.Report.SplitFrames, StatusFramesSent(run.Report));
                             // A frame that arrives in two reads has to wait in the updater's
                             // buffer until all 12 bytes are there. A bad candidate would mean
                             // that bytes were lost or mixed between the parts.
                             EXPECT_EQ(run.Log.BadCandidates, 0u);
                         }},
        TInstrumentFault{"Corrupt", 6, kMissingMs, [](TSimOptions& o) { o.Corrupt = 0.3; o.Seed = 3; o.Retries = 10; },
                         [](const TPairRun& run) {
                             EXPECT_TRUE(run.Report.Passed) << run.Report.Reason;
                             EXPECT_GT(run.Report.CorruptedRequests, 0);
                             // The updater throws each broken request away; each costs one retry.
                             EXPECT_GE(run.Log.BadCandidates, static_cast<std::size_t>(run.Report.CorruptedRequests));
                             EXPECT_EQ(run.Report.Retries, run.Report.CorruptedRequests);
                             // The requests that the updater could decode and those that were
                             // corrupted must add up to the number sent.
                             EXPECT_EQ(static_cast<int>(run.Log.OfType(kFramePageRequest).size()),
                                       run.Report.Requests - run.Report.CorruptedRequests);
                         }},
        TInstrumentFault{"Drop", 6, kMissingMs, [](TSimOptions& o) { o.Drop = 0.3; o.Seed = 5; o.Retries = 10; },
                         [](const TPairRun& run) {
                             // Here the updater's answers arrive and the instrument acts as if
                             // they had not. Each dropped one therefore costs a retry and makes
                             // the updater answer once more, beyond the six answers that six pages
                             // need.
                             EXPECT_TRUE(run.Report.Passed) << run.Report.Reason;
                             EXPECT_GT(run.Report.DroppedFrames, 0);
                             EXPECT_EQ(run.Report.Retries, run.Report.DroppedFrames);
                             EXPECT_EQ(run.Log.Answers, 6 + run.Report.DroppedFrames);
                         }},
        TInstrumentFault{"DefectiveAt", 4, kNeverMs, [](TSimOptions& o) { o.DefectiveAt = 2; },
                         [](const TPairRun& run) {
                             // Pages 0 and 1 are fetched as usual. In place of the request for
                             // page 2 comes the defective report with that page number, which ends
                             // the updater's run and leaves two pages received.
                             EXPECT_EQ(run.Report.Outcome, TSimOutcome::Defective);
                             EXPECT_EQ(run.Log.End, "defective");
                             EXPECT_THAT(run.Log.RequestedPages(), ElementsAre(0, 1));
                             EXPECT_EQ(run.Log.Frames.back().Type, kFrameDefective);
                             EXPECT_EQ(run.Log.Frames.back().PageNumber(), 2);
                             EXPECT_EQ(run.Report.Received.size(), 2u);
                         }},
        TInstrumentFault{"BadPage", 4, 150, [](TSimOptions& o) { o.BadPage = 9; o.Retries = 1; },
                         [](const TPairRun& run) {
                             // The bad request comes first; the updater then stops answering for good.
                             EXPECT_EQ(run.Log.End, "bad page");
                             EXPECT_THAT(run.Log.RequestedPages(), ElementsAre(9));
                             EXPECT_EQ(run.Report.Outcome, TSimOutcome::GaveUp);
                             // The bad page is asked for once and not repeated. Page 0 then gets
                             // its first request and the single retry allowed, which makes three.
                             EXPECT_EQ(run.Report.Requests, 3);  // page 9, then page 0 twice
                             EXPECT_TRUE(run.Report.Received.empty());
                         }},
        TInstrumentFault{"UnknownType", 3, kNeverMs, [](TSimOptions& o) { o.UnknownType = 9; },
                         [](const TPairRun& run) {
                             // The updater ignores a type it does not know, so the frame must not
                             // cost an answer or a retry. It comes ahead of the first request.
                             EXPECT_TRUE(run.Report.Passed) << run.Report.Reason;
                             ASSERT_FALSE(run.Log.Frames.empty());
                             EXPECT_EQ(run.Log.Frames.front().Type, 9);
                             EXPECT_EQ(run.Log.Frames[1].Type, kFramePageRequest);
                             // Three pages make 6 ordinary frames, and with the unknown one 7 * 12
                             // = 84 bytes go out.
                             EXPECT_EQ(run.Report.BytesOut, 12u * (1 + StatusFramesSent(run.Report)));
                         }},
        TInstrumentFault{"OrderRandom", 8, kNeverMs, [](TSimOptions& o) { o.Order = TPageOrder::Random; o.Seed = 11; },
                         [](const TPairRun& run) {
                             EXPECT_TRUE(run.Report.Passed) << run.Report.Reason;
                             const std::vector<int> asked = run.Log.RequestedPages();
                             EXPECT_THAT(asked, ElementsAreArray(run.Report.Order));
                             // The last page has to stay last in a shuffled order, because the
                             // updater takes the progress report for it as the end of the run and
                             // would leave with pages still missing.
                             EXPECT_EQ(asked.back(), 7);
                             std::vector<int> sorted = asked;
                             std::sort(sorted.begin(), sorted.end());
                             std::vector<int> all(8);
                             std::iota(all.begin(), all.end(), 0);
                             // Sorted, the requests must be 0 to 7 with no gap and no repeat.
                             EXPECT_EQ(sorted, all);
                             EXPECT_NE(asked, all);  // this seed shuffles
                         }},
        TInstrumentFault{"Flood", 3, kMissingMs, [](TSimOptions& o) { o.Flood = 30; },
                         [](const TPairRun& run) {
                             EXPECT_TRUE(run.Report.Passed) << run.Report.Reason;
                             std::vector<int> asked(30);
                             // The flood goes round the pages as 0, 1, 2, 0, 1, 2 and so on for 30
                             // requests. The regular run follows from page 0, so 33 requests are
                             // made.
                             for (int i = 0; i < 30; ++i)
                                 asked[static_cast<std::size_t>(i)] = i % 3;
                             asked.insert(asked.end(), {0, 1, 2});
                             EXPECT_THAT(run.Log.RequestedPages(), ElementsAreArray(asked));
                             EXPECT_EQ(run.Report.Requests, 33);
                             // Every answer to the flood arrived and was thrown away, none taken for another.
                             EXPECT_EQ(run.Log.Answers, 33);
                             // Nothing the updater wrote may be lost or left uncounted: 33 answers
                             // of 30 bytes are 990 bytes on both sides. Late answers to the flood
                             // must not be booked as bad frames or lead to retries either.
                             EXPECT_EQ(run.Report.BytesIn, run.Log.BytesOut);
                             EXPECT_EQ(run.Report.BadFrames, 0);
                             EXPECT_EQ(run.Report.Retries, 0);
                         }},
        TInstrumentFault{"Silent", 3, kNeverMs, [](TSimOptions& o) { o.Silent = true; },
                         [](const TPairRun& run) {
                             // Both ends are checked, the updater's raw bytes and the instrument's
                             // own count, so silence does not rest on one side's word.
                             EXPECT_TRUE(run.Log.Raw.empty());
                             EXPECT_EQ(run.Report.BytesOut, 0u);
                             // The updater gave up waiting and closed the line.
                             EXPECT_EQ(run.Report.Outcome, TSimOutcome::PortClosed);
                             EXPECT_THAT(run.Report.Reason, HasSubstr("closed the line"));
                             EXPECT_FALSE(run.Report.Passed);
                         }}),
    [](const auto& info) { return std::string(info.param.Name); });

// RunPair makes a new simulator each time, so runs a and b both start from seed 42. On one
// simulator a second run would use the next seed. The raw bytes are compared, which takes in the
// garbage, the flags and the page order together. The long time-out matters, as a retry on a slow
// machine would change the traffic.
TEST(SimulatorFaults, SameSeedGivesTheSameTrafficAndAnotherSeedOther)
{
    const TUpdateFile file = MakeFile(5);
    TSimOptions options = OptionsFor(file);
    options.Garbage = 0.5;
    options.RandomFlags = true;
    options.Order = TPageOrder::Random;
    options.Seed = 42;
    const TPairRun a = RunPair(options, file);
    const TPairRun b = RunPair(options, file);
    options.Seed = 43;
    const TPairRun c = RunPair(options, file);

    ASSERT_TRUE(a.Report.Passed && b.Report.Passed && c.Report.Passed);
    EXPECT_EQ(a.Log.Raw, b.Log.Raw);
    EXPECT_NE(a.Log.Raw, c.Log.Raw);
}

// --- the report ----------------------------------------------------------------

TEST(SimulatorReport, CountsAgreeWithTheTrafficAndTheJson)
{
    const TUpdateFile file = MakeFile(3);
    // The byte at offset 14 is changed without a new checksum, so the first answer for page 0 must
    // be refused and asked for again. The second answer has index 1 and is left alone.
    const TPairRun run = RunPair(OptionsFor(file, kMissingMs), file, [](const TStatusFrame& request, int index, TBytes frame) {
        if (request.PageNumber() == 0 && index == 0)
            frame[14] ^= 0x40;
        return frame;
    });
    const TSimReport& r = run.Report;
    ASSERT_TRUE(r.Passed) << r.Reason;

    EXPECT_EQ(r.Requests, 4);
    EXPECT_EQ(r.Retries, 1);
    EXPECT_EQ(r.ProgressReports, 3);
    // Four requests and three progress reports are 7 frames of 12 bytes, 84 in all.
    EXPECT_EQ(r.BytesOut, 12u * 7);
    EXPECT_EQ(r.BytesOut, run.Log.Raw.size());
    // The page size is 24, so a page has 8 words and its frame 30 bytes. With the spoilt answer
    // the instrument receives 90 + 30 = 120 bytes.
    const std::uint64_t frame = 14 + 2 * 8;
    EXPECT_EQ(r.BytesIn, FrameBytes(file) + frame);  // the spoilt answer came too
    EXPECT_EQ(r.BytesIn, run.Log.BytesOut);
    EXPECT_EQ(r.ChecksumErrors, 1);
    // One time for each page received, not one for each request: the refused answer adds none.
    ASSERT_EQ(r.TurnaroundMs.size(), 3u);

    const auto json = nlohmann::json::parse(SimReportJson(r));
    EXPECT_EQ(json["pages"], 3);
    EXPECT_EQ(json["retries"], 1);
    EXPECT_EQ(json["bytes_out"], r.BytesOut);
    EXPECT_EQ(json["bytes_in"], r.BytesIn);
    EXPECT_EQ(json["checksum_errors"], 1);
    EXPECT_EQ(json["passed"], true);
    EXPECT_EQ(json["reason"], "");
    EXPECT_GT(json["elapsed_ms"].get<double>(), 0.0);
    // The summary has a value here because three times were recorded. The JSON library writes
    // doubles so that they read back unchanged, which lets these comparisons be exact.
    const auto t = SummariseTurnaround(r.TurnaroundMs);
    EXPECT_EQ(json["turnaround_ms"]["min"], t->Min);
    EXPECT_EQ(json["turnaround_ms"]["median"], t->Median);
    EXPECT_EQ(json["turnaround_ms"]["max"], t->Max);
    EXPECT_LE(t->Min, t->Median);
    EXPECT_LE(t->Median, t->Max);
}

// The input need not be sorted. With an odd count the median is the middle value, with an even
// count the mean of the two in the middle: 1, 2, 3, 4 gives (2 + 3) / 2 = 2.5. With no times at
// all there is no summary, and the JSON then carries null.
TEST(SimulatorReport, TurnaroundSummary)
{
    EXPECT_FALSE(SummariseTurnaround({}).has_value());
    const auto odd = SummariseTurnaround({5, 1, 3});
    EXPECT_EQ(odd->Min, 1);
    EXPECT_EQ(odd->Median, 3);
    EXPECT_EQ(odd->Max, 5);
    EXPECT_EQ(SummariseTurnaround({4, 1, 3, 2})->Median, 2.5);
}

TEST(SimulatorReport, JsonOfARunThatGotNoPageSaysWhy)
{
    TSimReport r;
    r.Outcome = TSimOutcome::GaveUp;
    r.Reason = "no valid page frame for page 0 after 4 requests";
    const auto json = nlohmann::json::parse(SimReportJson(r));
    EXPECT_EQ(json["passed"], false);
    EXPECT_EQ(json["outcome"], "gave-up");
    EXPECT_EQ(json["reason"], r.Reason);
    EXPECT_TRUE(json["turnaround_ms"].is_null());
}

// --- line rate -----------------------------------------------------------------

TEST(SimulatorLine, PacedRunTakesAtLeastTheLineTime)
{
    // A page of 264 bytes makes a frame of 270, long enough for the line time to stand out from
    // the scheduling delays.
    const TUpdateFile file = MakeFile(3, 264);
    TSimOptions options = OptionsFor(file);
    options.Baud = 38400;
    const TPairRun run = RunPair(options, file);
    ASSERT_TRUE(run.Report.Passed) << run.Report.Reason;

    // A byte takes ten bits on the line with its start and stop bit, about 0.26 ms at 38400 baud.
    // A frame then needs about 70.3 ms, and the 882 bytes of three pages about 229.7 ms. The
    // factor 0.999 below leaves room for rounding. There is no upper bound, since a loaded machine
    // may take longer.
    const double msPerByte = 10.0 * 1000 / 38400;
    // A page frame cannot be complete before the line has carried it after the request.
    for (double t : run.Report.TurnaroundMs)
        EXPECT_GE(t, 270 * msPerByte * 0.999);
    // Each page: its request, its frame and its progress report, one after the other.
    EXPECT_GE(run.Report.ElapsedMs, 3 * (12 + 270 + 12) * msPerByte * 0.999);
}

TEST(PageScanner, StampsBytesNoFasterThanTheLine)
{
    TPageScanner rx(38400);
    TVarLoadPage page;
    page.Words = {0x1234, 0xABCD};
    const TBytes frame = BuildPageFrame(0x3005, page);  // 18 bytes
    const TSimTime t0 = TSimClock::now();
    // Whole nanoseconds, rounded down to 260416. The exact comparisons below hold only if the
    // scanner rounds the time of a byte in the same way.
    const auto byteTime = std::chrono::nanoseconds(10'000'000'000LL / 38400);

    // Ten bytes handed over at t0 keep the line busy until ten byte times later. The other eight
    // are fed after one byte time, but can only follow those, so the frame is complete at 18 byte
    // times and not at 9.
    rx.Feed(frame.data(), 10, t0);
    // The rest is read at once but the line still needs its time for each byte.
    rx.Feed(frame.data() + 10, frame.size() - 10, t0 + byteTime);
    const auto found = rx.Next(0x3005, frame.size());
    ASSERT_EQ(found.Verdict, TPageScanner::TVerdict::Valid);
    EXPECT_EQ(found.CompleteAt, t0 + 18 * byteTime);
    EXPECT_EQ(found.Frame, frame);

    // After a pause the line time starts afresh from the moment of reading.
    const TSimTime later = t0 + 1s;
    // The first frame was through after less than 5 ms, so a second later the line is idle. The
    // new bytes must count from their own moment of reading and not from the end of the old frame.
    rx.Feed(frame.data(), frame.size(), later);
    EXPECT_EQ(rx.Next(0x3005, frame.size()).CompleteAt, later + 18 * byteTime);
}

TEST(PageScanner, SkipsNoiseAndResynchronisesAfterABrokenFrame)
{
    // Rate 0 takes the line time out of play. The page has three words, so a frame is 20 bytes,
    // and the three bytes of noise in front contain no sync byte.
    TPageScanner rx(0);
    TVarLoadPage page;
    page.Words = {1, 2, 3};
    const TBytes good = BuildPageFrame(0x0002, page);
    TBytes broken = good;
    broken[6] ^= 0xFF;
    TBytes stream{0x00, 0x13, 0xFE};
    stream.insert(stream.end(), broken.begin(), broken.end());
    stream.insert(stream.end(), good.begin(), good.end());
    rx.Feed(stream.data(), stream.size(), TSimClock::now());

    // A broken frame is reported once, and the search then goes on one byte after its sync byte.
    // Dropping the full length could swallow a good frame that starts inside a truncated one.
    EXPECT_EQ(rx.Next(0x0002, good.size()).Verdict, TPageScanner::TVerdict::BadChecksum);
    const auto found = rx.Next(0x0002, good.size());
    EXPECT_EQ(found.Verdict, TPageScanner::TVerdict::Valid);
    EXPECT_EQ(found.Frame, good);
    // The three bytes of noise and the 19 bytes after the broken frame's sync byte are skipped, 22
    // in all. The sync byte itself was tried as a frame and is not counted.
    EXPECT_EQ(rx.SkippedBytes(), 3u + broken.size() - 1);
    EXPECT_EQ(rx.Next(0x0002, good.size()).Verdict, TPageScanner::TVerdict::NeedMore);
    EXPECT_EQ(rx.Buffered(), 0u);
}

// --- the port and the run's control --------------------------------------------

// Waits until `condition` holds, at most `limit`.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s)
{
    // The condition is tried once before the deadline is looked at and then about every 2 ms, so
    // it may have side effects that add up, such as collecting bytes. A condition that blocks can
    // overrun the limit, because the clock is read only between two tries.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

std::future<TSimReport> StartRun(TSimulator& sim)
{
    // A future from std::async waits in its destructor until the run has ended. The simulator has
    // to outlive it, so tests declare the simulator first, and a run that nobody stops would hold
    // up a test that returns early.
    return std::async(std::launch::async, [&sim] { return sim.Run(); });
}

// The report of a run started by StartRun. A run that does not end in time is
// a failure, and is stopped so the test can go on.
TSimReport Finish(TSimulator& sim, std::future<TSimReport>& run)
{
    if (run.wait_for(20s) != std::future_status::ready) {
        ADD_FAILURE() << "the run did not end";
        // Stop is called again on each round, so ending the run does not depend on one call having
        // come at the right moment.
        WaitFor([&] {
            sim.Stop();
            return run.wait_for(10ms) == std::future_status::ready;
        });
    }
    // get rethrows an exception that ended the run, so the failure shows in the calling test.
    return run.get();
}

// What a complete run over the file counts, whatever ran on the line before it.
void ExpectOneCleanRun(const TSimReport& r, const TUpdateFile& file)
{
    // A clean page costs one request and one progress report, 24 bytes out, and one page frame in.
    // For four pages of 24 bytes that is 96 bytes out and 120 in. The counts are exact, so
    // anything left from an earlier run on the line shows up here.
    const int pages = static_cast<int>(file.PageCount);
    EXPECT_TRUE(r.Passed) << r.Reason;
    EXPECT_EQ(r.Requests, pages);
    EXPECT_EQ(r.Retries, 0);
    EXPECT_EQ(r.ProgressReports, pages);
    EXPECT_EQ(r.BytesOut, 12u * 2 * static_cast<unsigned>(pages));
    EXPECT_EQ(r.BytesIn, FrameBytes(file));
    EXPECT_EQ(r.ChecksumErrors + r.BadFrames + r.IncompleteFrames, 0);
    EXPECT_EQ(r.SkippedBytes, 0u);
    EXPECT_EQ(r.TurnaroundMs.size(), static_cast<std::size_t>(pages));
    EXPECT_EQ(ReceivedImage(r), Records(file));
}

TEST(SimulatorControl, StopWakesAWaitingRunAtOnce)
{
    const TUpdateFile file = MakeFile(2);
    TSimulator sim(OptionsFor(file, 60000));
    const std::string path = sim.OpenPty();
    TScriptedUpdater updater(file);
    TSimTime stoppedAt{};
    // The updater calls this in the test's thread while it handles the first request. The
    // instrument has then begun a wait of 60 s for an answer that will not come, and Stop has to
    // break into it.
    updater.Shape = [&](const TStatusFrame&, int, TBytes) {
        stoppedAt = TSimClock::now();
        sim.Stop();
        return TBytes{};
    };
    TSimTime returnedAt{};
    auto report = std::async(std::launch::async, [&] {
        // The time is taken before the updater is released, so it measures the simulator alone.
        // The test reads it after get, which makes the write in this thread visible there.
        TSimReport r = sim.Run();
        returnedAt = TSimClock::now();
        updater.Stop();
        return r;
    });
    updater.Serve(path, 20s);
    ASSERT_EQ(report.wait_for(20s), std::future_status::ready);
    const TSimReport r = report.get();
    EXPECT_EQ(r.Outcome, TSimOutcome::Stopped);
    EXPECT_EQ(r.Requests, 1);
    // Well inside the minute the instrument would otherwise wait for its answer.
    EXPECT_LT(returnedAt - stoppedAt, 10s);
}

TEST(SimulatorControl, StopBeforeRunEndsItWithoutAWord)
{
    const TUpdateFile file = MakeFile(2);
    TSimulator sim(OptionsFor(file));
    const std::string path = sim.OpenPty();
    // A Stop ahead of the first run is kept and ends that run before it sends a byte. The tests of
    // runs cut short show the other side: a Stop after a run has ended does not carry over to the
    // next one.
    sim.Stop();
    const TSimReport r = sim.Run();
    EXPECT_EQ(r.Outcome, TSimOutcome::Stopped);
    EXPECT_EQ(r.BytesOut, 0u);

    // The Stop was used up: the next run serves the updater in full.
    auto next = StartRun(sim);
    TScriptedUpdater updater(file);
    EXPECT_EQ(updater.Serve(path, 20s).End, "completed");
    ExpectOneCleanRun(Finish(sim, next), file);
}

// --- several runs on one line ----------------------------------------------------

class SimulatorRuns : public ::testing::TestWithParam<bool> {};  // StartOnOpen

// The updater opens, completes, closes and opens again, as for the next instrument.
TEST_P(SimulatorRuns, TwoInARowOnOnePtyEachWithItsOwnReport)
{
    const TUpdateFile file = MakeFile(4);
    TSimOptions options = OptionsFor(file);
    options.StartOnOpen = GetParam();
    TSimulator sim(options);
    const std::string path = sim.OpenPty();
    TScriptedUpdater updater(file);
    // With the exclusive lock, the second open would be refused to an ordinary user if the
    // simulator had not lifted the lock after the first close.
    updater.Exclusive = true;

    std::vector<TSimReport> reports;
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        std::atomic<bool> running{false};
        auto run = std::async(std::launch::async, [&] {
            running = true;
            return sim.Run();
        });
        // Waiting for the flag makes sure that the thread is about to enter Run before the opening
        // time is taken. An instrument that powered on at the call of Run, without waiting for the
        // open, would then normally show an earlier time than openedAt.
        ASSERT_TRUE(WaitFor([&] { return running.load(); }));
        const TSimTime openedAt = TSimClock::now();
        const TScriptedUpdater::TLog log = updater.Serve(path, 20s);
        reports.push_back(Finish(sim, run));

        EXPECT_EQ(log.End, "completed");
        EXPECT_THAT(log.RequestedPages(), ElementsAre(0, 1, 2, 3));
        // Counted afresh: nothing of the first run is in the second's report.
        ExpectOneCleanRun(reports.back(), file);
        if (options.StartOnOpen) {
            ASSERT_TRUE(reports.back().PoweredOnAt.has_value());
            EXPECT_GE(*reports.back().PoweredOnAt, openedAt);
        }
    }
    // Runs of one simulator do not repeat the same random choices: each takes the next seed, and
    // the report names the one it used.
    EXPECT_EQ(reports[1].Seed, reports[0].Seed + 1);
}

INSTANTIATE_TEST_SUITE_P(Start, SimulatorRuns, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "OnOpen" : "AtOnce"); });

// One way for a run to end early. End is called in the test's thread while the run is under way
// and has to bring it to its end, or leave it to end by itself. Outcome and Says are what the
// report of that first run must show.
struct TCutShort {
    const char* Name;
    std::function<void(TSimOptions&)> Set;
    // Ends the first run, which is under way in another thread.
    std::function<void(TSimulator&, const std::string& path, const TUpdateFile&)> End;
    TSimOutcome Outcome;
    const char* Says;
    friend void PrintTo(const TCutShort& c, std::ostream* os) { *os << c.Name; }
};

class SimulatorRunAfter : public ::testing::TestWithParam<TCutShort> {};

TEST_P(SimulatorRunAfter, ARunCutShortTheNextOneServesTheUpdaterInFull)
{
    const TCutShort& cut = GetParam();
    const TUpdateFile file = MakeFile(3);
    TSimOptions options = OptionsFor(file);
    cut.Set(options);
    TSimulator sim(options);
    const std::string path = sim.OpenPty();

    // The first run has to be finished before the second starts, as both use the same simulator
    // and the same pty.
    auto first = StartRun(sim);
    cut.End(sim, path, file);
    const TSimReport ended = Finish(sim, first);
    EXPECT_EQ(ended.Outcome, cut.Outcome);
    EXPECT_THAT(ended.Reason, HasSubstr(cut.Says));
    // A caller making sure that nothing is still going must not spoil the next run.
    sim.Stop();

    auto second = StartRun(sim);
    TScriptedUpdater updater(file);
    const TScriptedUpdater::TLog log = updater.Serve(path, 20s);
    EXPECT_EQ(log.End, "completed");
    // Nothing left over from the first run reached either side.
    EXPECT_THAT(log.RequestedPages(), ElementsAre(0, 1, 2));
    // Even half a frame left on the line from the first run would be counted here as skipped bytes
    // or a bad candidate.
    EXPECT_EQ(log.SkippedBytes + log.BadCandidates, 0u);
    ExpectOneCleanRun(Finish(sim, second), file);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SimulatorRunAfter,
    ::testing::Values(
        // The updater lets go in the middle of a page frame; the next run is switched on at once.
        TCutShort{"UpdaterClosesMidRun", [](TSimOptions&) {},
                  [](TSimulator&, const std::string& path, const TUpdateFile& file) {
                      // Page 0 is answered in full. For page 1 the updater sets its own stop and
                      // returns the first 10 of 30 bytes. Serve still writes those and sees the
                      // stop at its next poll, so the line closes in the middle of a frame.
                      TScriptedUpdater leaving(file);
                      leaving.Shape = [&](const TStatusFrame& request, int, TBytes frame) {
                          if (request.PageNumber() < 1)
                              return frame;
                          leaving.Stop();
                          return TBytes(frame.begin(), frame.begin() + 10);
                      };
                      EXPECT_EQ(leaving.Serve(path, 20s).End, "stopped");
                  },
                  TSimOutcome::PortClosed, "the updater closed the line"},
        TCutShort{"StoppedMidRun", [](TSimOptions& o) { o.StartOnOpen = true; },
                  [](TSimulator& sim, const std::string& path, const TUpdateFile& file) {
                      TScriptedUpdater updater(file);
                      updater.Shape = [&](const TStatusFrame& request, int, TBytes frame) {
                          if (request.PageNumber() < 1)
                              return frame;
                          // The simulator is stopped first. If the updater let go of the line
                          // before that, the run could end as PortClosed instead of Stopped.
                          sim.Stop();
                          updater.Stop();
                          return TBytes{};
                      };
                      EXPECT_EQ(updater.Serve(path, 20s).End, "stopped");
                  },
                  TSimOutcome::Stopped, "stopped"},
        // Its request is still queued when the instrument is switched on again.
        TCutShort{"GaveUpWithNobodyOnTheLine",
                  [](TSimOptions& o) {
                      // The first run ends by itself after one second, with no updater there. The
                      // same options hold for the second run, where the updater must therefore
                      // open the line and answer within that second. A request left over from the
                      // first run would show as page 0 asked for twice.
                      o.AnswerTimeoutMs = 1000;
                      o.Retries = 0;
                  },
                  [](TSimulator&, const std::string&, const TUpdateFile&) {}, TSimOutcome::GaveUp, "page 0"}),
    [](const auto& info) { return std::string(info.param.Name); });

// A pty made by the test, both ends closed at the end.
struct TTestPty {
    // The value -1 marks an end that is not open. A test that closes an end itself has to set it
    // back to -1, or the destructor would close that number again, by then perhaps another file.
    int Master = -1;
    int Slave = -1;
    std::string Path;
    TTestPty()
    {
        // openpty writes the name without being told the size of the buffer, so the buffer has to
        // be large enough for the longest device path.
        char name[256] = {};
        if (openpty(&Master, &Slave, name, nullptr, nullptr) != 0)
            ADD_FAILURE() << "openpty: " << std::strerror(errno);
        Path = name;
    }
    ~TTestPty()
    {
        for (int fd : {Master, Slave})
            if (fd >= 0)
                close(fd);
    }
};

TEST(SimulatorPort, AttachedPortIsSetRawAndItsLossEndsTheRun)
{
    TTestPty pty;
    // The master is read inside WaitFor, where a blocking read would hold up the check of the
    // deadline.
    ASSERT_EQ(fcntl(pty.Master, F_SETFL, O_NONBLOCK), 0);
    const TUpdateFile file = MakeFile(2);
    TSimulator sim(OptionsFor(file, 60000));
    sim.AttachPort(pty.Path);

    termios t{};
    // Terminal settings belong to the line and not to a descriptor, so the test's own slave
    // descriptor shows what the simulator has set through its own. Expected are eight data bits,
    // no parity and one stop bit, with no line editing, echo, signal characters or output
    // processing.
    ASSERT_EQ(tcgetattr(pty.Slave, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), B38400);
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB), static_cast<tcflag_t>(CS8));
    EXPECT_TRUE(t.c_cflag & CLOCAL);
    EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG));
    EXPECT_FALSE(t.c_oflag & OPOST);

    auto report = std::async(std::launch::async, [&] { return sim.Run(); });
    // The first request arrives, then the line goes away.
    TBytes got;
    // The bytes add up over the tries, since a read may bring part of a frame. While nothing has
    // come, read returns -1 and the next try follows.
    ASSERT_TRUE(WaitFor([&] {
        std::uint8_t b[64];
        const ssize_t n = read(pty.Master, b, sizeof b);
        if (n > 0)
            got.insert(got.end(), b, b + n);
        return got.size() >= kStatusFrameSize;
    }));
    // The frame must start at the first byte received, so nothing may have been sent ahead of it.
    EXPECT_TRUE(IsValidStatusFrame(got.data()));
    // Closing the master hangs up the slave side, as pulling out a USB adapter would. The run must
    // then end and name the path in its reason, long before the answer time-out of 60 s.
    close(pty.Master);
    pty.Master = -1;
    ASSERT_EQ(report.wait_for(15s), std::future_status::ready);
    const TSimReport r = report.get();
    EXPECT_EQ(r.Outcome, TSimOutcome::PortClosed);
    EXPECT_THAT(r.Reason, HasSubstr(pty.Path));
}

TEST(SimulatorPort, MissingPortNamesThePath)
{
    TSimulator sim(OptionsFor(MakeFile(1)));
    try {
        sim.AttachPort("/dev/no-such-port-here");
        // FAIL returns from the test, so a port that opens after all does not pass unnoticed. The
        // message must have the path followed by a colon, ahead of the cause.
        FAIL() << "no error";
    } catch (const EError& e) {
        EXPECT_THAT(e.Message(), HasSubstr("/dev/no-such-port-here: "));
    }
}

class SimulatorPty : public ::testing::Test {
protected:
    // The order of these two matters: FDir refers to the path inside FTemp, and members are
    // initialised in the order of their declaration.
    TTempDir FTemp{"upk-sim"};
    const std::filesystem::path& FDir = FTemp.Path();
};

TEST_F(SimulatorPty, IsRawAt38400AndItsLinkLivesAsLongAsTheSimulator)
{
    const std::string link = (FDir / "line").string();
    TSimOptions options = OptionsFor(MakeFile(1));
    options.LinkPath = link;
    std::string path;
    {
        // The inner block ends the simulator's life while the test goes on, so that the removal of
        // the link can be seen.
        TSimulator sim(options);
        path = sim.OpenPty();
        EXPECT_EQ(std::filesystem::read_symlink(link), path);

        // Opening through the link shows that it leads to a usable line. O_NOCTTY keeps that line
        // from becoming the controlling terminal of the test program.
        const int fd = open(link.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        termios t{};
        ASSERT_EQ(tcgetattr(fd, &t), 0);
        close(fd);
        EXPECT_EQ(cfgetispeed(&t), B38400);
        EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB), static_cast<tcflag_t>(CS8));
        EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG));
        // These two would damage binary data on its way in: ICRNL turns 0x0D into 0x0A, and IXON
        // swallows 0x11 and 0x13.
        EXPECT_FALSE(t.c_iflag & (ICRNL | IXON));
    }
    // symlink_status looks at the link itself. A plain exists would follow it and, with the pty
    // gone, report false even for a link that was left behind.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
}

TEST_F(SimulatorPty, LinkOverAFileThatIsNotALinkIsRefused)
{
    const std::string link = (FDir / "taken").string();
    std::ofstream(link) << "keep me";
    TSimOptions options = OptionsFor(MakeFile(1));
    options.LinkPath = link;
    TSimulator sim(options);
    // Besides the error the file must still be there. Had it been replaced by a link to the pty,
    // the check would follow the link to a character device and fail.
    EXPECT_THROW(sim.OpenPty(), EError);
    EXPECT_TRUE(std::filesystem::is_regular_file(link));
}

TEST(SimulatorPtyLine, UpdaterCanOpenAgainAfterHoldingTheLineExclusively)
{
    TSimOptions options = OptionsFor(MakeFile(1));
    options.Silent = true;
    TSimulator sim(options);
    const std::string path = sim.OpenPty();
    auto report = std::async(std::launch::async, [&] { return sim.Run(); });

    const int held = open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(held, 0);
    // From here on a further open by an ordinary user fails with EBUSY. Reading the lock back
    // makes sure it was really set, as the wait below would otherwise prove nothing.
    ASSERT_EQ(ioctl(held, TIOCEXCL), 0);
    int exclusive = 0;
    ASSERT_EQ(ioctl(held, TIOCGEXCL, &exclusive), 0);
    ASSERT_EQ(exclusive, 1);
    close(held);

    // The pty lives on with the simulator's end, and with it the lock, until the
    // simulator lifts it.
    EXPECT_TRUE(WaitFor([&] {
        // The lock is read and not just inferred from a successful open, because a privileged
        // process may open a locked terminal. The state starts as 1, so a failed open or query
        // counts as still locked and is tried again.
        const int probe = open(path.c_str(), O_RDWR | O_NOCTTY);
        int state = 1;
        if (probe >= 0) {
            ioctl(probe, TIOCGEXCL, &state);
            close(probe);
        }
        return state == 0;
    }));
    // Letting go of the line ended the run, even of an instrument that never speaks. Run starts on
    // a thread of its own: a session that ended before it began belongs to no run, so an open and
    // close of the line's own follow, which the run ends on if it has not already.
    const int again = open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(again, 0) << "the line is free to open again";
    close(again);
    ASSERT_EQ(report.wait_for(15s), std::future_status::ready);
    EXPECT_EQ(report.get().Outcome, TSimOutcome::PortClosed);
}

// Reads from the non-blocking `fd` until a whole valid status frame has come, or 10 s pass.
bool StatusFrameArrives(int fd)
{
    TBytes got;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        // Each offset is tried, so noise or the tail of an earlier frame in front does no harm.
        // The bound keeps the check inside the bytes received, as it reads a full frame from the
        // offset. Bytes read beyond the frame found are dropped when the function returns.
        for (std::size_t at = 0; at + kStatusFrameSize <= got.size(); ++at)
            if (got[at] == kSync && IsValidStatusFrame(got.data() + at))
                return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, static_cast<int>(left.count()));
        std::uint8_t chunk[256];
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0)
            got.insert(got.end(), chunk, chunk + n);
    }
}

// Two opens in a row leave the simulator a single notification: the run must not end
// at the first close while the other descriptor still holds the line. Once on a fresh
// line, once after a run whose updater let go.
TEST(SimulatorPtyLine, RunGoesOnUntilTheUpdatersLastDescriptorCloses)
{
    const auto openLine = [](const std::string& path) { return open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); };
    for (const bool runBefore : {false, true}) {
        SCOPED_TRACE(runBefore ? "after a run" : "fresh line");
        // The answer time-out of 20 ms and the huge number of retries turn the unanswered
        // instrument into a steady source of requests. A fresh request is then proof that the run
        // is still alive.
        TSimOptions options = OptionsFor(MakeFile(2), 20);
        options.Retries = 1000000;  // the first page is asked for again every 20 ms
        TSimulator sim(options);
        const std::string path = sim.OpenPty();
        if (runBefore) {
            auto before = std::async(std::launch::async, [&] { return sim.Run(); });
            const int fd = openLine(path);
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(StatusFrameArrives(fd));
            close(fd);
            ASSERT_EQ(before.wait_for(15s), std::future_status::ready);
            ASSERT_EQ(before.get().Outcome, TSimOutcome::PortClosed);
        }
        // Both opens happen before the run starts, so it meets a line that two descriptors already
        // hold. They share one input queue, and it does not matter which of them the test reads
        // from.
        const int first = openLine(path);
        const int second = openLine(path);
        ASSERT_GE(first, 0);
        ASSERT_GE(second, 0);
        auto report = std::async(std::launch::async, [&] { return sim.Run(); });
        ASSERT_TRUE(StatusFrameArrives(second));

        close(first);
        // What was sent before the close goes: a request read now was sent after the
        // simulator had taken the close's notification.
        ASSERT_EQ(tcflush(second, TCIFLUSH), 0);
        EXPECT_TRUE(StatusFrameArrives(second));

        // With this the last descriptor is gone, and now the run has to end, although it has a
        // great many retries left.
        close(second);
        ASSERT_EQ(report.wait_for(15s), std::future_status::ready);
        const TSimReport r = report.get();
        EXPECT_EQ(r.Outcome, TSimOutcome::PortClosed);
        EXPECT_THAT(r.Reason, HasSubstr("the updater closed the line"));
    }
}

TEST(SimulatorPtyLine, StartOnOpenWaitsForTheUpdater)
{
    const TUpdateFile file = MakeFile(2);
    TSimOptions options = OptionsFor(file);
    options.StartOnOpen = true;
    TSimulator sim(options);
    const std::string path = sim.OpenPty();
    std::atomic<bool> running{false};
    auto report = std::async(std::launch::async, [&] {
        running = true;
        return sim.Run();
    });
    // The thread has to be at the call of Run before the time is taken. Otherwise an instrument
    // that starts at once could power on after beforeOpen too, and the comparison at the end would
    // prove nothing.
    ASSERT_TRUE(WaitFor([&] { return running.load(); }));
    const TSimTime beforeOpen = TSimClock::now();
    TScriptedUpdater updater(file);
    const auto log = updater.Serve(path, 20s);
    ASSERT_EQ(report.wait_for(15s), std::future_status::ready);
    const TSimReport r = report.get();
    EXPECT_EQ(log.End, "completed");
    EXPECT_TRUE(r.Passed) << r.Reason;
    ASSERT_TRUE(r.PoweredOnAt.has_value());
    EXPECT_GE(*r.PoweredOnAt, beforeOpen);
}

// --- options -------------------------------------------------------------------

TEST(SimOptions, VersionAndNibbleTexts)
{
    EXPECT_EQ(ParseSwVersion("1.2.0.3"), 0x1203);
    EXPECT_EQ(ParseSwVersion("15.15.15.15"), 0xFFFF);
    EXPECT_EQ(ParseHwVersion("2.105.3"), (THwVersion{105, 3, 2}));
    EXPECT_EQ(ParseHwVersion("255.65535.255"), (THwVersion{65535, 255, 255}));
    EXPECT_EQ(ParseFlagNibble("0"), 0);
    EXPECT_EQ(ParseFlagNibble("a"), 10);
    EXPECT_EQ(ParseFlagNibble("F"), 15);
    // The bad texts cover too few and too many parts, a part above 15, letters, empty parts, a
    // leading space and a sign. The last two would pass a parser built on strtol alone.
    for (const char* bad : {"1.2.3", "1.2.3.4.5", "16.0.0.0", "1.2.3.x", "", "1..2.3", " 1.2.3.4", "-1.2.3.4"})
        EXPECT_THROW(ParseSwVersion(bad), EError) << bad;
    // Major and revision are limited to 255 and the minor part to 65535, so each of the first
    // out-of-range texts is one above its limit.
    for (const char* bad : {"2.105", "256.0.0", "0.65536.0", "0.0.256", "2.105.3.", "a.b.c"})
        EXPECT_THROW(ParseHwVersion(bad), EError) << bad;
    // A flag nibble is exactly one hexadecimal digit of either case, so even 10 is refused and not
    // read as sixteen.
    for (const char* bad : {"", "10", "g", "-1", "0x1"})
        EXPECT_THROW(ParseFlagNibble(bad), EError) << bad;
}

// The values come from the options that MakeFile packs, 0x1203 and 2.105.3. With the file taken
// away, nothing is left to derive them from and both fall back to zero.
TEST(SimOptions, VersionsDefaultToTheExpectedFilesFirstCompatibleEntries)
{
    TSimOptions options = OptionsFor(MakeFile(1));
    EXPECT_EQ(SimSwVersion(options), 0x1203);
    EXPECT_EQ(SimHwVersion(options), (THwVersion{105, 3, 2}));
    options.Expect.reset();
    options.Pages = 1;
    EXPECT_EQ(SimSwVersion(options), 0);
    EXPECT_EQ(SimHwVersion(options), THwVersion{});
}

// One setting that must be refused. Mentions is the command-line option the error has to name, so
// that a user can tell which of them to correct.
struct TBadOptions {
    const char* Name;
    std::function<void(TSimOptions&)> Set;
    const char* Mentions;
    friend void PrintTo(const TBadOptions& b, std::ostream* os) { *os << b.Name; }
};

class SimOptionsRefused : public ::testing::TestWithParam<TBadOptions> {};

TEST_P(SimOptionsRefused, WithTheOptionNamed)
{
    // The options start out valid, so the single change made by Set is what the constructor must
    // refuse. It throws before a line is opened, and FAIL catches options that are accepted.
    TSimOptions options = OptionsFor(MakeFile(4));
    GetParam().Set(options);
    try {
        TSimulator sim(options);
        FAIL() << "accepted";
    } catch (const EError& e) {
        EXPECT_THAT(e.Message(), HasSubstr(GetParam().Mentions));
    }
}

// Most cases sit just past a limit. The file has pages 0 to 3, so a bad page of 3 exists, a
// defective report at 4 is beyond the end and a page count of 5 contradicts the file. Page numbers
// have 12 bits, which rules out page 4096 and a count of 4097. A page of 7 bytes could not hold
// its 8-byte header, and type 2 is already the page request.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimOptionsRefused,
    ::testing::Values(
        TBadOptions{"NoPageCount", [](TSimOptions& o) { o.Expect.reset(); }, "--pages"},
        TBadOptions{"TooManyPages", [](TSimOptions& o) { o.Expect.reset(); o.Pages = 4097; }, "--pages"},
        TBadOptions{"PagesDisagree", [](TSimOptions& o) { o.Pages = 5; }, "--pages"},
        TBadOptions{"PageSizeBelowHeader", [](TSimOptions& o) { o.Expect.reset(); o.Pages = 1; o.PageSize = 7; }, "--page-size"},
        TBadOptions{"GarbageAboveOne", [](TSimOptions& o) { o.Garbage = 1.5; }, "--garbage"},
        TBadOptions{"SplitBelowZero", [](TSimOptions& o) { o.Split = -0.1; }, "--split"},
        TBadOptions{"DropNegative", [](TSimOptions& o) { o.Drop = -0.1; }, "--drop"},
        TBadOptions{"BadPageThatExists", [](TSimOptions& o) { o.BadPage = 3; }, "--bad-page"},
        TBadOptions{"BadPageBeyond12Bits", [](TSimOptions& o) { o.BadPage = 4096; }, "--bad-page"},
        TBadOptions{"DefectiveBeyondLastPage", [](TSimOptions& o) { o.DefectiveAt = 4; }, "--defective-at"},
        TBadOptions{"UnknownTypeThatIsKnown", [](TSimOptions& o) { o.UnknownType = 2; }, "--unknown-type"},
        TBadOptions{"ZeroAnswerTimeout", [](TSimOptions& o) { o.AnswerTimeoutMs = 0; }, "--answer-timeout"},
        TBadOptions{"NegativeFlood", [](TSimOptions& o) { o.Flood = -1; }, "--flood"},
        TBadOptions{"FlagsAboveNibble", [](TSimOptions& o) { o.Flags = 16; }, "--flags"}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
