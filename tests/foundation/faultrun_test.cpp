// A run of a fault: said when it begins, over once the fault stayed away for the quiet time.
// The clock stands still but where a case moves it on, so no case waits for it and none depends
// on the machine's pace.
#include "foundation/faultrun.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using std::chrono::milliseconds;

class FaultRunTest : public ::testing::Test {
protected:
    FaultRunTest() { OsUtil::stopFaultRunClockForTests(); }
};

TEST_F(FaultRunTest, ARunLastsWhileTheFaultKeepsComingAndEndsAfterTheQuietTime) {
    const milliseconds quiet = OsUtil::kFaultRunQuiet;
    struct Coming {
        milliseconds after;  // since the one before
        bool begins;
    } const comings[] = {
        {milliseconds(0), true},   // the first ever
        {milliseconds(0), false},  // at once
        {quiet - milliseconds(1), false},
        {quiet - milliseconds(1), false},  // the run is longer than the quiet time by now
        {quiet * 4 / 5, false},
        {quiet, true},  // gone for the quiet time: a new run
        {milliseconds(1), false},
        {std::chrono::hours(1), true},  // an hour later
    };
    OsUtil::FaultRun run;
    for (std::size_t i = 0; i < sizeof comings / sizeof comings[0]; ++i) {
        OsUtil::advanceFaultRunClockForTests(comings[i].after);
        EXPECT_EQ(run.came(), comings[i].begins) << "coming " << i;
    }
}

TEST_F(FaultRunTest, EachFaultHasItsOwnRun) {
    OsUtil::FaultRun memory, threads;
    EXPECT_TRUE(memory.came());
    EXPECT_TRUE(threads.came());
    OsUtil::advanceFaultRunClockForTests(OsUtil::kFaultRunQuiet * 4 / 5);
    EXPECT_FALSE(memory.came());
    OsUtil::advanceFaultRunClockForTests(OsUtil::kFaultRunQuiet * 4 / 5);
    EXPECT_FALSE(memory.came());
    EXPECT_TRUE(threads.came());  // its last coming is longer ago than the quiet time
}

// A run whose first line could not be written is said by the next coming.
TEST_F(FaultRunTest, AnUnsaidRunIsSaidByTheNextComing) {
    OsUtil::FaultRun run;
    EXPECT_TRUE(run.came());
    run.unsaid();
    EXPECT_TRUE(run.came());
    EXPECT_FALSE(run.came());
}

TEST_F(FaultRunTest, ComingsAtOnceOnManyThreadsBeginOneRun) {
    OsUtil::FaultRun run;
    std::atomic<int> begun{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&] {
            while (!go) std::this_thread::yield();
            for (int j = 0; j < 100; ++j)
                if (run.came()) ++begun;
        });
    go = true;
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(begun.load(), 1);
}

}  // namespace
