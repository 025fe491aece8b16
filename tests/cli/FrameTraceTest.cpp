#include "cli/FrameTrace.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace {

// A trace on a device that takes nothing: told once, with the path and the system's
// reason, however many frames follow.
TEST(FrameTraceTest, AFullDeviceIsToldOnce)
{
    std::ofstream out("/dev/full");
    ASSERT_TRUE(out.is_open());
    std::vector<std::string> reports;
    TFrameTrace trace(&out, "/dev/full", [&reports](const std::string& why) { reports.push_back(why); });
    const std::array<std::uint8_t, 12> request{0x55, 0x01, 0x00, 0x00};
    for (int i = 0; i < 50; ++i) {
        trace.Received(request.data(), request.size());
        trace.Sent(request.data(), request.size());
    }
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "/dev/full: No space left on device (the trace stops here)");
}

}  // namespace
