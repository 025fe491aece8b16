#pragma once

#include "platform/PortRegistry.h"

#include <optional>
#include <string>
#include <vector>

// A port named by what it is rather than by the name the system gave it this
// time: "serial=A1B2C3", "usb=0403:6001" (hex, any letter case) or
// "location=1-1.3". Plain values and functions: any thread.
struct TPortSelector {
    enum class TKind { Serial, Usb, Location };
    TKind Kind = TKind::Serial;
    std::string Value;      // Serial, Location: as given; Usb: "vvvv:pppp" in lower case
    std::string Text;       // the selector as given, for messages

    bool Matches(const TPortIdentity& identity) const;
};

// The selector that `text` spells, or nothing when it is a plain port name (no
// "serial=", "usb=" or "location=" in front). Raises EError, naming the text and
// the form expected, for a selector that is malformed ("usb=0403", "serial=").
std::optional<TPortSelector> ParsePortSelector(const std::string& text);

// What a selector found among the ports.
struct TPortMatch {
    enum class TResult { One, None, Several };
    TResult Result = TResult::None;
    std::string Port;     // One: the port to open
    std::string Message;  // None, Several: what was found, for the operator
};

// The port among `ports` that the selector names. The message of None lists the
// ports that have an identity to match against; that of Several the ports matched:
// "usb=0403:6001 matches 2 ports: /dev/ttyUSB0 (serial A1), /dev/ttyUSB1 (serial B2)".
TPortMatch SelectPort(const TPortSelector& selector, const std::vector<TPortEntry>& ports);
