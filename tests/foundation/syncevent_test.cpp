#include "foundation/syncevent.h"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "foundation/clock.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Time-outs run at a twentieth of their written length.
class SyncEventTest : public testing::Test {
protected:
    void SetUp() override { OsUtil::setTimeScaleForTests(0.05); }
    void TearDown() override { OsUtil::setTimeScaleForTests(1.0); }
};

milliseconds since(Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

}  // namespace

TEST_F(SyncEventTest, PendingPostIsTakenAtOnceAndLastValueWins) {
    SyncEvent ev(1);
    ev.post(5);
    auto start = Clock::now();
    EXPECT_TRUE(ev.wait());
    EXPECT_LT(since(start), seconds(10));  // loose bounds: a loaded machine must not fail them
    EXPECT_EQ(ev.value(), 5);
    EXPECT_FALSE(ev.timedOut());

    ev.post(3);
    ev.post(7);
    ev.wait();
    EXPECT_EQ(ev.value(), 7);
    start = Clock::now();
    ev.wait();  // 1 s, scaled: ~50 ms
    EXPECT_GE(since(start), milliseconds(40));
    EXPECT_LT(since(start), seconds(5));
    EXPECT_TRUE(ev.timedOut());
    EXPECT_EQ(ev.value(), 0);
}

TEST_F(SyncEventTest, ZeroAndNegativeTimeoutsReturnAtOnce) {
    for (int t : {0, -5}) {
        SyncEvent ev(t);
        const auto start = Clock::now();
        ev.wait();
        EXPECT_LT(since(start), seconds(10));
        EXPECT_TRUE(ev.timedOut());
        EXPECT_EQ(ev.value(), 0);
    }
}

TEST_F(SyncEventTest, UnlimitedWaitBlocksUntilPostAndResetRestoresDefaults) {
    SyncEvent ev(0);
    ev.wait();
    EXPECT_EQ(ev.value(), 0);
    ev.reset();  // time-out -1 again, value 1
    EXPECT_EQ(ev.value(), 1);
    EXPECT_FALSE(ev.timedOut());

    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        ev.wait();
        woke = true;
    });
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_FALSE(woke.load());
    ev.post(42);
    waiter.join();
    EXPECT_EQ(ev.value(), 42);
}

TEST_F(SyncEventTest, HolderOfTheLockMayPostWaiterWakesAfterUnlock) {
    SyncEvent ev(-1);
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        ev.wait();
        woke = true;
    });
    std::this_thread::sleep_for(milliseconds(30));
    ASSERT_TRUE(ev.lock());
    ASSERT_TRUE(ev.lock());  // recursive
    ev.post(9);
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_FALSE(woke.load());
    ev.unlock();
    ev.unlock();
    waiter.join();
    EXPECT_TRUE(woke.load());
    EXPECT_EQ(ev.value(), 9);
}

TEST_F(SyncEventTest, OnePostWakesExactlyOneOfTwoWaiters) {
    SyncEvent ev(-1);
    std::atomic<int> returned{0};
    std::thread a([&] {
        ev.wait();
        ++returned;
    });
    std::thread b([&] {
        ev.wait();
        ++returned;
    });
    std::this_thread::sleep_for(milliseconds(30));
    ev.post(1);
    // One waiter returns, however long the machine takes to run it; a second one would have
    // returned together with it, so a further pause shows it still waiting.
    const auto start = Clock::now();
    while (returned.load() == 0 && since(start) < seconds(20))
        std::this_thread::sleep_for(milliseconds(5));
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(returned.load(), 1);
    ev.post(2);
    a.join();
    b.join();
    EXPECT_EQ(returned.load(), 2);
}

TEST(SyncEventUnscaled, TimedWaitEndsWithinItsWholeSecond) {
    OsUtil::setTimeScaleForTests(1.0);
    // A one-second wait ends at the next whole second of the wall clock; one that ran into the
    // following second would end a second later. Read as whole seconds, a late wake-up of the
    // waiting thread (a loaded machine, a sanitizer) does not count unless it lasts a second.
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    std::this_thread::sleep_for(std::chrono::nanoseconds(1000000000L - now.tv_nsec));
    SyncEvent ev(1);
    timespec begun, ended;
    clock_gettime(CLOCK_REALTIME, &begun);
    if (begun.tv_nsec > 900000000L) GTEST_SKIP() << "the sleep ran to the end of the second";
    ev.wait();
    clock_gettime(CLOCK_REALTIME, &ended);
    EXPECT_EQ(ended.tv_sec, begun.tv_sec + 1);
    EXPECT_TRUE(ev.timedOut());
}

TEST(ExitThread, EndsTheCallingThread) {
    static std::atomic<bool> after{false};
    pthread_t t;
    ASSERT_EQ(pthread_create(
                  &t, nullptr,
                  [](void*) -> void* {
                      exitThread();
                      after = true;
                      return nullptr;
                  },
                  nullptr),
              0);
    void* result = reinterpret_cast<void*>(1);
    pthread_join(t, &result);
    EXPECT_EQ(result, nullptr);
    EXPECT_FALSE(after.load());
}
