// The request benchmarks' timing: a rate counts only the requests that were answered.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tools/benchsupport/datagramecho.h"

namespace {

TEST(Measure, CountsOnlyAnsweredRequests) {
    // Three clients of ten requests: one gets every answer, one gives up after its fourth, one
    // gets none.
    const bench::Rate rate = bench::measure(3, 10, [](int t) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return t == 0 ? 10 : t == 1 ? 4 : 0;
    });
    EXPECT_EQ(rate.answered, 14);
    EXPECT_EQ(rate.failed, 16);
    EXPECT_GT(rate.seconds, 0.015);
    EXPECT_DOUBLE_EQ(rate.perSecond, 14 / rate.seconds);
}

}  // namespace
