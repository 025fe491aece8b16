/*
 * Checks that Windows error texts are trimmed to one line, prefixed with the object's name, and
 * replaced by a number where the system has none.
 */
#include "platform/Error.h"

#include <gtest/gtest.h>

#include <windows.h>

namespace {

// The system's texts come in one line, with the object in front.
TEST(ErrorWin, SystemTextNamesTheObjectInOneLine)
{
    for (const int error : {ERROR_ACCESS_DENIED, ERROR_FILE_NOT_FOUND, ERROR_OPERATION_ABORTED}) {
        const std::string text = SysErrorText("COM7", error);
        SCOPED_TRACE(text);
        EXPECT_EQ(text.rfind("COM7: ", 0), 0u);
        // The prefix takes 6 characters, so some text must follow it.
        EXPECT_GT(text.size(), 8u);
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
        EXPECT_NE(text.back(), ' ');
    }
    EXPECT_NE(SysErrorMessage(ERROR_ACCESS_DENIED), SysErrorMessage(ERROR_FILE_NOT_FOUND));
    // The fallback prints the code in decimal: 0x7fff0123 is 2147418403.
    EXPECT_EQ(SysErrorMessage(0x7fff0123), "error 2147418403");
}

}  // namespace
