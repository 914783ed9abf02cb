#include "foundation/clock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

class ClockTest : public testing::Test {
protected:
    void TearDown() override { OsUtil::setTimeScaleForTests(1.0); }
};

}  // namespace

TEST_F(ClockTest, ScalesWaitsAndPassesTheFactorToChildren) {
    using namespace std::chrono;
    EXPECT_EQ(OsUtil::scaled(seconds(30)), seconds(30));

    OsUtil::setTimeScaleForTests(0.001);
    EXPECT_EQ(OsUtil::scaled(minutes(30)), milliseconds(1800));
    const auto start = steady_clock::now();
    OsUtil::sleepFor(seconds(20));
    const auto took = steady_clock::now() - start;
    EXPECT_GE(took, milliseconds(19));
    EXPECT_LT(took, seconds(10));  // scaled: far below the 20 s asked for
    EXPECT_LT(OsUtil::deadlineAfter(seconds(10)), steady_clock::now() + seconds(5));

    // A child process started from here reads the same factor from its environment.
    const char* env = std::getenv(OsUtil::kTimeScaleEnvVar);
    ASSERT_NE(env, nullptr);
    EXPECT_DOUBLE_EQ(std::strtod(env, nullptr), 0.001);

    OsUtil::setTimeScaleForTests(-3);
    EXPECT_EQ(OsUtil::timeScale(), 1.0);
}
