// The page of `upk report --html`: its figures agree with figures worked out here from the
// records, outside text stays text, nothing is fetched, and the command writes the page or says
// why it could not.
#include "cli/ReportHtml.h"
#include "../records/RecordsFixture.h"
#include "support/ChildProcess.h"
#include "support/Files.h"

#include "platform/WholeFile.h"
#include "records/RecordJson.h"
#include "records/Store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <numeric>
#include <regex>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A run of the line: where it was, how it ended, how long it took and when it started.
TRecord LineRun(int n, std::optional<std::string> location, const std::string& port, const std::string& outcome,
            double elapsed, const std::string& start)
{
    // The arguments replace five fields; the rest stay as FullRecord(n) gives them. A null
    // location stays null, which makes the page fall back on the port as the socket's name.
    TRecord record = FullRecord(n);
    record.Location = std::move(location);
    record.Port = port;
    record.Outcome = outcome;
    record.Elapsed = elapsed;
    record.Start = start;
    return record;
}

// 32 runs over three days on four sockets. Socket 1-1.3 yields 50 % and its runs came through two
// ports; /dev/ttyUSB7's runs have no location.
std::vector<TRecord> LineRuns()
{
    // The figures asserted in the tests below rest on this list: 8 runs on March 1, 15 on March 2
    // and 9 on March 3, 26 of the 32 done. A run added, dropped or moved to another day changes
    // those numbers too. The runs are listed by socket, not by time, so the page has to put the
    // days in order itself.
    std::vector<TRecord> runs;
    int n = 0;
    // Captures n by reference, so the run number goes on across the four sockets and start and
    // length differ from run to run.
    const auto add = [&](std::optional<std::string> location, const std::string& port, const std::string& outcome,
                         const std::string& day) {
        char start[40];
        // The hour stays within 6 to 17, so a run never slips out of the UTC day it was given. Run
        // 13, for example, starts at 07:13.
        std::snprintf(start, sizeof start, "%sT%02d:%02d:00.000Z", day.c_str(), 6 + n % 12, n % 60);
        // Lengths fall between 30 and 34.75 s in quarter seconds: run 3 takes 30 + (21 % 20) / 4.0
        // = 30.25 s. This narrow spread is what makes the 500 s run at the end stand apart.
        runs.push_back(LineRun(n, std::move(location), port, outcome, 30 + (n * 7 % 20) / 4.0, start));
        ++n;
    };
    for (int i = 0; i < 10; ++i)
        add("1-1.2", "/dev/ttyUSB2", i == 4 ? "timeout" : "done", i < 5 ? "2027-03-01" : "2027-03-03");
    // 1-1.10 is there for the order of the sockets: compared as text it would come before 1-1.2,
    // compared by number it comes after 1-1.3.
    for (int i = 0; i < 10; ++i)
        add("1-1.10", "/dev/ttyUSB0", "done", i < 3 ? "2027-03-01" : "2027-03-02");
    // Four of the eight are done, three timed out and one is defective, which gives both the 50 %
    // and the causes named in the line on the worst socket.
    const char* const worst[] = {"done", "timeout", "done", "timeout", "defective", "done", "timeout", "done"};
    // The port alternates while the location stays, so grouping by port would show two sockets of
    // four runs instead of one of eight.
    for (int i = 0; i < 8; ++i)
        add("1-1.3", i % 2 ? "/dev/ttyUSB3" : "/dev/ttyUSB4", worst[i], "2027-03-02");
    for (int i = 0; i < 4; ++i)
        add(std::nullopt, "/dev/ttyUSB7", i == 0 ? "port-error" : "done", "2027-03-03");
    runs.back().Elapsed = 500;  // far beyond the rest: in the last bin
    return runs;
}

void Write(const std::string& name, const std::vector<TRecord>& records, TStoreUse use = TStoreUse::Copy)
{
    // The store is closed when this function returns, before a test opens the same file for
    // reading.
    const auto store = OpenStore(name, use);
    for (const TRecord& record : records)
        store->Add(record);
}

// The page of the named stores, read as `upk report --html` reads them.
std::string Page(const std::vector<std::string>& names, const TReportQuery& query = {})
{
    // Owns the stores, while the list beside it only points to them. Both must live until
    // CollectReportPage has read the records, and their order must be that of the names.
    std::vector<std::unique_ptr<TRecordStore>> opened;
    std::vector<TRecordStore*> stores;
    for (const std::string& name : names) {
        opened.push_back(OpenStore(name, TStoreUse::Read));
        stores.push_back(opened.back().get());
    }
    // A line that cannot be read fails the test here; a test that expects a bad line calls
    // CollectReportPage itself.
    TReportPage page =
        CollectReportPage(names, stores, query, [](const std::string& text) { ADD_FAILURE() << "bad line " << text; });
    // Time and program are fixed, so the page does not change with the clock or the build.
    page.Made = "2027-03-04T08:00:00.000Z";
    page.Program = "upk 1.0.0";
    return ReportHtml(page);
}

// Every match of `pattern` in `text`, as its groups.
std::vector<std::vector<std::string>> Matches(const std::string& text, const std::string& pattern)
{
    std::vector<std::vector<std::string>> found;
    const std::regex re(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
        std::vector<std::string> groups;
        // Group 0, the whole match, is left out. An optional group that took no part comes back as
        // an empty string, which is how a socket without the worst mark is told apart. A pattern
        // without groups gives empty lists, of which only the number is of use.
        for (std::size_t i = 1; i < it->size(); ++i)
            groups.push_back((*it)[i].str());
        found.push_back(std::move(groups));
    }
    return found;
}

struct TStoreCase {
    const char* Name;
    std::vector<std::string> Files;  // the records are dealt out over these in turn
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TStoreCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const TStoreCase& c, std::ostream* os)
{
    *os << c.Name;
}

// Runs one set of expectations over different kinds and numbers of stores: the figures must not
// depend on where the records are kept or how they are split.
class ReportHtmlStoreTest : public ::testing::TestWithParam<TStoreCase> {
protected:
    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        for (const std::string& file : GetParam().Files)
            names.push_back((FDir.Path() / file).string());
        return names;
    }
    void SetUp() override
    {
        // A skip in SetUp also keeps the test body from running, so a build without one kind of
        // store skips that case instead of failing on it.
        for (const std::string& name : Names())
            if (!StoreKindBuilt(StoreKindOf(name)))
                GTEST_SKIP() << "this build keeps no " << name;
    }
    TTempDir FDir{"upk-html"};
};

TEST_P(ReportHtmlStoreTest, PageShowsTheFiguresOfTheRecords)
{
    const std::vector<TRecord> runs = LineRuns();
    const std::vector<std::string> names = Names();
    // With three files the runs are dealt 11, 11 and 10, so each socket and each day is spread
    // over several files and its figures come out right only if the stores are added up.
    std::vector<std::vector<TRecord>> dealt(names.size());
    for (std::size_t i = 0; i < runs.size(); ++i)
        dealt[i % names.size()].push_back(runs[i]);
    for (std::size_t i = 0; i < names.size(); ++i)
        Write(names[i], dealt[i]);
    const std::string page = Page(names);

    // Totals: 32 runs, 26 done.
    EXPECT_THAT(page, HasSubstr("id=\"totals\" data-runs=\"32\" data-done=\"26\" data-failed=\"6\""));
    // 26 of 32 is 81.25 %, an exact tie that the page must round up. Printing it with %.1f would
    // give 81.2 where ties go to the even digit, as in glibc.
    EXPECT_THAT(page, HasSubstr("<b>81.3%</b><span>yield</span>"));
    for (const std::string& name : names)
        EXPECT_THAT(page, HasSubstr("<code>" + name + "</code>"));
    EXPECT_THAT(page, HasSubstr("2027-03-01 to 2027-03-03 UTC (3 days)"));

    // Days: runs and done per day, as counted here.
    std::map<std::string, std::pair<int, int>> days;
    for (const TRecord& run : runs) {
        // The first run of a day creates its entry with both counts at zero.
        auto& [all, done] = days[run.Start.substr(0, 10)];
        ++all;
        done += run.Outcome == "done";
    }
    std::map<std::string, std::pair<int, int>> shown;
    const std::string bucket = "<g class=\"bucket\" data-key=\"([^\"]*)\" data-runs=\"(\\d+)\" data-done=\"(\\d+)\"";
    for (const auto& m : Matches(page, bucket))
        shown[m[0]] = {std::stoi(m[1]), std::stoi(m[2])};
    EXPECT_EQ(shown, days);

    // Sockets in name order, numbers by value, the port without a location last; the one of
    // two ports added up; the worst marked, and only it.
    std::vector<std::vector<std::string>> sockets;
    // The first group is empty or " worst", so comparing the whole rows also proves that just one
    // socket carries the mark.
    for (const auto& m : Matches(page, "<div class=\"socket( worst)?\" style=\"--h:\\d+\" data-socket=\"([^\"]*)\" "
                                       "data-runs=\"(\\d+)\" data-done=\"(\\d+)\""))
        sockets.push_back(m);
    const std::vector<std::vector<std::string>> expected{{"", "1-1.2", "10", "9"},
                                                         {" worst", "1-1.3", "8", "4"},
                                                         {"", "1-1.10", "10", "10"},
                                                         {"", "/dev/ttyUSB7", "4", "3"}};
    EXPECT_EQ(sockets, expected);
    EXPECT_THAT(page,
                HasSubstr("Worst socket: <b>1-1.3</b>, yield 50.0%, 4 of 8 runs failed (defective 1, timeout 3)"));

    // The histogram: the bins as worked out here from the p95, their counts summing to the runs.
    std::vector<double> elapsed;
    for (const TRecord& run : runs)
        elapsed.push_back(run.Elapsed);
    std::sort(elapsed.begin(), elapsed.end());
    // The nearest rank: 0.95 * 32 = 30.4 rounds up to the 31st value, at index 30. That is 34.75
    // s, the longest run but for the one of 500 s, so the outlier does not stretch the bins.
    const double p95 = elapsed[static_cast<std::size_t>(std::ceil(0.95 * 32)) - 1];
    const TElapsedBins bins = ElapsedBinsFor(p95);
    std::vector<std::int64_t> counts(static_cast<std::size_t>(bins.Count));
    // The last bin is open at the top. Without the cap the 500 s run would index past the end of
    // the counts.
    for (double e : elapsed)
        ++counts[std::min<std::size_t>(static_cast<std::size_t>(std::floor(e / bins.Seconds)), counts.size() - 1)];
    std::vector<std::int64_t> drawn;
    for (const auto& m : Matches(page, "<g class=\"bin[^\"]*\" data-from=\"[^\"]*\" data-count=\"(\\d+)\""))
        drawn.push_back(std::stoll(m[0]));
    EXPECT_EQ(drawn, counts);
    EXPECT_EQ(std::accumulate(drawn.begin(), drawn.end(), std::int64_t{0}), 32);
    EXPECT_EQ(counts.back(), 1) << "the 500 s run, in the last bin";
    char markers[64];
    // Index 15 is the 16th of 32 values, the nearest rank for the median. Both labels are printed
    // into one buffer and parted at the bar below.
    std::snprintf(markers, sizeof markers, "p50 %.1f s|p95 %.1f s", elapsed[15], p95);
    const std::string p50Label = std::string(markers).substr(0, std::string(markers).find('|'));
    EXPECT_THAT(page, HasSubstr(">" + p50Label + "</text>"));
    EXPECT_THAT(page, HasSubstr(">" + std::string(markers).substr(p50Label.size() + 1) + "</text>"));
}

// The names become part of the test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Stores, ReportHtmlStoreTest,
                         ::testing::Values(TStoreCase{"JsonLines", {"runs.jsonl"}},
                                           TStoreCase{"Sqlite", {"runs.db"}},
                                           TStoreCase{"ThreeJsonLinesFiles", {"a.jsonl", "b.jsonl", "c.jsonl"}}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(ReportHtmlTest, HoursUnderTwoDaysAndDaysBeyond)
{
    struct TCase {
        const char* Name;
        std::vector<std::string> Starts;
        // Each entry is the bucket's key, a colon and its number of runs. "2027-03-01T09:2" thus
        // means two runs in the hour from 09:00, not a time cut short. Hours or days without runs
        // are not in the lists.
        std::vector<std::string> Buckets;  // in order, with their runs
        const char* Span;
    };
    // TwoDays touches two dates and is still shown by the hour. ThreeDays lasts only 36 h 50 min
    // but touches three dates and is shown by the day, so a limit of 48 hours elapsed would fail
    // here. By the hour, the span ends with the last minute of the last hour: a run at 14:00 gives
    // 14:59.
    const TCase cases[] = {
        {"OneDay",
         {"2027-03-01T09:10:00.000Z", "2027-03-01T09:50:00.000Z", "2027-03-01T14:00:00.000Z"},
         {"2027-03-01T09:2", "2027-03-01T14:1"},
         "2027-03-01 09:00 to 14:59 UTC"},
        {"TwoDays",
         {"2027-03-01T23:10:00.000Z", "2027-03-02T01:00:00.000Z"},
         {"2027-03-01T23:1", "2027-03-02T01:1"},
         "2027-03-01 23:00 to 2027-03-02 01:59 UTC"},
        {"ThreeDays",
         {"2027-03-01T23:10:00.000Z", "2027-03-03T00:00:00.000Z", "2027-03-03T12:00:00.000Z"},
         {"2027-03-01:1", "2027-03-03:2"},
         "2027-03-01 to 2027-03-03 UTC (3 days)"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TTempDir dir("upk-html");
        const std::string name = (dir.Path() / "runs.jsonl").string();
        std::vector<TRecord> records;
        for (std::size_t i = 0; i < c.Starts.size(); ++i)
            records.push_back(LineRun(static_cast<int>(i), "1-1.1", "/dev/ttyUSB0", "done", 40, c.Starts[i]));
        Write(name, records);
        const std::string page = Page({name});
        std::vector<std::string> buckets;
        for (const auto& m : Matches(page, "<g class=\"bucket\" data-key=\"([^\"]*)\" data-runs=\"(\\d+)\""))
            buckets.push_back(m[0] + ":" + m[1]);
        EXPECT_EQ(buckets, c.Buckets);
        EXPECT_THAT(page, HasSubstr(c.Span));
    }
}

// Text from the records and the command line is shown as it is and makes no element or attribute.
TEST(ReportHtmlTest, OutsideTextIsEscapedEverywhere)
{
    TTempDir dir("upk-html");
    const std::string name = (dir.Path() / "runs <i>&.jsonl").string();
    // Each record puts markup in another place: the location and the outcome, the port standing in
    // for a missing location, and a single quote. The port begins with a double quote because that
    // is what would end the data-socket attribute early.
    Write(name, {LineRun(0, "<script>alert(1)</script>", "/dev/ttyUSB0", "<b>bad</b>", 12, "2027-03-01T10:00:00.000Z"),
                 LineRun(1, std::nullopt, "\"><img src=x onerror=alert(2)>", "done", 12, "2027-03-01T10:05:00.000Z"),
                 LineRun(2, "1-1.1'", "/dev/ttyUSB1", "done", 12, "2027-03-01T10:05:00.000Z")});
    TReportQuery query;
    query.Sha256 = std::string(64, 'a') + "\"<u>";
    // No run is of this SHA-256: the page of no runs still shows the filter.
    const std::string empty = Page({name}, query);
    EXPECT_THAT(empty, HasSubstr("<code>" + std::string(64, 'a') + "&quot;&lt;u&gt;</code>"));
    EXPECT_THAT(empty, Not(HasSubstr("<u>")));

    const std::string page = Page({name});
    // "onerror=alert(2)" may appear as plain text; what must not appear is the raw ">" after it.
    for (const char* raw : {"<script", "<img", "<b>bad", "<i>&", "onerror=alert(2)>", "1-1.1'"})
        EXPECT_THAT(page, Not(HasSubstr(raw)));
    EXPECT_THAT(page, HasSubstr(">&lt;script&gt;alert(1)&lt;/script&gt;<"));
    EXPECT_THAT(page, HasSubstr("data-socket=\"&lt;script&gt;alert(1)&lt;/script&gt;\""));
    EXPECT_THAT(page, HasSubstr("data-socket=\"&quot;&gt;&lt;img src=x onerror=alert(2)&gt;\""));
    EXPECT_THAT(page, HasSubstr("&lt;b&gt;bad&lt;/b&gt; 1"));
    EXPECT_THAT(page, HasSubstr("runs &lt;i&gt;&amp;.jsonl"));
    EXPECT_THAT(page, HasSubstr("1-1.1&#39;"));
}

TEST(ReportHtmlTest, EscapeTable)
{
    // Escaping is not idempotent, as "&amp;" becomes "&amp;amp;", so text must pass through it
    // exactly once. NUL, ESC and DEL turn into U+FFFD, while newline, tab and UTF-8 text stay. The
    // length 9 is given because the NUL would otherwise end the string, and the expected literal
    // is split before "b" because b is a hex digit and would be read into the escape \xBD.
    const std::pair<std::string, std::string> cases[] = {
        {"plain 1-1.2 /dev/ttyUSB0", "plain 1-1.2 /dev/ttyUSB0"},
        {"<>&\"'", "&lt;&gt;&amp;&quot;&#39;"},
        {"&amp;", "&amp;amp;"},
        {std::string("a\0b\x1b[31m\x7f", 9), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD[31m\xEF\xBF\xBD"},
        {"line\nnext\tcell", "line\nnext\tcell"},
        {"Übung «1»", "Übung «1»"},
    };
    for (const auto& [text, escaped] : cases)
        EXPECT_EQ(HtmlEscape(text), escaped) << text;
}

// The page names no resource anywhere: no source, link, import or url(), and a policy that
// lets the browser fetch nothing.
TEST(ReportHtmlTest, NothingIsFetched)
{
    TTempDir dir("upk-html");
    const std::string name = (dir.Path() / "runs.jsonl").string();
    Write(name, LineRuns());
    const std::string page = Page({name});
    EXPECT_THAT(page, HasSubstr("<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
                                "style-src 'unsafe-inline'\">"));
    // The page's own data-runs and data-socket attributes do not match, since a hyphen and not an
    // equals sign follows "data".
    EXPECT_EQ(Matches(page, "\\b(src|href|xlink:href|action|srcset|poster|data)\\s*=").size(), 0u);
    for (const char* fetching : {"http:", "https:", "@import", "url(", "<script", "<link", "<iframe", "<object"})
        EXPECT_THAT(page, Not(HasSubstr(fetching)));
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_THAT(page, testing::EndsWith("</html>\n"));
}

TEST(ReportHtmlTest, NoRunsSelected)
{
    TTempDir dir("upk-html");
    const std::string name = (dir.Path() / "runs.jsonl").string();
    Write(name, LineRuns());
    TReportQuery query;
    // None of the runs ended this way, so the filter leaves nothing although the store is full.
    query.Outcome = "stopped";
    const std::string page = Page({name}, query);
    EXPECT_THAT(page, HasSubstr("id=\"totals\" data-runs=\"0\" data-done=\"0\" data-failed=\"0\""));
    EXPECT_THAT(page, HasSubstr("<dt>Span</dt><dd>no runs</dd>"));
    // The pattern has no groups; just the number of matches counts.
    EXPECT_EQ(Matches(page, "No runs in this selection").size(), 3u);
    EXPECT_THAT(page, Not(HasSubstr("<svg")));
    EXPECT_THAT(page, Not(HasSubstr("class=\"socket")));
}

// A bad line is told once, though every view reads the file again.
TEST(ReportHtmlTest, BadLineToldOnce)
{
    TTempDir dir("upk-html");
    const std::string name = (dir.Path() / "runs.jsonl").string();
    Write(name, LineRuns(), TStoreUse::Record);
    AppendToFile(name, "{not json\n");
    const auto store = OpenStore(name, TStoreUse::Read);
    std::vector<std::string> told;
    // Called directly, because Page would report the bad line as a failure.
    const TReportPage page =
        CollectReportPage({name}, {store.get()}, {}, [&](const std::string& text) { told.push_back(text); });
    EXPECT_EQ(told, std::vector<std::string>{name + ":33: not JSON"});
    // The bad line costs none of the good records before it.
    EXPECT_EQ(page.Total.Runs, 32);
}

TEST(ReportHtmlTest, BinsReachOneAndAHalfP95InRoundSteps)
{
    struct TCase {
        double P95;
        double Seconds;
        int Count;  // with the last, open bin
    };
    const TCase cases[] = {
        {20, 1.5, 21},     // 30 s in 20 bins of 1.5 s
        {45.215, 4, 18},   // 67.8 s: 3.39 s a bin rounds up to 4, 17 bins reach 68 s
        {100, 8, 20},      // 150 s: 7.5 rounds up to 8, 19 bins reach 152 s
        {0.5, 0.04, 20},   // 0.75 s: 0.0375 rounds up to 0.04
        {0, 0.001, 2},     // nothing to spread: one millisecond, then the rest
        {0.002, 0.001, 4}, // never finer than the records' millisecond
    };
    for (const TCase& c : cases) {
        const TElapsedBins bins = ElapsedBinsFor(c.P95);
        EXPECT_DOUBLE_EQ(bins.Seconds, c.Seconds) << c.P95;
        EXPECT_EQ(bins.Count, c.Count) << c.P95;
        // The closed bins, all but the last, must reach one and a half times the p95. The small
        // allowance absorbs rounding in the products, as with 3 bins of 0.001 against 1.5 * 0.002.
        EXPECT_GE(bins.Seconds * (bins.Count - 1), 1.5 * c.P95 - 1e-9) << c.P95;
    }
}

// `upk report --html` itself: the page written, or the reason it was not.
class ReportHtmlCommandTest : public ::testing::Test {
protected:
    int Upk(std::vector<std::string> args, std::string* err = nullptr)
    {
        // The child works in the test's folder, so the tests can pass bare file names and find the
        // page there. Its output is read after Wait, when nothing more can be added.
        TNamedChildProcess upk(UPK_BIN, std::move(args), FDir.Path(), "upk");
        const int code = upk.Wait();
        FOut = upk.Output();
        if (err)
            *err = upk.Err();
        return code;
    }
    std::string Path(const std::string& name) const { return (FDir.Path() / name).string(); }
    TTempDir FDir{"upk-html"};
    std::string FOut;
};

TEST_F(ReportHtmlCommandTest, WritesThePageOfSeveralFiles)
{
    const std::vector<TRecord> runs = LineRuns();
    // The cut after 12 runs falls within the runs of socket 1-1.10, two in the first file and
    // eight in the second.
    Write(Path("a.jsonl"), {runs.begin(), runs.begin() + 12});
    Write(Path("b.jsonl"), {runs.begin() + 12, runs.end()});
    std::string err;
    ASSERT_EQ(Upk({"report", "a.jsonl", "b.jsonl", "--html", "report.html", "--since", "2027-03-02"}, &err), 0) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(FOut, "");
    const std::string page = ReadText(Path("report.html"));
    // The runs of March 2 and 3: 32 less the 8 of March 1.
    EXPECT_THAT(page, HasSubstr("id=\"totals\" data-runs=\"24\""));
    EXPECT_THAT(page, HasSubstr("started at or after <code>2027-03-02T00:00:00.000Z</code>"));
    EXPECT_THAT(page, HasSubstr("<code>a.jsonl</code>, <code>b.jsonl</code>"));
}

TEST_F(ReportHtmlCommandTest, RefusesWhatItCannotDo)
{
    Write(Path("runs.jsonl"), LineRuns());
    struct TCase {
        std::vector<std::string> Args;
        const char* Err;
    };
    const TCase cases[] = {
        {{"report", "runs.jsonl", "--html", "missing/report.html"}, "missing/report.html: No such file or directory"},
        {{"report", "runs.jsonl", "--html", "report.html", "--json"}, "--json"},
        {{"report", "runs.jsonl", "--html", "report.html", "--csv"}, "--csv"},
        {{"report", "runs.jsonl", "--html", "report.html", "--by", "port"}, "--by"},
        {{"report", "absent.jsonl", "--html", "report.html"}, "absent.jsonl: No such file or directory"},
    };
    for (const TCase& c : cases) {
        // The last argument is enough to tell the cases apart in a failure message.
        SCOPED_TRACE(c.Args.back());
        std::string err;
        EXPECT_EQ(Upk(c.Args, &err), 2);
        EXPECT_THAT(err, HasSubstr(c.Err));
        // A refused command must leave nothing behind, neither a page nor the folder it lacked.
        // The cases share one folder, so a page left by one would fail the later ones as well.
        EXPECT_FALSE(std::filesystem::exists(Path("report.html")));
        EXPECT_FALSE(std::filesystem::exists(Path("missing")));
    }
}

}  // namespace
