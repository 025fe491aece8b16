#include "cli/Commands.h"

#include "platform/Error.h"
#include "platform/PortRegistry.h"
#include "platform/SettingsPath.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <iostream>
#include <memory>

namespace {

struct TPortsArgs {
    bool Json = false;
    std::string SysfsRoot = "/sys";
    std::string Settings;  // empty: software-update.ini beside upk
};

// The desktop program and upk are installed side by side, so they share its settings file.
std::string DesktopSettingsPath()
{
    return (std::filesystem::path(ExecutablePath()).parent_path() / "software-update.ini").string();
}

int RunPorts(const TPortsArgs& args)
{
    std::vector<TPortEntry> extra;
    try {
        extra = SettingsPorts(args.Settings.empty() ? DesktopSettingsPath() : args.Settings);
    } catch (const EError& e) {
        // The system's ports are still worth listing.
        std::cerr << "upk ports: " << e.Message() << "\n";
    }
    const std::vector<TPortEntry> ports = SortPortEntries(ReadSerialPorts(args.SysfsRoot, extra));
    if (args.Json) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const TPortEntry& port : ports)
            list.push_back({{"name", port.Name}, {"port", port.Port}});
        std::cout << list.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
    } else {
        for (const TPortEntry& port : ports)
            std::cout << port.Name << "\t" << port.Port << "\n";
    }
    return kExitOk;
}

}  // namespace

void AddPortsCommand(CLI::App& app, TCommandRun& run)
{
    auto args = std::make_shared<TPortsArgs>();
    CLI::App* cmd = app.add_subcommand(
        "ports", "List the serial ports in the window's order: name and port, one per line.\n"
                 "Ports of the [SerialComm] section of software-update.ini beside upk are included.");
    cmd->add_flag("--json", args->Json, "Print a JSON array of objects with name and port");
    cmd->add_option("--sysfs", args->SysfsRoot, "Root of the sysfs tree to look for serial devices in")
        ->default_val("/sys");
    cmd->add_option("--settings", args->Settings, "Settings file whose [SerialComm] section adds ports");
    cmd->callback([&run, args] { run = [args] { return RunPorts(*args); }; });
}
