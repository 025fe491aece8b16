/*
 * Collects the figures of the selected runs into a TReportPage and turns that page into one
 * self-contained HTML text with inline styles and SVG charts. CollectReportPage queries the stores
 * once per view, in an order that matters: the totals give the 95th percentile, which sets the
 * histogram's bins, and the days found decide whether the time line goes by hour. ReportHtml then
 * reads only the page, through a TPageWriter that appends section after section to one string. The
 * helpers at the top turn numbers, dates and scales into text and positions for both charts.
 */
#include "cli/ReportHtml.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <unordered_set>

namespace {

// ---- Text -------------------------------------------------------------------------------------

std::string Fixed(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// A coordinate of a drawing, to a tenth of a unit.
std::string At(double value)
{
    // Cuts a trailing ".0", so 12 is written "12" and 12.25 keeps one decimal. A small negative
    // such as -0.04 prints as "-0.0", is cut to "-0" and then becomes "0".
    std::string text = Fixed(value, 1);
    if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0)
        text.resize(text.size() - 2);
    return text == "-0" ? "0" : text;
}

// A yield as a percentage to a tenth, never rounded up to 100 % while a run failed nor down
// to 0 % while one was done.
std::string Percent(double ratio)
{
    // Worked in tenths of a percent. 2999 of 3000 gives 999.67, which rounds to 1000 and is put
    // back to 999, shown as 99.9%. 1 of 3000 gives 0.33, rounds to 0 and is lifted to 1, shown as
    // 0.1%.
    double tenths = std::round(ratio * 1000);
    if (tenths >= 1000 && ratio < 1)
        tenths = 999;
    if (tenths <= 0 && ratio > 0)
        tenths = 1;
    return Fixed(tenths / 10, 1) + "%";
}

// A run's time as the page shows it: to a tenth of a second, to the millisecond below one second.
std::string Duration(double seconds)
{
    // 12.34 gives "12.3 s" and 0.25 gives "0.250 s". Zero is named in the condition so that it
    // prints as "0.0 s" and not with three decimals.
    return Fixed(seconds, seconds >= 1 || seconds == 0 ? 1 : 3) + " s";
}

// Seconds as people write them: "12", "12.5", "0.004".
std::string Seconds(double seconds)
{
    // The text always has three decimals, so the loop stops at the point at the latest and never
    // eats zeros of the whole part: "10.000" becomes "10." and then "10".
    std::string text = Fixed(seconds, 3);
    while (text.back() == '0')
        text.pop_back();
    if (text.back() == '.')
        text.pop_back();
    return text;
}

// Only a count of exactly 1 takes the singular, so zero reads "0 runs".
std::string Count(std::int64_t count, const char* one, const char* many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// ---- Time buckets -----------------------------------------------------------------------------

bool Digits(const std::string& text, std::size_t from, std::size_t count)
{
    // The range check sits inside the loop, so a range that runs past the end of the text answers
    // false and is never read.
    for (std::size_t i = from; i < from + count; ++i)
        if (i >= text.size() || text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

// A bucket's place on the time line: days since 1970 for a day ("2027-01-03"), hours for an hour
// ("2027-01-03T14"); nothing for a key that is neither (a record with a start of its own making).
std::optional<std::int64_t> BucketIndex(const std::string& key, TGroupKey bucket)
{
    // The exact length is tested first, which makes the single-character checks below safe to
    // index: 10 characters for a day, 13 for a day with "T" and two digits of the hour.
    const std::size_t length = bucket == TGroupKey::Hour ? 13 : 10;
    if (key.size() != length || !Digits(key, 0, 4) || key[4] != '-' || !Digits(key, 5, 2) || key[7] != '-' ||
        !Digits(key, 8, 2))
        return std::nullopt;
    // The fields are known to be digits by now, so stoi cannot fail on them.
    const std::chrono::year_month_day date{std::chrono::year(std::stoi(key.substr(0, 4))),
                                           std::chrono::month(static_cast<unsigned>(std::stoi(key.substr(5, 2)))),
                                           std::chrono::day(static_cast<unsigned>(std::stoi(key.substr(8, 2))))};
    // Refuses dates that look right but do not exist, such as 2027-02-30.
    if (!date.ok())
        return std::nullopt;
    const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
    if (bucket != TGroupKey::Hour)
        return days;
    if (key[10] != 'T' || !Digits(key, 11, 2) || std::stoi(key.substr(11, 2)) > 23)
        return std::nullopt;
    // Hours are numbered on one line across days: "1970-01-02T03" is 1 * 24 + 3 = 27. Neighbouring
    // hours therefore differ by 1 even over midnight, which the time line relies on to find gaps.
    return days * 24 + std::stoi(key.substr(11, 2));
}

// The way back from a day's index to its date: 0 gives "1970-01-01" and 1 gives "1970-01-02".
std::string DateText(std::int64_t days)
{
    const std::chrono::year_month_day date{std::chrono::sys_days(std::chrono::days(days))};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    return text;
}

// Division that rounds down for negative numbers too, where C++ rounds towards zero. For -1 and 24
// the quotient is 0 with a remainder and different signs, so 1 is taken off and the result is -1.
// Hours before 1970 need this to land on the right day.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b)
{
    return a / b - (a % b != 0 && (a < 0) != (b < 0));
}

// The hour of the day from an hour's index. Taking off whole days by FloorDiv keeps the result
// between 0 and 23: index 27 gives "03:00" and index -1 gives "23:00".
std::string HourText(std::int64_t hours)
{
    char text[8];
    std::snprintf(text, sizeof text, "%02d:00", static_cast<int>(hours - FloorDiv(hours, 24) * 24));
    return text;
}

// ---- Scales -----------------------------------------------------------------------------------

// The round step (1, 2 or 5 times a power of ten, at least `least`) that divides `top` in at
// most `ticks` steps.
double RoundStep(double top, int ticks, double least)
{
    // A logarithm of zero or less has no usable value, so an empty scale takes the smallest step.
    if (top <= 0)
        return least;
    // For a top of 37 in 5 ticks, raw is 7.4 and power is 1; 1, 2 and 5 are too small, so the step
    // is 10. A top of 12 gives raw 2.4 and a step of 5. The tiny slack in the comparison keeps a
    // raw value that is already round from moving to the next step through a floating-point error.
    const double raw = top / ticks;
    const double power = std::pow(10, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * power >= raw * (1 - 1e-9))
            return std::max(m * power, least);
    return std::max(10 * power, least);
}

// Socket and port names in the order people number them: "1-1.2" before "1-1.10".
bool NameBefore(const std::string& a, const std::string& b)
{
    // Walks both names together. Where both have a digit, the whole runs of digits are compared as
    // numbers; elsewhere single characters decide.
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const bool da = a[i] >= '0' && a[i] <= '9', db = b[j] >= '0' && b[j] <= '9';
        if (da && db) {
            std::size_t ei = i, ej = j;
            while (ei < a.size() && a[ei] >= '0' && a[ei] <= '9')
                ++ei;
            while (ej < b.size() && b[ej] >= '0' && b[ej] <= '9')
                ++ej;
            std::size_t si = i, sj = j;  // leading zeros do not count
            // Stops one short of the end of the run, so a number made only of zeros keeps one
            // digit and counts as 0.
            while (si + 1 < ei && a[si] == '0')
                ++si;
            while (sj + 1 < ej && b[sj] == '0')
                ++sj;
            // Without leading zeros the longer run is the larger number, and runs of equal length
            // compare correctly as text. Nothing is converted to an integer, so a long run of
            // digits cannot overflow.
            if (ei - si != ej - sj)
                return ei - si < ej - sj;
            const int order = a.compare(si, ei - si, b, sj, ej - sj);
            if (order != 0)
                return order < 0;
            i = ei;
            j = ej;
        } else {
            // Compared as unsigned bytes, so characters outside ASCII sort after ASCII ones
            // whether or not char is signed.
            if (a[i] != b[j])
                return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
            ++i;
            ++j;
        }
    }
    // At least one name is used up here, so a name that continues where the other ends comes
    // second: "1-1" before "1-1.2".
    if (a.size() - i != b.size() - j)
        return a.size() - i < b.size() - j;
    // Reached when the names differ at most in leading zeros, such as "1-01" and "1-1". The plain
    // comparison still gives them a fixed order, and equal names give false, as sorting requires.
    return a < b;
}

// ---- Collecting -------------------------------------------------------------------------------

TReport Query(const std::vector<TRecordStore*>& stores, const TReportQuery& query, const TBadLine& bad)
{
    // A single store makes the report itself. Several stores have to be fed record by record into
    // one builder, because medians and percentiles of separate reports cannot be combined into
    // those of the whole.
    if (stores.size() == 1)
        return stores.front()->Report(query, bad);
    TReportBuilder builder(query);
    for (TRecordStore* store : stores)
        store->ForEach([&](const TRecord& record) { builder.Add(record); }, bad);
    return builder.Finish();
}

// Copies the filters and replaces the grouping, so each view of the page selects the same runs. An
// empty list of keys asks for the totals.
TReportQuery By(const TReportQuery& filters, std::vector<TGroupKey> keys)
{
    TReportQuery query = filters;
    query.By = std::move(keys);
    return query;
}

// ---- The page ---------------------------------------------------------------------------------

constexpr int kFailureColours = 8;

// Goes into the page as it stands, inside the style element. The classes k0 to k7 are the ones
// KindClass names, so their number has to match kFailureColours. The variable --h has no value
// here: Sockets sets it on each cell and on each step of the colour scale, and the hsl() rules
// turn it into a background and an edge. The colours are defined three times, for light, dark and
// print, and a new variable usually needs a value in each.
constexpr const char* kStyle = R"css(
:root{color-scheme:light dark;--bg:#f4f6f8;--card:#fff;--ink:#1c2330;--muted:#5d6675;--line:#e1e5ea;
--axis:#8d96a3;--done:#7ea6d8;--fail:#d9534f;--yield:#167a45;--ok:#52a86b;--cell-l:91%;--cell-s:62%;
--edge-l:42%;--k0:#d9534f;--k1:#ef9a3c;--k2:#8e6bbf;--k3:#c65d8f;--k4:#a5814f;--k5:#3fa7c2;--k6:#7b8794;--k7:#d6b93a}
@media (prefers-color-scheme:dark){:root{--bg:#121519;--card:#1b2027;--ink:#e5e9ef;--muted:#9aa4b2;
--line:#2b323c;--axis:#67717e;--done:#4d79ad;--fail:#ea6a5f;--yield:#4fd08f;--ok:#3f9b5c;--cell-l:21%;
--cell-s:30%;--edge-l:55%}}
*{box-sizing:border-box}
body{margin:0;background:var(--bg);color:var(--ink);font:14px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,
"Helvetica Neue",Arial,sans-serif;-webkit-print-color-adjust:exact;print-color-adjust:exact}
main{max-width:1120px;margin:0 auto;padding:16px 28px 24px}
h1{font-size:22px;margin:0 0 4px;letter-spacing:-.01em}
h2{font-size:17px;margin:0}
.head{display:flex;flex-wrap:wrap;align-items:baseline;justify-content:space-between;gap:4px 20px;margin:0 0 2px}
.head .legend,.head .scale{margin:0}
.sub{color:var(--muted);margin:0 0 10px}
section,header.card{background:var(--card);border:1px solid var(--line);border-radius:10px;padding:16px 20px;
margin:0 0 14px;break-inside:avoid}
dl.facts{display:flex;flex-wrap:wrap;gap:4px 28px;margin:0 0 14px}
dl.facts div{display:flex;gap:8px;min-width:0}
dl.facts dt{color:var(--muted)}
dl.facts dd{margin:0;overflow-wrap:anywhere}
code{font:12.5px ui-monospace,"SFMono-Regular",Menlo,Consolas,monospace}
.totals{display:grid;grid-template-columns:repeat(auto-fit,minmax(100px,1fr));gap:10px}
.total{border:1px solid var(--line);border-radius:8px;padding:6px 12px}
.total b{display:block;font-size:22px;font-variant-numeric:tabular-nums;line-height:1.2}
.total span{color:var(--muted);font-size:12.5px}
.total.bad b{color:var(--fail)}
.mix{display:flex;height:8px;border-radius:4px;overflow:hidden;background:var(--line);margin:12px 0 6px}
.mix i{display:block;height:100%}
.legend{display:flex;flex-wrap:wrap;gap:4px 16px;color:var(--muted);font-size:12.5px;margin:6px 0 8px;
list-style:none;padding:0}
.sw{display:inline-block;width:10px;height:10px;border-radius:2px;margin-right:5px;vertical-align:-1px}
.line-sw{display:inline-block;width:16px;height:3px;border-radius:2px;margin-right:5px;vertical-align:3px;
background:var(--yield)}
.s-done{background:var(--ok)}.s-bar{background:var(--done)}.s-fail{background:var(--fail)}
.k0{background:var(--k0)}.k1{background:var(--k1)}.k2{background:var(--k2)}.k3{background:var(--k3)}
.k4{background:var(--k4)}.k5{background:var(--k5)}.k6{background:var(--k6)}.k7{background:var(--k7)}
svg{display:block;width:100%;height:auto;overflow:visible}
svg text{fill:var(--muted);font-size:12px;font-family:inherit}
svg .title{fill:var(--ink);font-weight:600}
.grid-line{stroke:var(--line);stroke-width:1}
.axis{stroke:var(--axis);stroke-width:1}
.bar-done{fill:var(--done)}.bar-failed{fill:var(--fail)}
.yield-line{fill:none;stroke:var(--yield);stroke-width:2.5;stroke-linejoin:round;stroke-linecap:round}
.yield-dot{fill:var(--card);stroke:var(--yield);stroke-width:2}
.bin{fill:var(--done)}.bin.more{fill:var(--axis)}
.marker{stroke:var(--ink);stroke-width:1.5;stroke-dasharray:5 4}
svg .marker-label{fill:var(--ink);font-weight:600}
.callout{margin:8px 0 12px;padding:8px 12px;border-radius:8px;border-left:4px solid var(--fail);
background:color-mix(in srgb,var(--fail) 10%,transparent)}
.callout.fine{border-left-color:var(--ok);background:color-mix(in srgb,var(--ok) 10%,transparent)}
.sockets{display:grid;grid-template-columns:repeat(auto-fill,minmax(160px,1fr));gap:10px}
.socket{position:relative;border-radius:8px;padding:9px 11px 10px;border:1px solid hsl(var(--h) 50% var(--edge-l));
background:hsl(var(--h) var(--cell-s) var(--cell-l));break-inside:avoid}
.socket.worst{border:3px solid var(--fail);padding:7px 9px 8px;box-shadow:0 0 0 3px
color-mix(in srgb,var(--fail) 25%,transparent)}
.socket .name{font-weight:600;overflow-wrap:anywhere;padding-right:44px}
.socket .tag{font-weight:400;color:var(--muted);font-size:11.5px;margin-left:6px}
.socket .figures{display:flex;align-items:center;gap:8px;margin:2px 0 0}
.socket .yield{font-size:22px;font-weight:700;font-variant-numeric:tabular-nums;line-height:1.1}
.socket .counts{font-size:11.5px;line-height:1.25;color:var(--muted);white-space:nowrap}
.socket .mix{margin:6px 0 4px;height:6px}
.socket ul{list-style:none;margin:0;padding:0;font-size:12px;display:flex;flex-wrap:wrap;gap:0 10px}
.socket li{overflow-wrap:anywhere}
.socket li.again{color:var(--muted)}
.badge{position:absolute;top:7px;right:7px;background:var(--fail);color:#fff;font-size:10.5px;font-weight:700;
text-transform:uppercase;letter-spacing:.04em;padding:1px 6px;border-radius:4px}
.scale{display:flex;gap:0;font-size:11.5px;color:var(--muted);align-items:center}
.scale i{display:inline-block;width:34px;height:10px;background:hsl(var(--h) var(--cell-s) var(--cell-l));
border:1px solid hsl(var(--h) 50% var(--edge-l))}
.scale span{margin:0 8px 0 4px}
.empty{color:var(--muted);font-style:italic}
footer{color:var(--muted);font-size:12px;text-align:center}
@media print{:root{--bg:#fff;--card:#fff;--ink:#000;--muted:#444;--line:#ccc;--axis:#777;--done:#7ea6d8;
--fail:#c9302c;--yield:#167a45;--ok:#52a86b;--cell-l:91%;--cell-s:62%;--edge-l:42%}
main{max-width:none;padding:0}section,header.card{border-color:#bbb}}
)css";

// Writes one page and is then used up. It keeps a reference to the page and no copy, so the page
// must outlive it. The sections only append to FOut, which makes the order of the calls in Write
// the order on the page.
class TPageWriter {
public:
    explicit TPageWriter(const TReportPage& page) : FPage(page)
    {
        // Taken from the totals and not from a single socket, so that the position of a kind in
        // this list, and with it the colour, holds for the whole page.
        for (const auto& [outcome, count] : page.Total.Outcomes)
            if (outcome != "done")
                FFailureKinds.push_back(outcome);
    }

    // Sends the head, the four sections and the footer into the output and moves the text out. The
    // output is left without its content afterwards, so a writer serves for one call.
    std::string Write()
    {
        const std::string stores = Joined(FPage.Stores);
        Add("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n");
        // Nothing may be fetched: no script, image, font or style from anywhere.
        Add("<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src "
            "'unsafe-inline'\">\n");
        Add("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n");
        Add("<meta name=\"color-scheme\" content=\"light dark\">\n");
        Add("<title>Update runs: " + HtmlEscape(stores) + "</title>\n<style>" + kStyle +
            "</style>\n</head>\n<body>\n<main>\n");
        Header();
        Timeline();
        Sockets();
        RunTimes();
        Add("<footer>Made " + HtmlEscape(FPage.Made) + " by " + HtmlEscape(FPage.Program) +
            ". Times are UTC.</footer>\n</main>\n</body>\n</html>\n");
        return std::move(FOut);
    }

private:
    // Appends the text as it is. Text that comes from records, options or store names has to pass
    // through HtmlEscape before it gets here.
    void Add(const std::string& text) { FOut += text; }

    // The names are joined unescaped; Write escapes the result as one text for the title.
    static std::string Joined(const std::vector<std::string>& names)
    {
        std::string text;
        for (const std::string& name : names)
            text += (text.empty() ? "" : ", ") + name;
        return text;
    }

    // The colour class of a failure kind: the same kind has the same colour all over the page.
    std::string KindClass(const std::string& outcome) const
    {
        // The colours repeat once they run out: the ninth kind has index 8, and 8 % 8 gives k0
        // again. A kind that is not in the list takes the index just past its end and so still
        // gets a valid class.
        const auto found = std::find(FFailureKinds.begin(), FFailureKinds.end(), outcome);
        const auto index = static_cast<int>(found - FFailureKinds.begin());
        return "k" + std::to_string(index % kFailureColours);
    }

    // A bar of the runs' outcomes, done first, then the failures by kind.
    void Mix(std::int64_t runs, const std::map<std::string, std::int64_t>& outcomes)
    {
        // The widths below are shares of the runs, so without runs there is nothing to divide by
        // and no bar is drawn.
        if (runs <= 0)
            return;
        Add("<div class=\"mix\">");
        // Adds one coloured piece and leaves out a count of zero. With 3 of 8 runs the width is
        // 37.500%; three decimals keep the pieces close to filling the bar together.
        const auto part = [&](const std::string& cls, std::int64_t count) {
            if (count > 0)
                Add("<i class=\"" + cls + "\" style=\"width:" +
                    Fixed(100.0 * static_cast<double>(count) / static_cast<double>(runs), 3) + "%\"></i>");
        };
        const auto done = outcomes.find("done");
        part("s-done", done == outcomes.end() ? 0 : done->second);
        for (const auto& [outcome, count] : outcomes)
            if (outcome != "done")
                part(KindClass(outcome), count);
        Add("</div>\n");
    }

    // The top card: what was asked for (stores, filters, span), then the totals with the bar of
    // outcomes and its legend. The legend lists the failure kinds in the order of FFailureKinds,
    // the same order as the pieces of the bar.
    void Header()
    {
        const TReportQuery& query = FPage.Query;
        Add("<header class=\"card\">\n<h1>Update runs</h1>\n<dl class=\"facts\">\n");
        Add(std::string("<div><dt>") + (FPage.Stores.size() == 1 ? "Store" : "Stores") + "</dt><dd>");
        for (std::size_t i = 0; i < FPage.Stores.size(); ++i)
            Add((i ? ", " : "") + std::string("<code>") + HtmlEscape(FPage.Stores[i]) + "</code>");
        Add("</dd></div>\n<div><dt>Filters</dt><dd>");
        // These entries are finished HTML, with the user's values escaped as they are put in, so
        // the loop that prints them must not escape them again.
        std::vector<std::string> filters;
        if (query.Since)
            filters.push_back("started at or after <code>" + HtmlEscape(*query.Since) + "</code>");
        if (query.Until)
            filters.push_back("started before <code>" + HtmlEscape(*query.Until) + "</code>");
        if (query.Sha256)
            filters.push_back("update file SHA-256 <code>" + HtmlEscape(*query.Sha256) + "</code>");
        if (query.Outcome)
            filters.push_back("outcome <code>" + HtmlEscape(*query.Outcome) + "</code>");
        if (filters.empty())
            Add("none: every run");
        for (std::size_t i = 0; i < filters.size(); ++i)
            Add((i ? "; " : "") + filters[i]);
        Add("</dd></div>\n<div><dt>Span</dt><dd>" + SpanText() + "</dd></div>\n</dl>\n");

        const TReportGroup& total = FPage.Total;
        // The plain counts are repeated as data attributes, so a script or test can read them
        // without parsing the visible text.
        Add("<div class=\"totals\" id=\"totals\" data-runs=\"" + std::to_string(total.Runs) + "\" data-done=\"" +
            std::to_string(total.Done) + "\" data-failed=\"" + std::to_string(total.Failed()) + "\">\n");
        // The value is written without escaping, which holds as long as the callers below pass
        // only numbers and fixed text.
        const auto card = [&](const std::string& value, const char* label, bool bad) {
            Add(std::string("<div class=\"total") + (bad ? " bad" : "") + "\"><b>" + value + "</b><span>" + label +
                "</span></div>\n");
        };
        card(std::to_string(total.Runs), "runs", false);
        card(std::to_string(total.Done), "done", false);
        card(std::to_string(total.Failed()), "failed", total.Failed() > 0);
        // With no runs there is no yield or run time to speak of, so these cards show a dash and
        // not a misleading zero.
        card(total.Runs ? Percent(total.Yield()) : "–", "yield", total.Failed() > 0);
        card(total.Runs ? Duration(total.ElapsedP50) : "–", "median run time", false);
        card(total.Runs ? Duration(total.ElapsedP95) : "–", "95th percentile", false);
        Add("</div>\n");
        if (total.Runs > 0) {
            Mix(total.Runs, total.Outcomes);
            Add("<ul class=\"legend\" id=\"outcomes\">");
            const auto done = total.Outcomes.find("done");
            Add("<li><i class=\"sw s-done\"></i>done " +
                std::to_string(done == total.Outcomes.end() ? 0 : done->second) + "</li>");
            // The list was built from this same map, so at() finds each kind and does not throw.
            for (const std::string& kind : FFailureKinds)
                Add("<li><i class=\"sw " + KindClass(kind) + "\"></i>" + HtmlEscape(kind) + " " +
                    std::to_string(total.Outcomes.at(kind)) + "</li>");
            Add("</ul>\n");
        }
        Add("</header>\n");
    }

    // The first and the last bucket of the time line, as far as its keys are times.
    std::string SpanText() const
    {
        // The smallest and largest index are searched for, so the result does not depend on the
        // order of the groups. Keys that are not times are passed over.
        std::optional<std::int64_t> first, last;
        for (const TReportGroup& group : FPage.Timeline) {
            const auto index = group.Keys.empty() || !group.Keys[0] ? std::nullopt
                                                                     : BucketIndex(*group.Keys[0], FPage.Bucket);
            if (!index)
                continue;
            first = first ? std::min(*first, *index) : *index;
            last = last ? std::max(*last, *index) : *index;
        }
        if (!first)
            return "no runs";
        // The last hour is included to its end: the first three characters of "14:00" and "59 UTC"
        // give "14:59 UTC". The second date is left out when both ends fall on one day, as in
        // "2027-01-03 09:00 to 14:59 UTC".
        if (FPage.Bucket == TGroupKey::Hour) {
            const std::int64_t firstDay = FloorDiv(*first, 24), lastDay = FloorDiv(*last, 24);
            return DateText(firstDay) + " " + HourText(*first) + " to " +
                   (lastDay == firstDay ? std::string() : DateText(lastDay) + " ") + HourText(*last).substr(0, 3) +
                   "59 UTC";
        }
        // Both ends count, hence the 1: from the 3rd to the 5th is 3 days.
        return DateText(*first) + " to " + DateText(*last) + " UTC (" + Count(*last - *first + 1, "day", "days") +
               ")";
    }

    // Draws stacked bars of done and failed runs against the left scale and the yield as a line
    // against the right one. Each bucket gets a slot by its index, so times without runs leave a
    // visible gap.
    void Timeline()
    {
        const bool hours = FPage.Bucket == TGroupKey::Hour;
        // Pairs a group with its place on the time line. The pointer leads into FPage.Timeline,
        // which stays unchanged while the page is written.
        struct TBucket {
            std::int64_t Index;
            const TReportGroup* Group;
        };
        std::vector<TBucket> buckets;
        // Groups without a usable time are left out of the chart only; their runs still count in
        // the totals of the header.
        for (const TReportGroup& group : FPage.Timeline)
            if (!group.Keys.empty() && group.Keys[0])
                if (const auto index = BucketIndex(*group.Keys[0], FPage.Bucket))
                    buckets.push_back({*index, &group});
        Add(std::string("<section id=\"yield-over-time\">\n<div class=\"head\"><h2>Yield by ") +
            (hours ? "hour" : "day") + "</h2>");
        if (!buckets.empty())
            Add("<ul class=\"legend\"><li><i class=\"sw s-bar\"></i>done</li><li><i class=\"sw s-fail\"></i>failed"
                "</li><li><i class=\"line-sw\"></i>yield, on the right-hand scale</li></ul>");
        Add("</div>\n");
        // Two different cases end here: runs exist but none can be placed in time, or the
        // selection is empty. Returning also protects the code below, which reads the first and
        // last bucket.
        if (buckets.empty()) {
            Add(FPage.Total.Runs ? "<p class=\"empty\">No run of this selection has a start time to place.</p>\n"
                                 : "<p class=\"empty\">No runs in this selection.</p>\n");
            Add("</section>\n");
            return;
        }
        // The code below takes the ends of the time line from front and back and finds gaps by
        // comparing neighbours, so the buckets must be in order.
        std::sort(buckets.begin(), buckets.end(), [](const TBucket& a, const TBucket& b) { return a.Index < b.Index; });

        // Sizes are in the units of the viewBox, and the style stretches the drawing to the page's
        // width. The margins leave 1000 - 58 - 58 = 884 units across and 226 - 10 - 50 = 166 down
        // for the plot, whose lower edge is at 176.
        const double width = 1000, height = 226, left = 58, right = 58, top = 10, bottom = 50;
        const double plotW = width - left - right, plotH = height - top - bottom;
        const std::int64_t first = buckets.front().Index, last = buckets.back().Index;
        // Counts the slots between the ends, including those without runs. It is at least 1, so
        // the division below is sound.
        const std::int64_t slots = last - first + 1;
        const double slotW = plotW / static_cast<double>(slots);

        std::int64_t most = 0;
        double lowest = 1;
        for (const TBucket& bucket : buckets) {
            most = std::max(most, bucket.Group->Runs);
            lowest = std::min(lowest, bucket.Group->Yield());
        }
        // The scale ends on a whole step: for at most 37 runs the step is 10 and the top is 40. A
        // least step of 1 keeps the labels whole numbers, and the top is never below one step, so
        // runY does not divide by zero.
        const double runStep = RoundStep(static_cast<double>(most), 5, 1);
        const double runTop = std::max(runStep, std::ceil(static_cast<double>(most) / runStep) * runStep);
        // The yield's scale starts at the tenth below the lowest yield, so that 95 % and 99 % differ.
        const double yieldBottom = std::min(0.9, std::floor(lowest * 10 + 1e-9) / 10);
        // Takes the finest step that needs at most five intervals. From 90 % up, 0.1 / 0.02 is 5,
        // so the marks are 2 points apart; from 70 % up, 0.02 and 0.05 give too many and 0.1 is
        // taken. The slack lets an exact 5 pass despite rounding.
        double yieldStep = 0.25;
        for (double step : {0.02, 0.05, 0.1, 0.2, 0.25})
            if ((1 - yieldBottom) / step <= 5 + 1e-9) {
                yieldStep = step;
                break;
            }
        // SVG counts y downwards, so a height is taken off the lower edge: 0 runs lie at 176 and
        // runTop at 10.
        const auto runY = [&](double runs) { return top + plotH - runs / runTop * plotH; };
        // Stretches the range from yieldBottom to 1 over the plot's height. The bottom is at most
        // 0.9, so the divisor cannot become zero.
        const auto yieldY = [&](double ratio) {
            return top + plotH - (ratio - yieldBottom) / (1 - yieldBottom) * plotH;
        };
        // The left edge of a slot; callers add half a slot's width to reach its middle.
        const auto slotX = [&](std::int64_t index) { return left + static_cast<double>(index - first) * slotW; };

        Add("<svg id=\"yield-chart\" class=\"chart\" viewBox=\"0 0 " + At(width) + " " + At(height) +
            "\" role=\"img\" aria-label=\"Runs and yield by " + (hours ? "hour" : "day") + "\">\n");
        for (double runs = 0; runs <= runTop + 1e-9; runs += runStep) {
            const std::string y = At(runY(runs));
            Add("<line class=\"grid-line\" x1=\"" + At(left) + "\" x2=\"" + At(width - right) + "\" y1=\"" + y +
                "\" y2=\"" + y + "\"/><text x=\"" + At(left - 8) + "\" y=\"" + At(runY(runs) + 4) +
                "\" text-anchor=\"end\">" + std::to_string(static_cast<std::int64_t>(std::llround(runs))) +
                "</text>\n");
        }
        // Adding a fraction such as 0.02 again and again can end slightly above 1, and without the
        // slack the mark at 100 % could be lost.
        for (double ratio = yieldBottom; ratio <= 1 + 1e-9; ratio += yieldStep) {
            const double y = yieldY(ratio);
            Add("<line class=\"axis\" x1=\"" + At(width - right) + "\" x2=\"" + At(width - right + 5) + "\" y1=\"" +
                At(y) + "\" y2=\"" + At(y) + "\"/><text x=\"" + At(width - right + 9) + "\" y=\"" + At(y + 4) +
                "\">" + Fixed(ratio * 100, 0) + "%</text>\n");
        }
        Add("<line class=\"axis\" x1=\"" + At(left) + "\" x2=\"" + At(width - right) + "\" y1=\"" + At(top + plotH) +
            "\" y2=\"" + At(top + plotH) + "\"/>\n");
        Add("<line class=\"axis\" x1=\"" + At(width - right) + "\" x2=\"" + At(width - right) + "\" y1=\"" + At(top) +
            "\" y2=\"" + At(top + plotH) + "\"/>\n");

        // A bar fills 72 % of its slot and is centred in it. On a very long time line it stays at
        // least one unit wide so that it can still be seen.
        const double barW = std::max(1.0, slotW * 0.72);
        for (const TBucket& bucket : buckets) {
            const TReportGroup& group = *bucket.Group;
            const double x = slotX(bucket.Index) + (slotW - barW) / 2;
            // The done part stands on the axis and the failed part sits on top of it. With 15 of
            // 20 runs done and a scale to 20, done reaches up to 51.5 and the failed part fills
            // the 41.5 units from there to 10.
            const double doneTop = runY(static_cast<double>(group.Done));
            const double allTop = runY(static_cast<double>(group.Runs));
            // Each bar is a group with its figures as data attributes and a title, which browsers
            // show as a tooltip.
            Add("<g class=\"bucket\" data-key=\"" + HtmlEscape(*group.Keys[0]) + "\" data-runs=\"" +
                std::to_string(group.Runs) + "\" data-done=\"" + std::to_string(group.Done) + "\"><title>" +
                HtmlEscape(*group.Keys[0]) + (hours ? ":00" : "") + ": " + Count(group.Runs, "run", "runs") + ", " +
                std::to_string(group.Failed()) + " failed, yield " + Percent(group.Yield()) + "</title>");
            if (group.Done > 0)
                Add("<rect class=\"bar-done\" x=\"" + At(x) + "\" y=\"" + At(doneTop) + "\" width=\"" + At(barW) +
                    "\" height=\"" + At(top + plotH - doneTop) + "\"/>");
            if (group.Failed() > 0)
                Add("<rect class=\"bar-failed\" x=\"" + At(x) + "\" y=\"" + At(allTop) + "\" width=\"" + At(barW) +
                    "\" height=\"" + At(doneTop - allTop) + "\"/>");
            Add("</g>\n");
        }
        // The yield as a line, broken where a bucket had no runs.
        std::string points;
        std::optional<std::int64_t> previous;
        // Points are separated by spaces, so a text without one holds a single point and cannot
        // form a line. Such a bucket is shown by its dot alone. The points are cleared either way,
        // ready for the next stretch.
        const auto flush = [&] {
            if (points.find(' ') != std::string::npos)
                Add("<polyline class=\"yield-line\" points=\"" + points + "\"/>\n");
            points.clear();
        };
        for (const TBucket& bucket : buckets) {
            // For the indices 3, 4 and 7, the line from 3 to 4 is written when 7 arrives, and 7
            // begins a new one.
            if (previous && bucket.Index != *previous + 1) {
                flush();
            }
            points += (points.empty() ? "" : " ") + At(slotX(bucket.Index) + slotW / 2) + "," +
                      At(yieldY(bucket.Group->Yield()));
            previous = bucket.Index;
        }
        // The last stretch has no later gap to end it, so it is written here.
        flush();
        // A dot is 7 units across. With 120 buckets side by side a slot is 884 / 120, about 7.4
        // units; with more of them the dots would run together, so only the line is drawn.
        if (buckets.size() <= 120)
            for (const TBucket& bucket : buckets)
                Add("<circle class=\"yield-dot\" cx=\"" + At(slotX(bucket.Index) + slotW / 2) + "\" cy=\"" +
                    At(yieldY(bucket.Group->Yield())) + "\" r=\"3.5\"/>\n");

        // Labels under the slots, as many as fit.
        const std::vector<std::int64_t> steps =
            hours ? std::vector<std::int64_t>{1, 2, 3, 4, 6, 12, 24}
                  : std::vector<std::int64_t>{1, 2, 7, 14, 28, 56, 91, 182, 364, 728, 1820};
        // Takes the smallest step that keeps the labels few: 48 hours need a step of 3, since 48 /
        // 3 is 16, and 60 days a step of 7, since 60 / 7 is 8. If no candidate is large enough,
        // the largest is used.
        std::int64_t step = steps.back();
        for (std::int64_t candidate : steps)
            if (slots / candidate <= (hours ? 16 : 10)) {
                step = candidate;
                break;
            }
        // Holds the day in the hourly view and the year in the daily one. The second line of a
        // label appears only when this value changes, and as it starts empty, the first label
        // always has one.
        std::optional<std::int64_t> shownDay;
        for (std::int64_t index = first; index <= last; index += step) {
            const double x = slotX(index) + slotW / 2;
            std::string label, second;
            if (hours) {
                label = HourText(index);
                const std::int64_t day = FloorDiv(index, 24);
                if (shownDay != day)
                    second = DateText(day);
                shownDay = day;
            } else {
                // The date is split in two: "2027-01-03" gives the label "01-03" and the year
                // "2027" below it.
                const std::string date = DateText(index);
                label = date.substr(5);
                const std::int64_t year = std::stoll(date.substr(0, 4));
                if (shownDay != year)
                    second = date.substr(0, 4);
                shownDay = year;
            }
            Add("<line class=\"axis\" x1=\"" + At(x) + "\" x2=\"" + At(x) + "\" y1=\"" + At(top + plotH) +
                "\" y2=\"" + At(top + plotH + 5) + "\"/><text x=\"" + At(x) + "\" y=\"" + At(top + plotH + 19) +
                "\" text-anchor=\"middle\">" + label + "</text>");
            if (!second.empty())
                Add("<text x=\"" + At(x) + "\" y=\"" + At(top + plotH + 34) + "\" text-anchor=\"middle\">" + second +
                    "</text>");
            Add("\n");
        }
        Add("<text class=\"title\" transform=\"translate(14 " + At(top + plotH / 2) +
            ") rotate(-90)\" text-anchor=\"middle\">runs</text>\n");
        Add("<text class=\"title\" transform=\"translate(" + At(width - 8) + " " + At(top + plotH / 2) +
            ") rotate(90)\" text-anchor=\"middle\">yield</text>\n");
        Add(std::string("<text class=\"title\" x=\"") + At(left + plotW / 2) + "\" y=\"" + At(height - 2) +
            "\" text-anchor=\"middle\">" + (hours ? "hour (UTC)" : "day (UTC)") + "</text>\n");
        Add("</svg>\n</section>\n");
    }

    // The socket that fails most: the lowest yield of those with a failed run, then the most
    // failed runs, then the first by name.
    std::optional<std::size_t> Worst() const
    {
        // An index into FPage.Sockets, or nothing when no socket had a failure. The sockets are
        // walked in page order and replaced only by a strictly worse one, so a full tie keeps the
        // earlier one.
        std::optional<std::size_t> worst;
        for (std::size_t i = 0; i < FPage.Sockets.size(); ++i) {
            const TSocketFigures& socket = FPage.Sockets[i];
            if (socket.Failed() <= 0)
                continue;
            if (!worst) {
                worst = i;
                continue;
            }
            const TSocketFigures& best = FPage.Sockets[*worst];
            // Compared as fractions, exactly: done_a / runs_a < done_b / runs_b.
            const auto lhs = socket.Done * best.Runs, rhs = best.Done * socket.Runs;
            // With 9 of 10 done so far and a socket with 45 of 50, both products are 450. The
            // yields are equal, so the 5 failed runs against 1 make the second socket the worst.
            if (lhs < rhs || (lhs == rhs && socket.Failed() > best.Failed()))
                worst = i;
        }
        return worst;
    }

    // Gives the angle of the hue for the style's hsl() colours: 0.85 gives 60 and 0.95 gives 100.
    // The clamp keeps yields below 0.7 at 0.
    static int Hue(double yield)
    {
        // Green at 100 %, yellow at 85 %, red at 70 % and below: on a line, 90 % is already poor.
        return static_cast<int>(std::lround(120 * std::clamp((yield - 0.7) / 0.3, 0.0, 1.0)));
    }

    // Lists the failures for the callout, such as "timeout 2, lost 1". The outcomes are escaped
    // here, so the result is ready to be added as HTML.
    std::string Failures(const std::map<std::string, std::int64_t>& outcomes) const
    {
        std::string text;
        for (const auto& [outcome, count] : outcomes)
            if (outcome != "done")
                text += (text.empty() ? "" : ", ") + HtmlEscape(outcome) + " " + std::to_string(count);
        return text;
    }

    // Writes a colour scale, a callout for the worst socket and then one cell per socket. The
    // cells follow the order in FPage.Sockets, which CollectReportPage has already sorted.
    void Sockets()
    {
        Add("<section id=\"by-socket\">\n<div class=\"head\"><h2>Outcomes by socket</h2>");
        if (!FPage.Sockets.empty()) {
            Add("<div class=\"scale\">");
            // The samples go through the same Hue as the cells, so the scale stays true if the
            // colouring changes. The first one stands for everything below it as well, which its
            // label says.
            for (double yield : {0.7, 0.8, 0.9, 0.95, 1.0})
                Add("<i style=\"--h:" + std::to_string(Hue(yield)) + "\"></i><span>" + Fixed(yield * 100, 0) +
                    (yield == 0.7 ? "% or less" : "%") + "</span>");
            Add("</div>");
        }
        Add("</div>\n<p class=\"sub\">One cell per socket: its USB location, or its port where a run has none; in "
            "name order, coloured by yield.</p>\n");
        if (FPage.Sockets.empty()) {
            Add("<p class=\"empty\">No runs in this selection.</p>\n</section>\n");
            return;
        }
        const std::optional<std::size_t> worst = Worst();
        if (worst) {
            const TSocketFigures& socket = FPage.Sockets[*worst];
            Add("<p class=\"callout\" id=\"worst\">Worst socket: <b>" + HtmlEscape(socket.Name) + "</b>, yield " +
                Percent(socket.Yield()) + ", " + std::to_string(socket.Failed()) + " of " +
                Count(socket.Runs, "run", "runs") + " failed (" + Failures(socket.Outcomes) + ").</p>\n");
        } else {
            Add("<p class=\"callout fine\" id=\"worst\">No socket had a failed run.</p>\n");
        }
        Add("<div class=\"sockets\" id=\"socket-grid\">\n");
        for (std::size_t i = 0; i < FPage.Sockets.size(); ++i) {
            const TSocketFigures& socket = FPage.Sockets[i];
            // Comparing an empty optional with an index gives false, so no cell is marked when
            // nothing failed.
            const bool isWorst = worst == i;
            Add(std::string("<div class=\"socket") + (isWorst ? " worst" : "") + "\" style=\"--h:" +
                std::to_string(Hue(socket.Yield())) + "\" data-socket=\"" + HtmlEscape(socket.Name) +
                "\" data-runs=\"" + std::to_string(socket.Runs) + "\" data-done=\"" + std::to_string(socket.Done) +
                "\">");
            if (isWorst)
                Add("<span class=\"badge\">worst</span>");
            Add("<div class=\"name\">" + HtmlEscape(socket.Name) +
                (socket.ByPort ? "<span class=\"tag\">port</span>" : "") +
                "</div><div class=\"figures\"><span class=\"yield\">" + Percent(socket.Yield()) +
                "</span><span class=\"counts\">" + Count(socket.Runs, "run", "runs") + "<br>" +
                std::to_string(socket.Failed()) + " failed</span></div>");
            Mix(socket.Runs, socket.Outcomes);
            Add("<ul>");
            for (const auto& [outcome, count] : socket.Outcomes)
                if (outcome != "done")
                    Add("<li><i class=\"sw " + KindClass(outcome) + "\"></i>" + HtmlEscape(outcome) + " " +
                        std::to_string(count) + "</li>");
            // Shown only where pages were requested again, so a cell without any has no extra
            // line.
            if (socket.PagesRequestedAgain > 0)
                Add("<li class=\"again\">" + Fixed(socket.PagesRequestedAgain, 2) + " pages again/run</li>");
            Add("</ul></div>\n");
        }
        Add("</div>\n</section>\n");
    }

    // Draws the histogram of run times from the counts per bin and marks the median and the 95th
    // percentile of the totals on the same time axis.
    void RunTimes()
    {
        Add("<section id=\"run-times\">\n<div class=\"head\"><h2>Run times</h2></div>\n<p class=\"sub\">How long "
            "the runs took, in bins of " +
            Seconds(FPage.Bins.Seconds) + " s; the last bin holds every longer run.</p>\n");
        std::int64_t runs = 0, most = 0;
        for (std::int64_t count : FPage.ElapsedCounts) {
            runs += count;
            most = std::max(most, count);
        }
        // Also covers an empty list of counts, so the division by the number of bins below is not
        // reached with zero.
        if (runs == 0) {
            Add("<p class=\"empty\">No runs in this selection.</p>\n</section>\n");
            return;
        }
        const double width = 1000, height = 206, left = 58, right = 24, top = 24, bottom = 46;
        const double plotW = width - left - right, plotH = height - top - bottom;
        const std::size_t bins = FPage.ElapsedCounts.size();
        const double binW = plotW / static_cast<double>(bins);
        const double step = RoundStep(static_cast<double>(most), 5, 1);
        const double countTop = std::max(step, std::ceil(static_cast<double>(most) / step) * step);
        const auto countY = [&](double count) { return top + plotH - count / countTop * plotH; };
        // The last bin is open-ended but is drawn as wide as the others, so it counts as one more
        // bin in the span. A time beyond the span is held at the right edge of the plot.
        const double span = FPage.Bins.Seconds * static_cast<double>(bins);
        const auto timeX = [&](double seconds) { return left + std::min(seconds / span, 1.0) * plotW; };

        Add("<svg id=\"run-time-histogram\" class=\"chart\" viewBox=\"0 0 " + At(width) + " " + At(height) +
            "\" role=\"img\" aria-label=\"Runs by how long they took\">\n");
        for (double count = 0; count <= countTop + 1e-9; count += step) {
            const std::string y = At(countY(count));
            Add("<line class=\"grid-line\" x1=\"" + At(left) + "\" x2=\"" + At(width - right) + "\" y1=\"" + y +
                "\" y2=\"" + y + "\"/><text x=\"" + At(left - 8) + "\" y=\"" + At(countY(count) + 4) +
                "\" text-anchor=\"end\">" + std::to_string(static_cast<std::int64_t>(std::llround(count))) +
                "</text>\n");
        }
        // Empty bins are written too, without a rectangle, so their range and count of 0 can still
        // be read from the data attributes.
        for (std::size_t i = 0; i < bins; ++i) {
            const std::int64_t count = FPage.ElapsedCounts[i];
            const bool more = i + 1 == bins;
            const double from = FPage.Bins.Seconds * static_cast<double>(i);
            const std::string range =
                more ? Seconds(from) + " s or more" : Seconds(from) + "–" + Seconds(from + FPage.Bins.Seconds) + " s";
            Add(std::string("<g class=\"bin") + (more ? " more" : "") + "\" data-from=\"" + Seconds(from) +
                "\" data-count=\"" + std::to_string(count) + "\"><title>" + range + ": " +
                Count(count, "run", "runs") + "</title>");
            // In a plot 136 units high with a scale to 500, a single run would be 0.27 units high;
            // the minimum gives it 2.
            if (count > 0) {
                // A bin of a few runs stays visible beside one of hundreds.
                const double y = std::min(countY(static_cast<double>(count)), top + plotH - 2);
                // One unit is left free on either side of the bar, so neighbouring bins stay
                // apart.
                Add("<rect x=\"" + At(left + binW * static_cast<double>(i) + 1) + "\" y=\"" + At(y) + "\" width=\"" +
                    At(std::max(1.0, binW - 2)) + "\" height=\"" + At(top + plotH - y) + "\"/>");
            }
            Add("</g>\n");
        }
        Add("<line class=\"axis\" x1=\"" + At(left) + "\" x2=\"" + At(width - right) + "\" y1=\"" + At(top + plotH) +
            "\" y2=\"" + At(top + plotH) + "\"/>\n");
        // Rounds up to give at most ten labels: 21 bins give (21 + 9) / 10 = 3, so each third edge
        // is labelled with the time at which its bin begins.
        const std::size_t labelEvery = (bins + 9) / 10;
        for (std::size_t i = 0; i < bins; i += labelEvery) {
            const double x = left + binW * static_cast<double>(i);
            Add("<line class=\"axis\" x1=\"" + At(x) + "\" x2=\"" + At(x) + "\" y1=\"" + At(top + plotH) + "\" y2=\"" +
                At(top + plotH + 5) + "\"/><text x=\"" + At(x) + "\" y=\"" + At(top + plotH + 19) +
                "\" text-anchor=\"middle\">" + Seconds(FPage.Bins.Seconds * static_cast<double>(i)) + "</text>\n");
        }
        // The start of the open-ended bin always gets a label, because it tells where "and more"
        // begins. With 21 bins and a stride of 3 the loop ends at 18, so the edge at 20 is added
        // here; when the stride hits it, nothing is written twice.
        const double moreX = left + binW * static_cast<double>(bins - 1);
        if ((bins - 1) % labelEvery != 0)
            Add("<line class=\"axis\" x1=\"" + At(moreX) + "\" x2=\"" + At(moreX) + "\" y1=\"" + At(top + plotH) +
                "\" y2=\"" + At(top + plotH + 5) + "\"/><text x=\"" + At(moreX) + "\" y=\"" + At(top + plotH + 19) +
                "\" text-anchor=\"middle\">" + Seconds(FPage.Bins.Seconds * static_cast<double>(bins - 1)) + "</text>");
        Add("<text x=\"" + At(moreX + binW / 2) + "\" y=\"" + At(top + plotH + 34) +
            "\" text-anchor=\"middle\">and more</text>\n");
        // The name serves both as the style class and as the visible label.
        const auto marker = [&](const char* name, double seconds, bool leftOfLine) {
            const double x = timeX(seconds);
            Add(std::string("<line class=\"marker ") + name + "\" x1=\"" + At(x) + "\" x2=\"" + At(x) + "\" y1=\"" +
                At(top - 4) + "\" y2=\"" + At(top + plotH) + "\"/><text class=\"marker-label\" x=\"" +
                At(x + (leftOfLine ? -6 : 6)) + "\" y=\"" + At(top - 8) + "\" text-anchor=\"" +
                (leftOfLine ? "end" : "start") + "\">" + name + " " + Duration(seconds) + "</text>\n");
        };
        // The median is not above the 95th percentile, so its label goes to the left of its line
        // and the other to the right. They do not cover each other even when the lines are close.
        marker("p50", FPage.Total.ElapsedP50, true);
        marker("p95", FPage.Total.ElapsedP95, false);
        Add("<text class=\"title\" transform=\"translate(14 " + At(top + plotH / 2) +
            ") rotate(-90)\" text-anchor=\"middle\">runs</text>\n");
        Add("<text class=\"title\" x=\"" + At(left + plotW / 2) + "\" y=\"" + At(height - 2) +
            "\" text-anchor=\"middle\">run time (s)</text>\n");
        Add("</svg>\n</section>\n");
    }

    const TReportPage& FPage;
    std::vector<std::string> FFailureKinds;  // the selection's outcomes but done, in name order
    std::string FOut;
};

}  // namespace

// Makes text fit for element content and for quoted attributes, which is why both kinds of quotes
// are replaced. A text must pass through once only: a second pass would turn "&lt;" into
// "&amp;lt;".
std::string HtmlEscape(std::string_view text)
{
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '"': escaped += "&quot;"; break;
        case '\'': escaped += "&#39;"; break;
        case '\t':
        case '\n': escaped += c; break;
        default:
            // Control characters other than tab and newline, carriage return included, become the
            // replacement character U+FFFD, written here in UTF-8. Bytes from 0x80 up are passed
            // on, so UTF-8 text stays whole.
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                escaped += "\xEF\xBF\xBD";
            else
                escaped += c;
        }
    }
    return escaped;
}

// Chooses bins that reach half as far again as the 95th percentile, aiming at about twenty, plus
// one for longer runs. For 10 s the reach is 15 and raw is 0.75; the first round width that is
// enough is 8 * 0.1 = 0.8 s. 15 / 0.8 is 18.75, so there are 19 regular bins and 20 in total.
TElapsedBins ElapsedBinsFor(double p95)
{
    const double reach = 1.5 * std::max(p95, 0.0);
    const double raw = reach / 20;
    // One millisecond is the smallest width. A percentile of 0 keeps it and ends with one regular
    // bin and the open one.
    double width = 0.001;
    if (raw > width) {
        const double power = std::pow(10, std::floor(std::log10(raw)));
        // Stands when raw lies above 8 times the power, where no factor of the list is large
        // enough.
        width = 10 * power;
        for (double m : {1.0, 1.5, 2.0, 2.5, 3.0, 4.0, 5.0, 6.0, 8.0})
            if (m * power >= raw * (1 - 1e-9)) {
                width = m * power;
                break;
            }
    }
    // Whole milliseconds, as the records keep them, so the edges print as they are.
    width = std::max(0.001, std::round(width * 1000) / 1000);
    // The slack avoids an extra bin when the division comes out a hair above a whole number.
    const int regular = std::max(1, static_cast<int>(std::ceil(reach / width - 1e-9)));
    return {width, regular + 1};
}

// Fills in the figures of the page, but not its time or program name. Each view is a query of its
// own with the same filters, and the stores are only borrowed for the call.
TReportPage CollectReportPage(const std::vector<std::string>& names, const std::vector<TRecordStore*>& stores,
                              const TReportQuery& query, const TBadLine& bad)
{
    // Every view reads the stores again; a bad line is told the first time only.
    auto told = std::make_shared<std::unordered_set<std::string>>();
    // Repeats are recognised by the text of the message, so equal messages from two stores are
    // also told once. The callback may be empty; it is tested before the call.
    const TBadLine once = [told, bad](const std::string& text) {
        if (told->insert(text).second && bad)
            bad(text);
    };
    TReportPage page;
    page.Stores = names;
    page.Query = query;
    // The views set their own keys, so a grouping in the caller's query is dropped and only its
    // filters are kept.
    page.Query.By.clear();

    // Without keys the report has one group for the whole selection, or none when no run matches.
    // In that case the page keeps its initial totals.
    const TReport total = Query(stores, By(query, {}), once);
    if (!total.empty())
        page.Total = total.front();
    // The bins need the percentile from the totals, so this cannot move above the first query. The
    // counts are set to zero for each bin at once, which gives the histogram its length even
    // without runs.
    page.Bins = ElapsedBinsFor(page.Total.ElapsedP95);
    page.ElapsedCounts.assign(static_cast<std::size_t>(page.Bins.Count), 0);
    // Leaves the time line and the sockets empty; the writer shows a sentence in their place.
    if (page.Total.Runs == 0)
        return page;

    page.Timeline = Query(stores, By(query, {TGroupKey::Day}), once);
    std::optional<std::int64_t> first, last;
    for (const TReportGroup& group : page.Timeline)
        if (const auto day = group.Keys[0] ? BucketIndex(*group.Keys[0], TGroupKey::Day) : std::nullopt) {
            first = first ? std::min(*first, *day) : *day;
            last = last ? std::max(*last, *day) : *day;
        }
    // The indices are days, so a difference of 0 or 1 means one or two calendar days, at most 48
    // hourly slots. The time line is then read again by hour, and the bucket is set with it
    // because the writer uses it to parse the keys.
    if (first && *last - *first < 2) {
        page.Bucket = TGroupKey::Hour;
        page.Timeline = Query(stores, By(query, {TGroupKey::Hour}), once);
    }

    // A socket's runs may be in several groups (its port changed, or a port served several
    // locations): their counts add up.
    std::map<std::pair<std::string, bool>, TSocketFigures> sockets;
    for (const TReportGroup& group : Query(stores, By(query, {TGroupKey::Location, TGroupKey::Port}), once)) {
        const std::optional<std::string>& location = group.Keys[0];
        // An empty location counts as none, and the port names the socket then.
        const bool byPort = !location || location->empty();
        const std::string name = byPort ? group.Keys[1].value_or("") : *location;
        // The flag is part of the map's key, so a port with the same name as a location remains a
        // socket of its own. A new entry starts with zero counts to add to.
        TSocketFigures& socket = sockets[{name, byPort}];
        socket.Name = name.empty() ? "(no port)" : name;
        socket.ByPort = byPort;
        // The groups hold averages per run, so they are weighted by their runs: 10 runs at 0.5 and
        // 30 at 0.1 make 5 + 3 = 8 pages over 40 runs, or 0.2. This must come before socket.Runs
        // grows, as it needs the old count.
        const double again = socket.PagesRequestedAgain * static_cast<double>(socket.Runs) +
                             group.PagesRequestedAgain * static_cast<double>(group.Runs);
        socket.Runs += group.Runs;
        socket.Done += group.Done;
        socket.PagesRequestedAgain = socket.Runs ? again / static_cast<double>(socket.Runs) : 0;
        for (const auto& [outcome, count] : group.Outcomes)
            socket.Outcomes[outcome] += count;
    }
    for (auto& [key, socket] : sockets)
        page.Sockets.push_back(std::move(socket));
    // The map's order is by plain text, which would put "1-1.10" before "1-1.2". Sockets known by
    // location come first, then those known by port, each part in natural order.
    std::stable_sort(page.Sockets.begin(), page.Sockets.end(), [](const TSocketFigures& a, const TSocketFigures& b) {
        return a.ByPort != b.ByPort ? !a.ByPort : NameBefore(a.Name, b.Name);
    });

    // Unlike percentiles, counts per bin can simply be added up, so each store is asked for its
    // own. The same width and number of bins must go to each, or the sums would mix different
    // ranges.
    for (TRecordStore* store : stores) {
        const std::vector<std::int64_t> counts =
            store->ElapsedCounts(By(query, {}), page.Bins.Seconds, page.Bins.Count, once);
        for (std::size_t i = 0; i < counts.size() && i < page.ElapsedCounts.size(); ++i)
            page.ElapsedCounts[i] += counts[i];
    }
    return page;
}

std::string ReportHtml(const TReportPage& page)
{
    // The writer is a temporary and the page belongs to the caller, so the reference it holds is
    // valid for the whole call.
    return TPageWriter(page).Write();
}
