// The suite's main thread is the program's: worker steps come through the
// same wake-up message the program uses.
#include "winshell/Program.h"

#include <gtest/gtest.h>

namespace {

class TWakeEnvironment : public ::testing::Environment {
public:
    void SetUp() override { InstallWakeHook(); }
    void TearDown() override { RemoveWakeHook(); }
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new TWakeEnvironment);

}  // namespace
