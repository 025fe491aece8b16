#include "cli/Commands.h"
#include "cli/FlashOptions.h"
#include "cli/RecordWriter.h"
#include "web/ServeAddress.h"

#include "platform/Console.h"
#include "platform/Error.h"
#include "platform/ParentWatch.h"
#include "platform/PortSelector.h"
#include "platform/WholeFile.h"
#include "protocol/Updater.h"
#include "updatefile/UpdateFile.h"
#include "platform/Utf8Path.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <memory>
#include <set>
#include <stdexcept>

namespace {

constexpr double kMaxSeconds = 86400;
// Why one port off a terminal did not start; the several-port parent says the same.
constexpr const char* kStartNotAnswered =
    "upk flash: the update was not started: no terminal to ask whether the instrument is switched off; give --yes "
    "to answer it";

// A time limit in seconds: a number above 0, at most a day. NaN and infinity pass a plain
// "positive" test but no deadline can be computed from them.
CLI::Validator Seconds()
{
    return CLI::Validator(
        [](const std::string& text) -> std::string {
            double seconds = 0;
            if (!CLI::detail::lexical_cast(text, seconds) || !std::isfinite(seconds) || seconds <= 0 ||
                seconds > kMaxSeconds)
                return "\"" + text + "\" is not a number of seconds above 0 and at most " +
                       std::to_string(static_cast<int>(kMaxSeconds));
            return {};
        },
        "SECONDS");
}

// What a port's child is given of the options declared to pass on, from what this process was given:
// a switch by its name when it is on, a value as it was written (a relative path made absolute).
std::vector<std::string> ChildOptionsOf(const std::vector<TFlashOption>& declared)
{
    std::vector<std::string> args;
    for (const TFlashOption& declaration : declared) {
        const CLI::Option& option = *declaration.Option;
        const bool passed =
            declaration.Forward == TChildForward::AsGiven || declaration.Forward == TChildForward::AsPath;
        if (!passed || option.count() == 0)
            continue;
        if (option.get_expected_max() == 0) {  // a switch
            if (option.as<bool>())
                args.push_back(option.get_name());
            continue;
        }
        for (std::string value : option.results()) {
            // A URI (a database server's) is no path.
            if (declaration.Forward == TChildForward::AsPath && value.find("://") == std::string::npos) {
                std::error_code ec;
                const auto absolute = std::filesystem::absolute(Utf8Path(value), ec);
                if (!ec)
                    value = Utf8Text(absolute);
            }
            args.insert(args.end(), {option.get_name(), value});
        }
    }
    return args;
}

}  // namespace

int CheckFlashInputs(const TFlashOptions& options, std::string& path)
{
    path = options.File;
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(Utf8Path(path), ec);
    if (!ec)
        path = Utf8Text(absolute);
    try {
        // Nothing to write would end in the instrument's verdict on an update that never was.
        if (ReadUpdateFile(path).PageCount == 0) {
            std::cerr << NoPagesReason(options.File) << std::endl;
            return kExitBadInput;
        }
        // A record store that cannot take a run's record is found before any instrument is touched.
        CheckRecordStores(options.Records, options.ParentPid != 0);
    } catch (const EBadFormat& e) {
        std::cerr << options.File << ": " << e.Message() << " " << e.Detail() << std::endl;
        return kExitBadInput;
    } catch (const EError& e) {
        std::cerr << e.Message() << std::endl;
        return kExitBadInput;
    }
    return kExitOk;
}

std::vector<TFlashOption> AddFlashOptions(CLI::App& app, const std::shared_ptr<TFlashOptions>& options,
                                          std::function<void()> parsed)
{
    using enum TChildForward;
    auto portList = std::make_shared<std::vector<std::string>>();
    auto declared = std::make_shared<std::vector<TFlashOption>>();
    // Every option is declared with the way a port's child gets it, so none can be left behind.
    const auto declare = [declared](TChildForward forward, CLI::Option* option) {
        if (forward == AsGiven || forward == AsPath)
            if (!option->nonpositional() || option->get_name().rfind("--", 0) != 0)
                throw std::logic_error("upk flash: " + option->get_name() +
                                       " is passed on by name but has no long one");
        declared->push_back({option, forward});
        return option;
    };
    CLI::App* cmd = app.add_subcommand("flash", "Write an update file into an instrument over a serial port");
    const auto notEmpty =
        CLI::Validator([](const std::string& text) { return text.empty() ? "the port name is empty" : ""; }, "");
    // An empty name is a script's unset variable, not a wish to go without the file.
    const auto fileNamed = [](const std::string& what) {
        return CLI::Validator(
            [what](const std::string& text) { return text.empty() ? "the " + what + " file's name is empty" : ""; },
            "");
    };
    // A selector is checked here; what it names is found at each run.
    const auto portOrSelector = CLI::Validator(
        [](const std::string& text) -> std::string {
            try {
                ParsePortSelector(text);
            } catch (const EError& e) {
                return e.Message();
            }
            return {};
        },
        "");
    declare(PerChild,
            cmd->add_option("--port", options->Ports,
                            "Serial port: a name under /dev (ttyUSB0) or a path; COMn on Windows; or the adapter by "
                            "serial=SN, usb=VID:PID or location=1-1.3 (see upk ports); give it again for more ports "
                            "at once"))
        ->check(notEmpty)
        ->check(portOrSelector);
    declare(Parent, cmd->add_option("--ports", *portList,
                                    "Several ports at once, separated by commas (ttyUSB0,ttyUSB1 or COM3,COM4)"))
        ->delimiter(',')
        ->check(notEmpty)
        ->check(portOrSelector);
    declare(AsGiven, cmd->add_option("--sysfs", options->SysfsRoot,
                                     "Find the ports of selectors in this sysfs tree instead of /sys"));
    declare(AsGiven, cmd->add_option("--dev", options->DevDir,
                                     "Open the ports of selectors in this device folder instead of /dev"));
    CLI::Option* watch = declare(
        Parent, cmd->add_flag("--watch", options->Watch,
                              "A station: serve every USB serial port of the device folder that is there or appears, "
                              "one instrument after another each, until Ctrl-C"));
    const auto selector = CLI::Validator(
        [](const std::string& text) -> std::string {
            try {
                if (!ParsePortSelector(text))
                    return text + ": not a selector (serial=SN, usb=VID:PID or location=1-1.3)";
            } catch (const EError& e) {
                return e.Message();
            }
            return {};
        },
        "");
    declare(Parent, cmd->add_option("--match", options->Match,
                                    "With --watch: serve only ports whose adapter matches this selector (serial=SN, "
                                    "usb=VID:PID, location=1-1.3); give it again for any of several"))
        ->check(selector)
        ->needs(watch);
    CLI::Option* serve = declare(
        Parent, cmd->add_option("--serve", options->Serve,
                                "With --watch or several ports: a live page of every port at http://ADDR:PORT/ "
                                "(ADDR 127.0.0.1 unless given), with /events, /api/state and /metrics"));
    serve->type_name("[ADDR:]PORT");
    declare(Parent, cmd->add_option("--serve-token-file", options->ServeTokenFile,
                                    "The token the page asks for once (a line of at least 16 characters); required "
                                    "for an address other than loopback"))
        ->check(fileNamed("token"))
        ->type_name("FILE")
        ->needs(serve);
    // Given by a station to each port's child; not for the operator.
    declare(PerChild, cmd->add_option("--identity-vendor", options->Identity.VendorId))->group("");
    declare(PerChild, cmd->add_option("--identity-product", options->Identity.ProductId))->group("");
    declare(PerChild, cmd->add_option("--identity-serial", options->Identity.Serial))->group("");
    declare(PerChild, cmd->add_option("--identity-location", options->Identity.Location))->group("");
    declare(PerChild, cmd->add_flag("--wait-instrument", options->WaitForInstrument))->group("");
    // Each child gets the file this process checked, by its absolute path.
    declare(PerChild, cmd->add_option("FILE", options->File, "Update file (.upk)"))->required();
    // The children are never asked: this process asks once for every port.
    declare(PerChild, cmd->add_flag("--yes,-y", options->Yes,
                                    "Answer Yes to the question whether the instrument is switched off"));
    declare(AsGiven, cmd->add_flag("--skip-hw-check", options->SkipHwCheck,
                                   "Waive the hardware version test beforehand (as an earlier Yes would)"));
    declare(AsGiven, cmd->add_flag("--skip-sw-check", options->SkipSwCheck,
                                   "Waive the software version test beforehand (as an earlier Yes would)"));
    declare(Parent, cmd->add_flag("--quiet,-q", options->Quiet, "Print only the final message and errors"));
    declare(AsGiven, cmd->add_flag("--low-latency", options->LowLatency,
                                   "Answer each request as soon as its last byte is in, instead of after the port's "
                                   "usual 20 ms of silence (faster)"));
    // The children always speak JSON: it is what this process reads back.
    declare(PerChild, cmd->add_flag("--json", options->Json,
                                    "Print one JSON object per line (open, instrument, progress, question, end) "
                                    "instead of the human lines"));
    // A store's name is judged here (a URI's scheme, a password in it); the store itself before the first run.
    const auto storeNamed = CLI::Validator(
        [](const std::string& text) -> std::string {
            if (text.empty())
                return "the record file's name is empty";
            try {
                StoreKindOf(text);
            } catch (const EError& e) {
                return e.Message();
            }
            return {};
        },
        "");
    declare(AsPath, cmd->add_option("--record", options->Records,
                                    "Keep one record per run (versions, SHA-256 of the file, counts, outcome): a file "
                                    "of JSON lines, an SQLite database (NAME.db, NAME.sqlite) or a PostgreSQL server "
                                    "(postgresql://...); may be given again for more stores"))
        ->check(storeNamed)
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    declare(AsGiven, cmd->add_option("--station", options->Station,
                                     "The station's name in the records (default: this computer's name)"));
    CLI::Option* repeat = declare(
        AsGiven, cmd->add_flag("--repeat", options->Repeat,
                               "Keep serving the port(s): after each run wait for the next instrument, until Ctrl-C "
                               "or --count runs"));
    declare(AsGiven, cmd->add_option("--count", options->Count, "With --repeat: stop after this many runs (per port)"))
        ->check(CLI::Range(1, 1000000))
        ->needs(repeat);
    // Passed on as given: a number printed again may round to one that the child refuses.
    declare(AsGiven, cmd->add_option("--timeout", options->Timeout,
                                     "Stop when for this many seconds no valid frame arrives, or frames arrive but no "
                                     "page frame goes out and no page is reported written"))
        ->default_val(30)
        ->check(Seconds());
    declare(AsGiven, cmd->add_option("--open-timeout", options->OpenTimeout,
                                     "Give up when the port cannot be opened within this many seconds"))
        ->default_val(10)
        ->check(Seconds());
    declare(Parent, cmd->add_option("--trace", options->Trace,
                                    "Write every frame in and out, in hex with its meaning, to this file (one port)"))
        ->check(fileNamed("trace"));
    // Given by the several-port parent to each child it starts; not for the operator.
    declare(PerChild, cmd->add_option("--parent-pid", options->ParentPid))->check(CLI::PositiveNumber)->group("");
    for (const CLI::Option* option : cmd->get_options())
        if (option != cmd->get_help_ptr() && option != cmd->get_help_all_ptr() &&
            std::none_of(declared->begin(), declared->end(),
                         [option](const TFlashOption& known) { return known.Option == option; }))
            throw std::logic_error("upk flash: " + option->get_name() + " is declared without the way a child gets it");
    cmd->footer(
        "Exit codes: 0 completed (the last page reported written), 1 the run ended\n"
        "incomplete, 2 bad arguments or a bad update file, 3 the port could not be\n"
        "opened, 4 a run's record line could not be written. With several ports or\n"
        "runs: the largest of them.");
    cmd->callback([cmd, options, portList, declared, parsed = std::move(parsed)] {
        options->Ports.insert(options->Ports.end(), portList->begin(), portList->end());
        options->ChildOptions = ChildOptionsOf(*declared);
        if (options->Watch) {
            if (!options->Ports.empty())
                throw CLI::ValidationError("--watch", "serves the ports it finds; leave out --port and --ports");
            for (const char* alone : {"--trace", "--count"})
                if (cmd->count(alone) > 0)
                    throw CLI::ValidationError("--watch", std::string("cannot be combined with ") + alone);
        } else if (options->Ports.empty()) {
            throw CLI::ValidationError("--port", "a port is required (--port or --ports)");
        }
        if (!options->Serve.empty()) {
            if (!options->Watch && options->Ports.size() < 2)
                throw CLI::ValidationError("--serve", "serves a station or several ports; give --watch or more ports");
            try {
                const TServeAddress address = ParseServeAddress(options->Serve);
                if (!IsLoopback(address.Host) && options->ServeTokenFile.empty())
                    throw CLI::ValidationError("--serve", address.Text() +
                                                              " is open to other computers: give --serve-token-file "
                                                              "FILE, or serve on 127.0.0.1 behind a reverse proxy");
            } catch (const EError& e) {
                throw CLI::ValidationError("--serve", e.Message());
            }
        }
        std::set<std::string> seen;
        for (const std::string& port : options->Ports)
            if (!seen.insert(port).second)
                throw CLI::ValidationError("--port", port + " is named twice");
        if (options->Ports.size() > 1 && !options->Trace.empty())
            throw CLI::ValidationError("--trace", "traces one port; with several ports leave it out");
        if (parsed)
            parsed();
    });
    return *declared;
}

void AddFlashCommand(CLI::App& app, TCommandRun& run)
{
    auto options = std::make_shared<TFlashOptions>();
    AddFlashOptions(app, options, [&run, options] {
        run = [options] {
            if (options->ParentPid != 0 && !StopWithParent(options->ParentPid)) {
                std::cerr << "upk flash: the process that started this one has ended" << std::endl;
                return kExitIncomplete;
            }
            if (options->Watch || options->Ports.size() > 1)
                return RunFlashPorts(*options);
            // One port asks its start question inside the run; without a terminal to ask it on,
            // the run would only end "not started". Inputs first: a bad file is the worse news.
            if (!options->Yes && !IsTerminal(TStdStream::Input)) {
                std::string path;
                if (const int refused = CheckFlashInputs(*options, path); refused != kExitOk)
                    return refused;
                std::cerr << kStartNotAnswered << std::endl;
                return kExitIncomplete;
            }
            return RunFlash(*options);
        };
    });
}
