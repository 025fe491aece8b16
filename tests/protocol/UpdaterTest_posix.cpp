#include "UpdaterFakes.h"

#include "protocol/Updater.h"
#include "support/Fifo.h"
#include "support/Files.h"

#include <gtest/gtest.h>

#include <algorithm>

// The core's Start with a file name that POSIX systems can make wait: a FIFO.

namespace {

// Without a writer at its other end a FIFO would keep Start, and with it the window, waiting for good.
TEST(UpdaterPosix, StartWithAFifoAsTheFileReportsItAndAsksNothing)
{
    TTempDir dir;
    TLonelyFifo fifo(dir / "image.upk");
    std::vector<std::string> log;
    TRecordingView view;
    TUpdater updater(view, [&] { return std::make_unique<TFakePort>(log); });
    updater.LinkSetUp();
    updater.SetFileNameEdit(fifo.Path());
    updater.SetDialogFileName(fifo.Path());
    view.Answers = {true};
    updater.ActionProgramExecute();

    ASSERT_EQ(view.ReadFailures.size(), 1u);
    EXPECT_EQ(view.ReadFailures.front().first, fifo.Path());
    EXPECT_EQ(view.ReadFailures.front().second, fifo.Path() + ": not a regular file");
    EXPECT_EQ(std::count(view.Log.begin(), view.Log.end(), "choose"), 0);
    EXPECT_TRUE(view.Asked.empty());  // nothing to flash: no start question
    EXPECT_EQ(updater.PageSize(), 0u);
    updater.LinkTakeDown();
}

}  // namespace
