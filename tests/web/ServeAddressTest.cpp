#include "web/ServeAddress.h"

#include "platform/Error.h"
#include "support/Files.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

struct TAddressCase {
    const char* Name;
    const char* Text;
    const char* Host;  // nullptr: refused
    int Port;
};

class ServeAddressTest : public ::testing::TestWithParam<TAddressCase> {};

TEST_P(ServeAddressTest, Parses)
{
    const TAddressCase& c = GetParam();
    if (!c.Host) {
        try {
            ParseServeAddress(c.Text);
            FAIL() << c.Text << " was taken";
        } catch (const EError& e) {
            EXPECT_EQ(std::string(e.Message()).rfind(std::string(c.Text) + ": ", 0), 0u) << e.Message();
        }
        return;
    }
    const TServeAddress address = ParseServeAddress(c.Text);
    EXPECT_EQ(address.Host, c.Host);
    EXPECT_EQ(address.Port, c.Port);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServeAddressTest,
    ::testing::Values(TAddressCase{"PortAloneIsLoopback", "8080", "127.0.0.1", 8080},
                      TAddressCase{"AnyAddress", "0.0.0.0:80", "0.0.0.0", 80},
                      TAddressCase{"Ipv6InBrackets", "[::1]:8080", "::1", 8080},
                      TAddressCase{"Name", "station.local:9000", "station.local", 9000},
                      TAddressCase{"SystemChoosesPort", "0", "127.0.0.1", 0},
                      TAddressCase{"Empty", "", nullptr, 0}, TAddressCase{"NoPort", "host:", nullptr, 0},
                      TAddressCase{"NoHost", ":80", nullptr, 0}, TAddressCase{"PortTooLarge", "65536", nullptr, 0},
                      TAddressCase{"PortNotANumber", "80a", nullptr, 0},
                      TAddressCase{"BracketWithoutPort", "[::1]8080", nullptr, 0}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(ServeAddressLoopbackTest, KnowsLoopbackFromTheRest)
{
    for (const char* host : {"127.0.0.1", "127.1.2.3", "::1", "localhost"})
        EXPECT_TRUE(IsLoopback(host)) << host;
    for (const char* host : {"0.0.0.0", "::", "192.168.1.5", "station.local", "localhost.example"})
        EXPECT_FALSE(IsLoopback(host)) << host;
}

TEST(ServeTokenTest, ReadsOneTokenAndRefusesWeakOrOddOnes)
{
    TTempDir dir("upk-token");
    const auto write = [&](const std::string& text) {
        std::ofstream(dir.Path() / "token") << text;
        return (dir.Path() / "token").string();
    };
    EXPECT_EQ(ReadServeToken(write("  s3cret-Token_0123456789\r\nsecond line\n")), "s3cret-Token_0123456789");
    for (const std::string& bad : {std::string("short"), std::string("has a space in it 0123"),
                                   std::string("semi;colon0123456789"), std::string()}) {
        const std::string path = write(bad);
        try {
            ReadServeToken(path);
            ADD_FAILURE() << "taken: " << bad;
        } catch (const EError& e) {
            EXPECT_EQ(std::string(e.Message()).rfind(path + ": ", 0), 0u) << e.Message();
        }
    }
    try {
        ReadServeToken((dir.Path() / "missing").string());
        ADD_FAILURE() << "a missing file was taken";
    } catch (const EError& e) {
        EXPECT_EQ(e.Message(), (dir.Path() / "missing").string() + ": No such file or directory");
    }
}

}  // namespace
