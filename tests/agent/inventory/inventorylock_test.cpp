// The inventory lock: re-entrant on one thread, exclusive between threads and processes.
#include "agent/inventory/inventorylock.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "agent/inventory/invhandler.h"
#include "foundation/hostinfo.h"
#include "tests/agent/inventory/invfixture.h"
#include "tests/support/tempdir.h"

namespace {

constexpr char kChildVar[] = "KTA_INVLOCK_CHILD_MARKS";

using InventoryLockTest = invtest::InventoryTest;

bool waitForFile(const std::string& path) {
    for (int i = 0; i < 6000; ++i) {
        if (access(path.c_str(), F_OK) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST_F(InventoryLockTest, SameThreadTakesItAgain) {
    // On a thread of its own, so that a lock that is not re-entrant fails the test in bounded
    // time instead of hanging it.
    std::promise<void> nested;
    std::future<void> done = nested.get_future();
    std::thread taker([&nested] {
        InventoryLock outer;
        InventoryLock inner;
        nested.set_value();
    });
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the thread holding the lock could not take it again";
        taker.detach();  // still waiting for itself: the process cannot go on with it
        std::_Exit(1);
    }
    taker.join();
}

TEST_F(InventoryLockTest, SecondThreadWaitsForTheFirst) {
    std::atomic<bool> released{false};
    std::atomic<bool> sawReleased{false};
    std::atomic<bool> holding{false};
    std::thread first([&] {
        InventoryLock lock;
        holding = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        released = true;
    });
    while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
        InventoryLock lock;
        sawReleased = released.load();
    }
    first.join();
    EXPECT_TRUE(sawReleased);
}

TEST_F(InventoryLockTest, SecondProcessWaitsForTheFirst) {
    const std::string marks = root_.under("/marks");
    setenv(kChildVar, marks.c_str(), 1);
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const pid_t child =
        OsUtil::startProcess({self, "--gtest_filter=InventoryLockChild.HoldsTheLockForAMoment"});
    unsetenv(kChildVar);
    ASSERT_GT(child, 0);
    ASSERT_TRUE(waitForFile(marks + ".held"));
    bool childReleased = false;
    {
        InventoryLock lock;
        childReleased = access((marks + ".released").c_str(), F_OK) == 0;
    }
    const int status = OsUtil::waitProcess(child);
    EXPECT_TRUE(childReleased);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Runs only as the second process of the test above (same root through QVKTAROOT).
TEST(InventoryLockChild, HoldsTheLockForAMoment) {
    const char* marks = getenv(kChildVar);
    if (!marks) GTEST_SKIP() << "runs only as a child process";
    ASSERT_EQ(inv_handler::initInventory(), 1);
    {
        InventoryLock lock;
        ASSERT_TRUE(testsupport::writeFile(std::string(marks) + ".held", ""));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_TRUE(testsupport::writeFile(std::string(marks) + ".released", ""));
    }
}

}  // namespace
