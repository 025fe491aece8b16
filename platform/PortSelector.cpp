/*
 * Turns a text such as "usb=0403:6001" into a selector and finds the port it stands for.
 * ParsePortSelector checks the form and normalises the value once; SelectPort then runs Matches
 * over the identities of the given ports. A single match yields the port to open, while none or
 * several yield a message put together by Listed and Described. Malformed text raises an error,
 * but a search without a clear answer is an ordinary result.
 */
#include "platform/PortSelector.h"

#include "platform/Error.h"

#include <algorithm>
#include <cctype>

namespace {

bool IsHexId(const std::string& text)
{
    // The characters are taken as unsigned char because isxdigit is undefined for negative values.
    return text.size() == 4 &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// How a port is told apart from the others in a message: "/dev/ttyUSB0 (serial A1, location 1-1.3)".
std::string Described(const TPortEntry& port, bool withUsbId)
{
    std::string what;
    const auto add = [&what](const std::string& label, const std::string& value) {
        // An empty field is left out together with its label; if none remains, the port is shown
        // without brackets.
        if (value.empty())
            return;
        what += what.empty() ? "" : ", ";
        what += label + " " + value;
    };
    if (withUsbId && port.Identity.Usb())
        add("usb", port.Identity.VendorId + ":" + port.Identity.ProductId);
    add("serial", port.Identity.Serial);
    add("location", port.Identity.Location);
    return what.empty() ? port.Port : port.Port + " (" + what + ")";
}

std::string Listed(const std::vector<const TPortEntry*>& ports, bool withUsbId)
{
    std::string list;
    for (const TPortEntry* port : ports)
        list += (list.empty() ? "" : ", ") + Described(*port, withUsbId);
    return list;
}

}  // namespace

bool TPortSelector::Matches(const TPortIdentity& identity) const
{
    switch (Kind) {
    case TKind::Serial:
        // Compared exactly, letter case included. An empty Value would match ports that have no
        // serial, which is why ParsePortSelector refuses "serial=".
        return identity.Serial == Value;
    case TKind::Usb:
        // Only the identity is lowered here, so Value must already be in lower case, as
        // ParsePortSelector leaves it.
        return identity.Usb() && Lower(identity.VendorId + ":" + identity.ProductId) == Value;
    case TKind::Location:
        return identity.Location == Value;
    }
    return false;
}

std::optional<TPortSelector> ParsePortSelector(const std::string& text)
{
    static const struct {
        const char* Prefix;
        TPortSelector::TKind Kind;
        const char* Form;
    } kKinds[] = {
        {"serial=", TPortSelector::TKind::Serial, "serial=SERIAL_NUMBER"},
        {"usb=", TPortSelector::TKind::Usb, "usb=VID:PID, four hex digits each, such as usb=0403:6001"},
        {"location=", TPortSelector::TKind::Location, "location=BUS-PORT[.PORT...], such as location=1-1.3"},
    };
    for (const auto& kind : kKinds) {
        const std::string prefix = kind.Prefix;
        // Prefixes are case-sensitive: "USB=0403:6001" is taken for a plain port name.
        if (text.compare(0, prefix.size(), prefix) != 0)
            continue;
        TPortSelector selector;
        selector.Kind = kind.Kind;
        selector.Text = text;
        selector.Value = text.substr(prefix.size());
        bool valid = !selector.Value.empty();
        if (kind.Kind == TPortSelector::TKind::Usb) {
            const auto colon = selector.Value.find(':');
            // The npos test must come first, since colon + 1 would wrap to 0. The split is at the
            // first colon: "0403:6001:1" leaves "6001:1", six characters, and is refused.
            valid = colon != std::string::npos && IsHexId(selector.Value.substr(0, colon)) &&
                    IsHexId(selector.Value.substr(colon + 1));
            selector.Value = Lower(selector.Value);
        }
        if (!valid)
            throw EError(text + ": not a port selector; expected " + kind.Form);
        return selector;
    }
    return std::nullopt;
}

TPortMatch SelectPort(const TPortSelector& selector, const std::vector<TPortEntry>& ports)
{
    // These point into the caller's vector and are used only within this call.
    std::vector<const TPortEntry*> matched;
    std::vector<const TPortEntry*> usb;
    for (const TPortEntry& port : ports) {
        if (selector.Matches(port.Identity))
            matched.push_back(&port);
        if (port.Identity.Usb())
            usb.push_back(&port);
    }
    TPortMatch match;
    if (matched.size() == 1) {
        match.Result = TPortMatch::TResult::One;
        match.Port = matched.front()->Port;
    } else if (matched.empty()) {
        // Result is None by default, so only the message is set here.
        match.Message = selector.Text + " matches no port; " +
                        (usb.empty() ? std::string("no port has a USB identity")
                                     : "USB ports: " + Listed(usb, true));
    } else {
        match.Result = TPortMatch::TResult::Several;
        // Ports matched by a usb selector share the same id, so it would not tell them apart and
        // is left out; for the other kinds it is shown.
        match.Message = selector.Text + " matches " + std::to_string(matched.size()) +
                        " ports: " + Listed(matched, selector.Kind != TPortSelector::TKind::Usb);
    }
    return match;
}
