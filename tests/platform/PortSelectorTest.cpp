/*
 * Takes a text such as serial=A1 to a port in two steps: ParsePortSelector tells selectors from
 * plain names and throws on malformed ones, then SelectPort holds the parsed selector against a
 * list of ports. The match carries a port when one entry fits and a message otherwise. The lists
 * are built in memory, so no device is needed.
 */
#include "platform/Error.h"
#include "platform/PortSelector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Two adapters of one make (the same vendor and product), one on a hub, a CDC ACM device,
// a UART without USB and a settings file's port.
std::vector<TPortEntry> Bench()
{
    // The strings of an identity run: vendor id, product id, manufacturer, product, serial,
    // location, driver.
    return {
        {"ttyACM0", "/dev/ttyACM0", {"2341", "0043", "", "", "8573632", "1-2", "cdc_acm"}},
        {"ttyS0", "/dev/ttyS0", {"", "", "", "", "", "", "serial8250"}},
        {"ttyUSB0", "/dev/ttyUSB0", {"0403", "6001", "FTDI", "FT232R USB UART", "A1", "1-1.3", "ftdi_sio"}},
        {"ttyUSB1", "/dev/ttyUSB1", {"0403", "6001", "FTDI", "FT232R USB UART", "B2", "1-1.4", "ftdi_sio"}},
        {"sim", "/tmp/upk-sim", {}},
    };
}

TEST(PortSelector, FindsThePortItNames)
{
    using TResult = TPortMatch::TResult;
    const struct TCase {
        const char* Selector;
        TResult Result;
        std::string Expected;  // the port, or the message
    } cases[] = {
        {"serial=A1", TResult::One, "/dev/ttyUSB0"},
        {"serial=8573632", TResult::One, "/dev/ttyACM0"},
        {"usb=2341:0043", TResult::One, "/dev/ttyACM0"},
        {"location=1-1.4", TResult::One, "/dev/ttyUSB1"},
        {"serial=a1", TResult::None,
         "serial=a1 matches no port; USB ports: /dev/ttyACM0 (usb 2341:0043, serial 8573632, location 1-2), "
         "/dev/ttyUSB0 (usb 0403:6001, serial A1, location 1-1.3), /dev/ttyUSB1 (usb 0403:6001, serial B2, "
         "location 1-1.4)"},
        {"location=1-1", TResult::None, ""},  // a hub's socket is not the socket behind it
        {"usb=0403:6001", TResult::Several,
         "usb=0403:6001 matches 2 ports: /dev/ttyUSB0 (serial A1, location 1-1.3), /dev/ttyUSB1 (serial B2, "
         "location 1-1.4)"},
        {"usb=0403:6015", TResult::None, ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Selector);
        const auto selector = ParsePortSelector(c.Selector);
        // Stops the test before an empty optional would be dereferenced below.
        ASSERT_TRUE(selector.has_value());
        const TPortMatch match = SelectPort(*selector, Bench());
        EXPECT_EQ(match.Result, c.Result);
        if (c.Result == TResult::One) {
            EXPECT_EQ(match.Port, c.Expected);
        } else {
            // Several matches pick none: usb=0403:6001 fits ttyUSB0 and ttyUSB1, and the port
            // stays empty.
            EXPECT_EQ(match.Port, "");
            EXPECT_EQ(match.Message.rfind(std::string(c.Selector) + " matches ", 0), 0u) << match.Message;
            // An empty Expected leaves the full text unchecked; the line above has still checked
            // that it starts with the selector.
            if (!c.Expected.empty()) {
                EXPECT_EQ(match.Message, c.Expected);
            }
        }
    }
}

// Unlike serials, where a1 does not find A1, ids are compared without case on both sides: folding
// the selector alone would miss the list's 10C4 at the end.
TEST(PortSelector, UsbIdsIgnoreLetterCase)
{
    std::vector<TPortEntry> ports{{"ttyUSB0", "/dev/ttyUSB0", {"10c4", "ea60", "", "", "", "1-1", ""}}};
    for (const char* text : {"usb=10C4:EA60", "usb=10c4:ea60", "usb=10C4:ea60"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(SelectPort(*ParsePortSelector(text), ports).Port, "/dev/ttyUSB0");
    }
    ports[0].Identity.VendorId = "10C4";  // however the system spelled it
    EXPECT_EQ(SelectPort(*ParsePortSelector("usb=10c4:ea60"), ports).Port, "/dev/ttyUSB0");
}

TEST(PortSelector, NoPortWithAnIdentitySaysSo)
{
    // The port has a driver but no USB ids, so the message has no USB ports to offer and ends
    // differently.
    const std::vector<TPortEntry> ports{{"ttyS0", "/dev/ttyS0", {"", "", "", "", "", "", "serial8250"}}};
    EXPECT_EQ(SelectPort(*ParsePortSelector("serial=A1"), ports).Message,
              "serial=A1 matches no port; no port has a USB identity");
}

TEST(PortSelector, PlainNamesAreNoSelectorsAndBadSelectorsAreRefused)
{
    // Keys are matched with their case and only at the start, so Serial=A1 and /tmp/a=b pass as
    // plain names.
    for (const char* plain : {"ttyUSB0", "/dev/ttyUSB0", "COM3", "/tmp/a=b", "Serial=A1", ""}) {
        SCOPED_TRACE(plain);
        EXPECT_FALSE(ParsePortSelector(plain).has_value());
    }
    // A known key with a bad value throws instead of passing for a port name: 403 is a digit
    // short, 60g1 holds a letter that is not hexadecimal, and the last usb text has a third part.
    const struct {
        const char* Text;
        const char* Form;
    } bad[] = {
        {"serial=", "serial=SERIAL_NUMBER"},
        {"usb=0403", "usb=VID:PID"},
        {"usb=403:6001", "usb=VID:PID"},
        {"usb=0403:60g1", "usb=VID:PID"},
        {"usb=0403:6001:1", "usb=VID:PID"},
        {"location=", "location=BUS-PORT"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.Text);
        try {
            ParsePortSelector(c.Text);
            ADD_FAILURE() << "accepted";
        } catch (const EError& e) {
            EXPECT_EQ(e.Message().rfind(std::string(c.Text) + ": not a port selector; expected " + c.Form, 0), 0u)
                << e.Message();
        }
    }
}

}  // namespace
