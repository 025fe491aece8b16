#pragma once

#include "platform/PortRegistry.h"

#include <nlohmann/json.hpp>

#include <string>

// How `upk ports` shows a port, in its list and in its --watch events. Names, paths and a
// device's own strings are shown as TerminalText (PortTable.h) makes them.

// One line of the list, without its line end: name and port, then, when the system
// knows anything of the device, its identity (IdentityText); separated by tabs.
std::string PortLine(const TPortEntry& port);

// The port as a JSON object: name, port, then vendor_id, product_id, manufacturer,
// product, serial, location, driver (null where unknown).
nlohmann::ordered_json PortJson(const TPortEntry& port);

// A line of a --watch in JSON: event and time, then the port's fields (PortJson) or,
// without a port, the folder watched as `dev`.
nlohmann::ordered_json WatchEventJson(const char* event, const TPortEntry* port, const std::string& dir = {});

// JSON text on one line; bytes that are not UTF-8 become U+FFFD.
std::string JsonText(const nlohmann::ordered_json& value, int indent = -1);
