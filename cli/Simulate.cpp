/*
 * Registers the `simulate` subcommand and carries it out: a simulator takes the instrument's place
 * on a pseudo-terminal or serial port for one or more runs, whose reports become summaries, files
 * and an exit code. AddSimulateCommand binds the options to one shared argument block and leaves a
 * closure in `run`; once called, it goes through RunSimulate, which checks the arguments, opens
 * the line, repeats the run and writes the results. The interrupt handler and that loop share
 * three atomics, and TInterruptStop makes sure the handler has let go of the simulator before it
 * is destroyed.
 */
#include "cli/Commands.h"

#include "cli/Arguments.h"

#include "platform/Console.h"
#include "platform/Error.h"
#include "platform/WholeFile.h"
#include "sim/Simulator.h"

#include <algorithm>
#include <atomic>
#include <iostream>
#include <memory>

namespace {

// Filled by the command line parser. The version, flag and order texts are turned into Options by
// RunSimulate; the other settings of the simulator are written straight into Options.
struct TSimulateArgs {
    bool Pty = false;
    std::string Port;
    std::string Expect;
    std::string Sw;
    std::string Hw;
    std::string Flags = "0";
    std::string Order = "sequential";
    std::string Out;
    std::string Report;
    int Runs = 1;
    TSimOptions Options;
};

// The simulator an interrupt stops. The handler runs inside a signal handler
// (POSIX) or in a thread of its own (Windows); whichever of it and the end of the
// runs takes the pointer first owns it, so the simulator is never stopped after it is gone.
std::atomic<TSimulator*> gRunning{nullptr};
// Set once a handler that took the simulator has stopped it.
std::atomic<int> gStopped{0};
// An interrupt ends the whole series, also when it comes between two runs.
std::atomic<bool> gSignalled{false};

// The first interrupt takes the pointer and stops the simulator; a second one finds null and only
// sets the flag again.
void StopOnInterrupt()
{
    // Set before Stop: otherwise Run could return and the loop could test the flag too early and
    // start another run.
    gSignalled = true;
    if (TSimulator* sim = gRunning.exchange(nullptr)) {
        sim->Stop();
        // Only after Stop has returned, since ~TInterruptStop takes this value as leave to let the
        // simulator be destroyed.
        gStopped = 1;
        gStopped.notify_all();
    }
}

// Interrupts stop the simulator while it lives. Later ones only end the series,
// so they cannot cut the report short: the process ends with its own exit code.
class TInterruptStop {
public:
    // The flags are reset and the pointer is set before the handler is installed, so this handler
    // starts from the state of the present series. The simulator must outlive the object.
    explicit TInterruptStop(TSimulator& sim)
    {
        gSignalled = false;
        gStopped = 0;
        gRunning = &sim;
        SetInterruptHandler(StopOnInterrupt);
    }
    // Getting the pointer back means that no handler has it and none can take it any more. Null
    // means a handler did, and wait(0) then blocks as long as gStopped is 0, which is until Stop
    // has returned.
    ~TInterruptStop()
    {
        // A handler that took the simulator first may still be inside Stop.
        if (!gRunning.exchange(nullptr))
            gStopped.wait(0);
    }
    // A copy would run the destructor twice: the second would find null with no handler at work
    // and wait without end.
    TInterruptStop(const TInterruptStop&) = delete;
    TInterruptStop& operator=(const TInterruptStop&) = delete;
};

// Finds out before the run whether an output file can be written at all:
// appending nothing creates it without touching what it holds. It is replaced
// whole at the end, so it must be a regular file; a FIFO is refused, not waited on.
void CheckWritable(const std::string& path)
{
    // An empty path means the option was not given, and "-" names no file to try.
    if (path.empty() || path == "-")
        return;
    AppendToFile(path, std::string());
}

// `run` is empty for a single run, else "run K of N: ".
void PrintSummary(const TSimReport& r, const std::string& run)
{
    // Summaries go to standard error, which leaves standard output to the pseudo-terminal's path
    // and the report.
    std::cerr << "upk simulate: " << run << OutcomeName(r.Outcome) << ": " << r.Received.size() << " of " << r.PageCount
              << " pages, " << r.Retries << " retries, " << r.ChecksumErrors << " checksum errors, "
              << r.BadFrames << " bad frames\n";
    if (!r.Reason.empty())
        std::cerr << "upk simulate: " << run << r.Reason << "\n";
}

// Bad arguments or a simulator that can't be built give kExitBadInput, a line that can't be opened
// kExitPortFailed. After that the reports decide, and a failure to write them out counts as
// incomplete.
int RunSimulate(TSimulateArgs& args)
{
    TSimOptions& options = args.Options;
    try {
        if (!args.Sw.empty())
            options.SwVersion = ParseSwVersion(args.Sw);
        if (!args.Hw.empty())
            options.HwVersion = ParseHwVersion(args.Hw);
        options.RandomFlags = args.Flags == "random";
        // The word "random" is no hex digit and must not reach the parser.
        if (!options.RandomFlags)
            options.Flags = ParseFlagNibble(args.Flags);
        options.Order = args.Order == "random" ? TPageOrder::Random : TPageOrder::Sequential;
        if (!args.Expect.empty())
            options.Expect = ReadUpdateFile(args.Expect);
        // Comes after all the parsing, because the check creates a missing file: a bad version or
        // update file leaves no empty output behind.
        CheckWritable(args.Out);
        CheckWritable(args.Report);
    } catch (const EBadFormat& e) {
        std::cerr << e.Message() << "\n" << args.Expect << ": " << e.Detail() << "\n";
        return kExitBadInput;
    } catch (const EError& e) {
        std::cerr << "upk simulate: " << e.Message() << "\n";
        return kExitBadInput;
    }

    // Declared outside the try and before the interrupt guard, so that it outlives the guard on
    // every way out, the early return for a failed port included.
    std::unique_ptr<TSimulator> sim;
    try {
        sim = std::make_unique<TSimulator>(options);
    } catch (const EError& e) {
        std::cerr << "upk simulate: " << e.Message() << "\n";
        return kExitBadInput;
    }

    // Outside the block below, since the reports are still needed once the simulator is gone.
    std::vector<TSimReport> reports;
    {
        // The block around this object sets the order at the end: the handler is cut off first,
        // then the simulator is destroyed.
        TInterruptStop interrupts(*sim);
        try {
            if (args.Pty) {
                // The first line alone, at once: scripts read it to find the line.
                std::cout << sim->OpenPty() << std::endl;
            } else {
                sim->AttachPort(args.Port);
            }
        } catch (const EError& e) {
            std::cerr << "upk simulate: " << e.Message() << "\n";
            return kExitPortFailed;
        }
        // A signal before the first run still gives that run's report: it returns at once.
        for (;;) {
            reports.push_back(sim->Run());
            // The reference holds only until the next push_back, which may move the reports; it is
            // not used beyond this pass.
            const TSimReport& last = reports.back();
            // The report is already in the list, so its size is the number of this run, counted
            // from 1: the second of three prints "run 2 of 3: ".
            PrintSummary(last, args.Runs > 1 ? "run " + std::to_string(reports.size()) + " of " +
                                                   std::to_string(args.Runs) + ": "
                                             : std::string());
            // An attached port that went away does not come back for the next run.
            const bool portGone = last.Outcome == TSimOutcome::PortClosed && !args.Pty;
            if (static_cast<int>(reports.size()) == args.Runs || gSignalled || portGone)
                break;
        }
    }
    // Done before any output is written, so the simulator is gone even when a write below fails.
    sim.reset();  // removes the link

    // A series cut short does not pass, even if every run in it did: with --runs 3 and an
    // interrupt in the second, there are 2 reports for 3 runs and the exit code is
    // kExitIncomplete.
    const bool allPassed = static_cast<int>(reports.size()) == args.Runs &&
                           std::all_of(reports.begin(), reports.end(), [](const TSimReport& r) { return r.Passed; });
    int exitCode = allPassed ? kExitOk : kExitIncomplete;
    try {
        // The list can't be empty here: the loop stores a report before it can break.
        if (!args.Out.empty())
            WriteWholeFile(args.Out, ReceivedImage(reports.back()));
        // The number of runs asked for chooses the form, not the number served: --runs 3 ended
        // after one run still takes the form for several, so a reader can rely on the command
        // line.
        const std::string json = args.Runs == 1 ? SimReportJson(reports.front()) : SimReportsJson(reports);
        if (args.Report == "-")
            std::cout << json << std::flush;
        else if (!args.Report.empty())
            WriteWholeFile(args.Report, TBytes(json.begin(), json.end()));
    } catch (const EError& e) {
        // One try covers both outputs, so when the pages can't be written the report is not
        // attempted. A passed run then still ends as incomplete.
        std::cerr << "upk simulate: " << e.Message() << "\n";
        exitCode = kExitIncomplete;
    }
    return exitCode;
}

}  // namespace

void AddSimulateCommand(CLI::App& app, TCommandRun& run)
{
    // Shared, because the parser writes into these members after this function has returned. The
    // closures below hold copies of the pointer and keep the block alive.
    auto args = std::make_shared<TSimulateArgs>();
    TSimOptions& o = args->Options;
    CLI::App* sim = app.add_subcommand(
        "simulate",
        "Act as an instrument in its boot mode: ask for every page, check each page frame strictly, judge the result");
    sim->footer(
        "With --pty the first line of standard output is the path the updater opens.\n"
        "With --runs N it serves N runs in a row on the same line, one for each time\n"
        "the updater opens it; the updater closing the line ends a run.\n"
        "Exit codes: 0 every page arrived (and matched --expect) in every run, 1 a run\n"
        "was incomplete or a page differed, 2 bad arguments or a bad --expect file,\n"
        "3 the port could not be opened.\n"
        "SIGINT, SIGTERM and SIGHUP (the terminal closed) end the runs cleanly: the link\n"
        "is removed and the report written.");
    sim->set_version_flag("--version", VersionLine(), "Print the version and exit");

    CLI::Option* pty = sim->add_flag("--pty", args->Pty, "Create a pseudo-terminal and serve it");
    CLI::Option* port = sim->add_option("--port", args->Port, "Serve an existing serial port or pty (38400 8N1 raw)")
                            ->type_name("PATH");
    // Refuses the two together; that at least one is given is checked in the closure at the end.
    pty->excludes(port);
    sim->add_option("--link", o.LinkPath, "With --pty: also make this symbolic link to it (removed at the end)")
        ->type_name("PATH")
        ->needs(pty);
    sim->add_flag("--start-on-open", o.StartOnOpen,
                  "With --pty: switch on only when the updater opens the line (--start-delay counts from then)")
        ->needs(pty);

    sim->add_option("--expect", args->Expect,
                    "The update file the updater sends: sets the page count and sizes, the default versions, and "
                    "every received page is compared with it")
        ->type_name("FILE");
    sim->add_option("--pages", o.Pages, "Number of pages to ask for (without --expect)")->type_name("N");
    // The default_str here and below is only the text shown in the help. The value itself comes
    // from the member's initial value, so the two have to be changed together.
    sim->add_option("--page-size", o.PageSize, "Bytes per page with its 8-byte header (without --expect)")
        ->type_name("N")
        ->default_str("264");

    // The check refuses a bad version while the command line is parsed; the text is kept, and
    // RunSimulate parses it again for the value.
    sim->add_option("--sw", args->Sw, "Software version reported (default: the first of --expect's list, else 0.0.0.0)")
        ->type_name("A.B.C.D")
        ->check(Checked(ParseSwVersion));
    sim->add_option("--hw", args->Hw,
                    "Hardware version reported (default: --expect's header and first listed revision, else 0.0.0)")
        ->type_name("MAJOR.MINOR.REVISION")
        ->check(Checked(ParseHwVersion));
    sim->add_flag("--loading", o.Loading, "Report hardware major 0xFF (an instrument without software)");
    sim->add_option("--flags", args->Flags, "Flag nibble of every page request, one hex digit, or random per request")
        ->type_name("X|random")
        ->default_str("0")
        ->check(Checked([](const std::string& text) {
            if (text != "random")
                ParseFlagNibble(text);
        }));

    sim->add_option("--start-delay", o.StartDelayMs, "Wait before the first request")->type_name("MS")->default_str("0");
    sim->add_option("--write-ms", o.WriteMs, "Time to write a page before its progress report")
        ->type_name("MS")
        ->default_str("0");
    sim->add_option("--answer-timeout", o.AnswerTimeoutMs, "Wait for a page frame before asking again")
        ->type_name("MS")
        ->default_str("1000");
    sim->add_option("--retries", o.Retries, "Further requests for a page without a valid answer before giving up")
        ->type_name("N")
        ->default_str("3");
    sim->add_option("--baud", o.Baud, "Line rate imitated, 10 bits per byte each way; 0: as fast as the line goes")
        ->type_name("B")
        ->default_str("38400");

    sim->add_option("--seed", o.Seed, "Seed of every random choice: the same seed gives the same traffic")
        ->type_name("N")
        ->default_str("1");
    // Chances run from 0 to 1, both ends allowed; the range check turns away anything else before
    // a simulator is built.
    sim->add_option("--garbage", o.Garbage, "Chance of random bytes (never 0x55) before each frame sent")
        ->type_name("P")
        ->check(CLI::Range(0.0, 1.0));
    sim->add_option("--split", o.Split, "Chance of a frame sent in two parts 5 ms apart (a pause inside the frame)")
        ->type_name("P")
        ->check(CLI::Range(0.0, 1.0));
    sim->add_option("--corrupt", o.Corrupt, "Chance of a page request with a broken checksum (then a time-out and a retry)")
        ->type_name("P")
        ->check(CLI::Range(0.0, 1.0));
    sim->add_option("--drop", o.Drop, "Chance of ignoring a valid page frame (then a time-out and a retry)")
        ->type_name("P")
        ->check(CLI::Range(0.0, 1.0));
    sim->add_option("--defective-at", o.DefectiveAt,
                    "Send the device-defective report instead of the request for page N, and end")
        ->type_name("N");
    sim->add_option("--bad-page", o.BadPage,
                    "Ask for page N (beyond the last page) instead of the first request; after one time-out go on "
                    "with the first page")
        ->type_name("N");
    sim->add_option("--unknown-type", o.UnknownType, "Send one valid frame of type T (not 1, 2 or 4) before the first request")
        ->type_name("T");
    // RunSimulate treats every text but "random" as sequential, so this check is what catches a
    // misspelt order.
    sim->add_option("--order", args->Order, "Page order; random keeps the last page last, since its report ends the run")
        ->type_name("sequential|random")
        ->default_str("sequential")
        ->check(CLI::IsMember({"sequential", "random"}));
    sim->add_flag("--silent", o.Silent, "Never send anything (an instrument that is switched off); a run ends when the updater closes the line, or on a signal");
    sim->add_option("--flood", o.Flood,
                    "Before the first page send N page requests back to back, for the pages in turn, reading nothing "
                    "until the last has gone out; what arrives until one answer time-out later is thrown away, then "
                    "the run goes on")
        ->type_name("N")
        ->default_str("0");

    sim->add_option("--out", args->Out, "Write the received page records in page order (8 header bytes, words LE)")
        ->type_name("FILE");
    sim->add_option("--report", args->Report,
                    "Write a JSON summary of the run; - for standard output. With --runs above 1 an array of "
                    "one summary per run")
        ->type_name("FILE|-");
    // The lower bound matters to the loop in RunSimulate: it compares the number of reports with
    // this one after each run, and with 0 the first comparison would be 1 against 0 and never
    // match later.
    sim->add_option("--runs", args->Runs,
                    "Serve N runs in a row, the instrument switched off and on between them (--out keeps the "
                    "last run's pages)")
        ->type_name("N")
        ->default_str("1")
        ->check(CLI::Range(1, 1'000'000));

    // Parsing only stores the work in `run`; the caller starts it afterwards. `run` is held by
    // reference and must outlive the parsing, and the two option pointers belong to the app, which
    // must still exist when the closure is called.
    sim->callback([&run, args, pty, port] {
        run = [args, pty, port] {
            // Counts how often each option was given. Both at once has already been refused by the
            // parser, so only neither is left to catch.
            if (pty->count() == 0 && port->count() == 0) {
                std::cerr << "upk simulate: give --pty or --port PATH\n";
                return kExitBadInput;
            }
            // Asked before RunSimulate, so a system without pseudo-terminals gets this message
            // before any output file is touched.
            if (pty->count() > 0 && !TSimulator::CanCreatePty()) {
                std::cerr << "upk simulate: --pty: pseudo-terminals exist only on POSIX systems; use --port COMn\n";
                return kExitBadInput;
            }
            return RunSimulate(*args);
        };
    });
}
