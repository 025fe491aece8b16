#include "cli/Commands.h"
#include "cli/PortsOutput.h"
#include "cli/PortsWatch.h"

#include "platform/Error.h"
#include "platform/PortRegistry.h"
#include "platform/SettingsPath.h"
#include "platform/Utf8Path.h"
#include "platform/WholeFile.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

namespace {

struct TPortsArgs {
    bool Json = false;
    std::string SysfsRoot;  // empty: the system's own list (sysfs, or the registry on Windows)
    std::string Settings;  // empty: the window's settings file (DesktopSettingsPath)
    bool Watch = false;
    std::string DevDir;  // --watch: empty: /dev
};

// The desktop program and upk are installed side by side, so upk reads the file the window
// beside it keeps: software-update.ini beside them, or in the operator's configuration folder.
std::string DesktopSettingsPath()
{
    return FindSettingsPath(Utf8Text(Utf8Path(ExecutablePath()).parent_path() / "software-update"));
}

}  // namespace

std::string SettingsHelp()
{
    // One line: the help breaks it to the terminal's width, the manual page fills it.
    return std::string("Settings file (the window's; its [SerialComm] ports are listed): software-update.ini beside "
                       "the programs when it exists there or that folder is writable (a portable copy), otherwise ") +
           UserSettingsPlace() + ".";
}

namespace {

int RunPorts(const TPortsArgs& args)
{
    std::vector<TPortEntry> extra;
    // A settings file named on the command line is meant to be read: one that cannot be is an
    // error, not a list without its ports. The window's own file need not exist.
    if (!args.Settings.empty()) {
        try {
            const TFileReader readable(args.Settings, TFileKind::Regular);
        } catch (const EError& e) {
            std::cerr << "upk ports: " << e.Message() << "\n";
            return kExitBadInput;
        }
    }
    try {
        extra = SettingsPorts(args.Settings.empty() ? DesktopSettingsPath() : args.Settings);
    } catch (const EError& e) {
        // The system's ports are still worth listing.
        std::cerr << "upk ports: " << e.Message() << "\n";
    }
    std::vector<TPortEntry> ports;
    try {
        ports = SortPortEntries(args.SysfsRoot.empty() ? SystemSerialPorts(extra) : ReadSerialPorts(args.SysfsRoot, extra));
    } catch (const EError& e) {
        std::cerr << "upk ports: " << e.Message() << "\n";
        return kExitBadInput;
    }
    if (args.Json) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const TPortEntry& port : ports)
            list.push_back(PortJson(port));
        std::cout << JsonText(list, 2) << "\n";
    } else {
        for (const TPortEntry& port : ports)
            std::cout << PortLine(port) << "\n";
    }
    return kExitOk;
}

}  // namespace

void AddPortsCommand(CLI::App& app, TCommandRun& run)
{
    auto args = std::make_shared<TPortsArgs>();
    CLI::App* cmd = app.add_subcommand("ports", "List the serial ports in the window's order: name and port, one per line. "
                                                "Ports of the [SerialComm] section of the window's settings file are "
                                                "included.");
    cmd->footer(SettingsHelp() + "\n\n" + cmd->get_footer());
    // Found when the help is shown, and left out of the manual page, which describes no one copy.
    cmd->footer([] {
        try {
            return "This copy's settings file: " + DesktopSettingsPath();
        } catch (const EError& e) {
            return "This copy's settings file: unknown (" + e.Message() + ")";
        }
    });
    cmd->add_flag("--json", args->Json,
                  "Print a JSON array of objects with name, port and the device's identity (vendor_id, product_id, "
                  "manufacturer, product, serial, location, driver; null where unknown)");
    cmd->add_flag("--watch", args->Watch,
                  "Print a line (with --json a JSON object) each time a serial port appears or disappears, until "
                  "Ctrl-C");
    cmd->add_option("--dev", args->DevDir,
                    "With --watch: watch this device folder instead of /dev; every ttyUSB<n> and ttyACM<n> in it "
                    "counts as a port");
    cmd->add_option("--sysfs", args->SysfsRoot,
                    "List the serial devices of this sysfs tree instead of the system's own list");
    cmd->add_option("--settings", args->Settings, "Settings file whose [SerialComm] section adds ports");
    cmd->callback([&run, args] {
        if (!args->DevDir.empty() && !args->Watch)
            throw CLI::ValidationError("--dev", "goes with --watch");
        run = [args] { return args->Watch ? RunPortsWatch({args->DevDir, args->SysfsRoot}, args->Json) : RunPorts(*args); };
    });
}
