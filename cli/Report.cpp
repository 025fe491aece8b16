/*
 * Turns the options of the report command into a query over recorded runs and prints the grouped
 * figures. AddReportCommand only declares the options and leaves a closure in run; the work
 * happens when that closure calls RunReport. RunReport checks the options first, then either hands
 * over to WriteHtmlReport or builds one TReport and passes it to one of three printers. The
 * printers share the query because its keys, in the order given, name the leading columns of each
 * group. Figures go to standard output, while skipped lines and errors go to standard error, so
 * the output can be piped.
 */
#include "cli/Commands.h"
#include "cli/PortTable.h"
#include "cli/ReportHtml.h"

#include "platform/Console.h"
#include "platform/Error.h"
#include "platform/WholeFile.h"
#include "records/RecordJson.h"
#include "records/ReportTime.h"
#include "records/Store.h"

#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>

namespace {

// Filled in by the command-line parser and read by RunReport. An empty string means that the
// option was not given, so an empty value and a missing option are treated alike.
struct TReportArgs {
    std::vector<std::string> Sources;
    std::vector<std::string> By;
    std::string Since;
    std::string Until;
    std::string Sha256;
    std::string Outcome;
    bool Json = false;
    bool Csv = false;
    std::string Html;
};

// Prints a number with a fixed count of decimals: Fixed(2.5, 2) gives "2.50". snprintf stays
// within the buffer and would cut a text longer than 63 characters.
std::string Fixed(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// A figure as JSON gives it: seconds and ratios to the millisecond, or to four places.
double Rounded(double value, double scale)
{
    // With a scale of 10000, a yield of 0.98766 becomes 9876.6, rounds to 9877 and comes out as
    // 0.9877.
    return std::round(value * scale) / scale;
}

// A missing key shows as a dash in the table. The other formats mark it in their own way: JSON
// writes null and CSV leaves the field empty.
std::string KeyText(const std::optional<std::string>& key)
{
    return key ? *key : "-";
}

// One group as one JSON object. The names of the group's keys come first and share the object with
// the fixed figures below, so group.Keys must hold one entry for each key of the query.
TJson GroupJson(const TReportQuery& query, const TReportGroup& group)
{
    TJson json;
    for (std::size_t i = 0; i < query.By.size(); ++i)
        json[GroupKeyName(query.By[i])] = group.Keys[i] ? TJson(*group.Keys[i]) : TJson();
    json["runs"] = group.Runs;
    json["done"] = group.Done;
    json["failed"] = group.Failed();
    json["yield"] = Rounded(group.Yield(), 10000);
    // Made an object before the loop, so a group without outcomes still gives an object here and
    // readers need no special case.
    json["outcomes"] = TJson::object();
    for (const auto& [outcome, count] : group.Outcomes)
        json["outcomes"][outcome] = count;
    json["elapsed_p50"] = Rounded(group.ElapsedP50, 1000);
    json["elapsed_p95"] = Rounded(group.ElapsedP95, 1000);
    json["pages_requested_again_per_run"] = Rounded(group.PagesRequestedAgain, 1000);
    return json;
}

// A field of CSV: quoted when it holds a separator, a quote or a line break.
std::string CsvField(const std::string& text)
{
    // Plain text goes out unchanged. Otherwise the text is wrapped in quotes and each inner quote
    // is doubled: a"b becomes "a""b".
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string quoted = "\"";
    for (char c : text)
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

void PrintCsv(const TReportQuery& query, const TReport& report)
{
    // Groups may have met different outcomes, but each CSV line needs the same columns. The set
    // collects the names over the whole report first and also fixes their order, which the header
    // and the lines both follow.
    std::set<std::string> outcomes;
    for (const TReportGroup& group : report)
        for (const auto& [outcome, count] : group.Outcomes)
            outcomes.insert(outcome);
    std::string header;
    for (TGroupKey key : query.By)
        header += std::string(GroupKeyName(key)) + ",";
    header += "runs,done,failed,yield";
    for (const std::string& outcome : outcomes)
        header += std::string(",") + CsvField(std::string("outcome_") + outcome);
    header += ",elapsed_p50,elapsed_p95,pages_requested_again_per_run";
    std::cout << header << "\n";
    for (const TReportGroup& group : report) {
        std::string line;
        // A missing key and an empty one both give an empty field; the comma is still written, so
        // later columns do not shift.
        for (const auto& key : group.Keys)
            line += CsvField(key.value_or("")) + ",";
        line += std::to_string(group.Runs) + "," + std::to_string(group.Done) + "," + std::to_string(group.Failed()) +
                "," + Fixed(group.Yield(), 4);
        for (const std::string& outcome : outcomes) {
            // An outcome that this group never had counts as 0, which keeps its column in place.
            const auto found = group.Outcomes.find(outcome);
            line += ',';
            line += std::to_string(found == group.Outcomes.end() ? 0 : found->second);
        }
        line += "," + Fixed(group.ElapsedP50, 3) + "," + Fixed(group.ElapsedP95, 3) + "," +
                Fixed(group.PagesRequestedAgain, 3);
        std::cout << line << "\n";
    }
}

// The figures as a table: a column per key, then the counts, the yield, the run times and the
// outcomes that are not done.
void PrintTable(const TReportQuery& query, const TReport& report)
{
    // Cells are collected as text before anything is printed, since a column's width depends on
    // its longest cell. Each row must have as many cells as the header: one per key and then eight
    // more, so two keys make ten.
    std::vector<std::string> header;
    for (TGroupKey key : query.By)
        header.push_back(GroupKeyName(key));
    for (const char* name : {"runs", "done", "failed", "yield", "p50 s", "p95 s", "again/run", "failures"})
        header.push_back(name);
    std::vector<std::vector<std::string>> rows;
    for (const TReportGroup& group : report) {
        std::vector<std::string> row;
        for (const auto& key : group.Keys)
            row.push_back(TerminalText(KeyText(key)));
        // Joins the outcomes other than done into one cell, such as "timeout 3, lost 1". It stays
        // empty when nothing failed and is then shown as a dash.
        std::string failures;
        for (const auto& [outcome, count] : group.Outcomes)
            if (outcome != "done")
                failures += (failures.empty() ? "" : ", ") + TerminalText(outcome) + " " + std::to_string(count);
        // The cell is a copy because the elements of an initializer list are const; the copy can
        // then be moved into the row.
        for (std::string cell :
             {std::to_string(group.Runs), std::to_string(group.Done), std::to_string(group.Failed()),
              Fixed(group.Yield() * 100, 1) + "%", Fixed(group.ElapsedP50, 1), Fixed(group.ElapsedP95, 1),
              Fixed(group.PagesRequestedAgain, 2), failures.empty() ? std::string("-") : failures})
            row.push_back(std::move(cell));
        rows.push_back(std::move(row));
    }
    // Widths are measured on the same strings that are printed, after TerminalText has been
    // applied. Measuring the raw text could give a width that does not fit the output.
    std::vector<std::size_t> widths(header.size());
    for (std::size_t i = 0; i < header.size(); ++i) {
        widths[i] = TextWidth(header[i]);
        for (const auto& row : rows)
            widths[i] = std::max(widths[i], TextWidth(row[i]));
    }
    const std::size_t keys = query.By.size();
    const auto print = [&](const std::vector<std::string>& cells) {
        std::string line;
        for (std::size_t i = 0; i < cells.size(); ++i) {
            // The column's width is at least that of each of its cells, so this unsigned
            // subtraction cannot wrap around.
            const std::string pad(widths[i] - TextWidth(cells[i]), ' ');
            const bool last = i + 1 == cells.size();
            // Keys and the failures read from the left, the figures from the right.
            if (i < keys || last)
                line += cells[i] + (last ? "" : pad + "  ");
            else
                line += pad + cells[i] + "  ";
        }
        std::cout << line << "\n";
    };
    print(header);
    for (const auto& row : rows)
        print(row);
    if (rows.empty())
        std::cout << "(no runs)\n";
}

// The page of the selected runs, written whole to its file or not at all.
int WriteHtmlReport(const TReportArgs& args, const TReportQuery& query, const TBadLine& bad)
{
    // The first vector owns the stores and the second lends plain pointers to them, so the owners
    // must stay alive until the page has been collected.
    std::vector<std::unique_ptr<TRecordStore>> opened;
    std::vector<TRecordStore*> stores;
    for (const std::string& source : args.Sources) {
        opened.push_back(OpenStore(source, TStoreUse::Read));
        stores.push_back(opened.back().get());
    }
    TReportPage page = CollectReportPage(args.Sources, stores, query, bad);
    // CollectReportPage leaves the time and the program's name to its caller, so they have to be
    // set before ReportHtml puts them into the footer.
    page.Made = IsoTime(std::chrono::system_clock::now());
    page.Program = VersionLine();
    const std::string html = ReportHtml(page);
    WriteWholeFile(args.Html, TBytes(html.begin(), html.end()));
    return kExitOk;
}

// Options are checked before a store is opened, so a wrong key or a bad mix of sources costs no
// reading. An EError from any step below ends as a message and the exit code for bad input; other
// exceptions pass through.
int RunReport(const TReportArgs& args)
{
    try {
        TReportQuery query;
        for (const std::string& name : args.By) {
            const std::optional<TGroupKey> key = ParseGroupKey(name);
            if (!key)
                throw EError("--by: \"" + name +
                             "\" is no key; the keys are sha256, hardware, software, station, location, serial, "
                             "port, outcome, day, hour");
            query.By.push_back(*key);
        }
        // Both bounds are worked out from one reading of the clock, so relative times such as 24h
        // and 7d count back from the same instant.
        const auto now = std::chrono::system_clock::now();
        if (!args.Since.empty())
            query.Since = ReportBound(args.Since, now, false);
        if (!args.Until.empty())
            query.Until = ReportBound(args.Until, now, true);
        if (!args.Sha256.empty())
            query.Sha256 = args.Sha256;
        if (!args.Outcome.empty())
            query.Outcome = args.Outcome;

        std::size_t databases = 0;
        // Adds 1 for each source that is not a file of JSON lines. Two files give 0 and pass; a
        // database beside a file gives 1 with two sources and is refused below.
        for (const std::string& source : args.Sources)
            databases += StoreKindOf(source) != TStoreKind::JsonLines;
        if (databases > 0 && args.Sources.size() > 1)
            throw EError("a report reads one database at a time, or one or more files of JSON lines");
        const TBadLine bad = [](const std::string& text) { std::cerr << "upk report: skipped " << text << std::endl; };
        if (!args.Html.empty())
            return WriteHtmlReport(args, query, bad);
        TReport report;
        if (databases > 0) {
            // The check above leaves exactly one source here, and the store does the grouping
            // itself.
            report = OpenStore(args.Sources.front(), TStoreUse::Read)->Report(query, bad);
        } else {
            // Files of JSON lines are added up together, as one.
            TReportBuilder builder(query);
            // The store is a temporary that lives until its ForEach has returned, so the files are
            // open one after another while the one builder keeps adding.
            for (const std::string& source : args.Sources)
                OpenStore(source, TStoreUse::Read)->ForEach([&](const TRecord& record) { builder.Add(record); }, bad);
            report = builder.Finish();
        }
        if (args.Json) {
            for (const TReportGroup& group : report)
                std::cout << JsonLine(GroupJson(query, group)) << "\n";
        } else if (args.Csv) {
            PrintCsv(query, report);
        } else {
            PrintTable(query, report);
        }
        std::cout.flush();
        return kExitOk;
    } catch (const EError& e) {
        std::cerr << "upk report: " << e.Message() << std::endl;
        return kExitBadInput;
    }
}

}  // namespace

void AddReportCommand(CLI::App& app, TCommandRun& run)
{
    // The parser writes into these fields after this function has returned, so they are shared
    // with the callback, which keeps them alive until the command runs.
    auto args = std::make_shared<TReportArgs>();
    CLI::App* report = app.add_subcommand(
        "report", "Figures of recorded runs: runs, done, failed, yield, outcomes, run times, by any key");
    report->add_option("STORE", args->Sources,
                       "Where the runs are recorded: one or more files of JSON lines, or one database: SQLite "
                       "(NAME.db, NAME.sqlite) or PostgreSQL (postgresql://...)")
        ->required();
    report->add_option("--by", args->By,
                       "Group by these keys, comma-separated: sha256, hardware, software, station, location, serial, "
                       "port, outcome, day, hour")
        ->delimiter(',');
    report->add_option("--since", args->Since, "Runs that started at or after this UTC time (2027-01-03, 24h, 7d)");
    report->add_option("--until", args->Until,
                       "Runs that started before this UTC time (a date: up to the end of that day)");
    report->add_option("--sha256", args->Sha256, "Only the runs of the update file of this SHA-256");
    report->add_option("--outcome", args->Outcome, "Only the runs of this outcome (done, timeout, ...)");
    auto* json = report->add_flag("--json", args->Json,
                                  "One JSON object a line, a group each: its keys, runs, done, failed, yield, "
                                  "outcomes, elapsed_p50, elapsed_p95");
    report->add_flag("--csv", args->Csv, "Comma-separated values with a header line")->excludes(json);
    // The options excluded by name must have been added to the command already, so this one stays
    // after --csv and --by.
    report
        ->add_option("--html", args->Html,
                     "Write one HTML page to FILE instead: the totals, the yield by day (by hour under two days), "
                     "the outcomes by socket and the spread of run times, with no script and nothing fetched; the "
                     "filters apply, --by does not (the page's views are fixed)")
        ->type_name("FILE")
        ->excludes(json)
        ->excludes("--csv")
        ->excludes("--by");
    report->footer("Exit codes: 0 the report was printed, 2 bad arguments or a store that cannot be read.");
    // Parsing only records what to run. The reference to run is used when the callback fires, so
    // the caller's object must still exist then.
    report->callback([&run, args] { run = [args] { return RunReport(*args); }; });
}
