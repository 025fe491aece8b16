/*
 * Gives ReadUpdateFile a missing file and then a directory, and expects each to throw an EError
 * whose message is the path, a colon and the system's wording.
 */
#include "support/Files.h"
#include "updatefile/UpdateFile.h"

#include <gtest/gtest.h>

// The reader's errors as POSIX words them.

namespace {

TEST(ReadUpdateFile, SystemErrorsNameThePath)
{
    TTempDir dir;
    const struct {
        std::string Path;
        std::string Message;
    } cases[] = {
        {dir / "missing.upk", dir / "missing.upk" + ": No such file or directory"},
        {dir / "", dir / "" + ": Is a directory"},
    };
    for (const auto& c : cases) {
        try {
            ReadUpdateFile(c.Path);
            ADD_FAILURE() << c.Path << " accepted";
        } catch (const EBadFormat& e) {
            // A path that cannot be read must not be reported as a malformed file.
            ADD_FAILURE() << c.Path << ": " << e.Detail();
        } catch (const EError& e) {
            EXPECT_EQ(e.Message(), c.Message);
        }
    }
}

}  // namespace
