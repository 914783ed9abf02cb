#include "foundation/clock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

namespace {

class ClockTest : public testing::Test {
protected:
    void TearDown() override { OsUtil::setTimeScaleForTests(1.0); }
};

}  // namespace

TEST_F(ClockTest, ScalesWaitsAndPassesTheFactorToChildren) {
    using namespace std::chrono;
    EXPECT_EQ(OsUtil::scaled(seconds(30)), seconds(30));

    // An hour at a hundred-thousandth lasts 36 ms. It is waited for up to a minute, far below
    // the hour: a sleep that was not scaled never ends within it.
    OsUtil::setTimeScaleForTests(0.00001);
    const auto hour = OsUtil::scaled(hours(1));
    EXPECT_NEAR(duration<double>(hour).count(), 0.036, 1e-6);
    auto slept = std::make_shared<std::promise<steady_clock::duration>>();
    std::future<steady_clock::duration> took = slept->get_future();
    std::thread sleeper([slept] {
        const auto start = steady_clock::now();
        OsUtil::sleepFor(hours(1));
        slept->set_value(steady_clock::now() - start);
    });
    if (took.wait_for(minutes(1)) != std::future_status::ready) {
        sleeper.detach();
        FAIL() << "a scaled sleep of an hour did not end within a minute";
    }
    sleeper.join();
    EXPECT_GE(took.get(), hour);
    // A deadline is the scaled duration from the moment it is asked for.
    const auto before = steady_clock::now();
    const auto deadline = OsUtil::deadlineAfter(hours(1));
    const auto after = steady_clock::now();
    EXPECT_GE(deadline, before + hour);
    EXPECT_LE(deadline, after + hour);

    // A child process started from here reads the same factor from its environment.
    const char* env = std::getenv(OsUtil::kTimeScaleEnvVar);
    ASSERT_NE(env, nullptr);
    EXPECT_DOUBLE_EQ(std::strtod(env, nullptr), 0.00001);

    OsUtil::setTimeScaleForTests(-3);
    EXPECT_EQ(OsUtil::timeScale(), 1.0);
}

// Waits on a peer keep to the floor a test names, never past their unscaled length; without a
// floor they scale like any wait. The floor is read once, so a child process reads its own.
TEST_F(ClockTest, PeerWaitsKeepToTheFloorATestNames) {
    using namespace std::chrono;
    OsUtil::setTimeScaleForTests(0.02);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::setenv(OsUtil::kPeerWaitFloorEnvVar, "10000", 1);
        int fault = 0;
        if (OsUtil::scaledPeerWait(minutes(2)) != seconds(10)) fault |= 1;   // 2.4 s raised
        if (OsUtil::scaledPeerWait(seconds(5)) != seconds(5)) fault |= 2;    // never above d
        if (OsUtil::scaledPeerWait(minutes(20)) != seconds(24)) fault |= 4;  // above the floor
        if (OsUtil::scaled(minutes(2)) != milliseconds(2400)) fault |= 8;    // pauses as before
        _exit(fault);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    if (std::getenv(OsUtil::kPeerWaitFloorEnvVar) == nullptr) {
        EXPECT_EQ(OsUtil::scaledPeerWait(minutes(2)), milliseconds(2400));
    }
}
