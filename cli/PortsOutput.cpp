/*
 * Builds a port's text line, escaped for a terminal, and its JSON objects, which carry the strings
 * as they came until JsonText serializes them.
 */
#include "cli/PortsOutput.h"

#include "cli/PortTable.h"
#include "cli/Schema.h"

#include <chrono>

std::string PortLine(const TPortEntry& port)
{
    // Appended piece by piece: GCC 12 flags "\t" + a temporary string with a false -Wrestrict.
    std::string line = TerminalText(port.Name);
    // TerminalText turns a tab inside a name into \x09, so a raw tab here is always a separator.
    line += '\t';
    line += TerminalText(port.Port);
    const std::string identity = IdentityText(port.Identity);
    if (!identity.empty()) {
        line += '\t';
        line += TerminalText(identity);
    }
    return line;
}

nlohmann::ordered_json PortJson(const TPortEntry& port)
{
    // An empty string means unknown: a default-constructed JSON value is null.
    const auto field = [](const std::string& value) {
        return value.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(value);
    };
    const TPortIdentity& id = port.Identity;
    return {{"name", port.Name},
            {"port", port.Port},
            {"vendor_id", field(id.VendorId)},
            {"product_id", field(id.ProductId)},
            {"manufacturer", field(id.Manufacturer)},
            {"product", field(id.Product)},
            {"serial", field(id.Serial)},
            {"location", field(id.Location)},
            {"driver", field(id.Driver)}};
}

std::string JsonText(const nlohmann::ordered_json& value, int indent)
{
    // Without the replace handler, dump throws on a string that is not valid UTF-8; false keeps
    // non-ASCII characters unescaped.
    return value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::ordered_json WatchEventJson(const char* event, const TPortEntry* port, const std::string& dir)
{
    nlohmann::ordered_json line{{"event", event}, {"time", IsoTime(std::chrono::system_clock::now())}};
    if (port) {
        // Named because items() only refers to the object: a temporary would be gone before the
        // loop ran.
        const nlohmann::ordered_json fields = PortJson(*port);
        for (const auto& [key, value] : fields.items())
            line[key] = value;
    } else {
        line["dev"] = dir;
    }
    return line;
}
