#include "cli/Commands.h"

#include "platform/Error.h"
#include "platform/PortRegistry.h"
#include "platform/SettingsPath.h"
#include "platform/Utf8Path.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

namespace {

struct TPortsArgs {
    bool Json = false;
    std::string SysfsRoot;  // empty: the system's own list (sysfs, or the registry on Windows)
    std::string Settings;  // empty: software-update.ini beside upk
};

// Names and paths come from a hand-edited file and from device names: a control character
// among them would act on the terminal instead of being shown, so it is written as \xNN
// (with the C1 controls, U+0080..U+009F, that some terminals obey as well).
std::string Printable(const std::string& text)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string shown;
    const auto escape = [&shown](unsigned char c) {
        shown += "\\x";
        shown += kHex[c >> 4];
        shown += kHex[c & 0xF];
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            escape(c);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            escape(c);
            escape(static_cast<unsigned char>(text[++i]));
        } else {
            shown += text[i];
        }
    }
    return shown;
}

// The desktop program and upk are installed side by side, so they share its settings file.
std::string DesktopSettingsPath()
{
    return Utf8Text(Utf8Path(ExecutablePath()).parent_path() / "software-update.ini");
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
            list.push_back({{"name", port.Name}, {"port", port.Port}});
        std::cout << list.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
    } else {
        for (const TPortEntry& port : ports)
            std::cout << Printable(port.Name) << "\t" << Printable(port.Port) << "\n";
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
    cmd->add_option("--sysfs", args->SysfsRoot,
                    "List the serial devices of this sysfs tree instead of the system's own list");
    cmd->add_option("--settings", args->Settings, "Settings file whose [SerialComm] section adds ports");
    cmd->callback([&run, args] { run = [args] { return RunPorts(*args); }; });
}
