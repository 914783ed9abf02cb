// The install thread's life: a start stops the thread that runs, a stop waits for its end.
#include "agent/install/instthrd.h"

#include <gtest/gtest.h>

#include "tests/support/temproot.h"

namespace {

TEST(InstallThread, StartReplacesARunningThreadAndStopEndsIt) {
    testsupport::TempRoot root;
    EXPECT_TRUE(initInstallThread());
    EXPECT_TRUE(installThreadRunning());
    EXPECT_FALSE(isInstallBusy());
    EXPECT_TRUE(initInstallThread());  // stops the first thread, then starts a new one
    EXPECT_TRUE(installThreadRunning());
    stopInstallThread();
    EXPECT_FALSE(installThreadRunning());
    stopInstallThread();  // nothing left to stop
}

}  // namespace
