#include "foundation/syncevent.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "foundation/clock.h"

namespace {

// Whether a waiter has returned is read from the kernel, never from how long the test waited:
// a thread that sleeps in a futex wait on a word of the event is inside SyncEvent::wait (on its
// condition, or on its lock once woken) and cannot have returned, however slow the machine.
struct FutexSleep {
    bool onEvent = false;
    // The absolute deadline handed to the kernel (the waiter's own timespec); null without one.
    const timespec* deadline = nullptr;
};

// /proc/self/task/TID/syscall holds "NR ARG1 ... ARG6 SP PC" while the thread sleeps in a system
// call, and "running" (or "-1 ...") otherwise.
FutexSleep sleepOf(pid_t tid, const SyncEvent& ev) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long nr = -1;
    std::string word, timeout;
    in >> nr >> word;
    FutexSleep sleep;
    if (!in || nr != SYS_futex) return sleep;
    std::string op, value;
    in >> op >> value >> timeout;
    const std::uintptr_t address = std::stoull(word, nullptr, 16);
    const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(&ev);
    sleep.onEvent = address >= begin && address < begin + sizeof ev;
    if (in && sleep.onEvent)
        sleep.deadline = reinterpret_cast<const timespec*>(std::stoull(timeout, nullptr, 16));
    return sleep;
}

pid_t currentTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// A thread that waits once on the event (which must outlive it) and says when it returned. A
// test that stopped early has it released by posts, so that its failure does not hang.
class Waiter {
public:
    explicit Waiter(SyncEvent& ev)
        : ev_(ev), thread_([this] {
              tid_ = currentTid();
              ev_.wait();
              returned_ = true;
          }) {}
    ~Waiter() {
        if (!thread_.joinable()) return;
        while (!returned_) {
            ev_.post(0);
            std::this_thread::yield();
        }
        thread_.join();
    }
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    // The thread's id once it runs.
    pid_t tid() const {
        while (tid_.load() == 0) std::this_thread::yield();
        return tid_;
    }
    bool returned() const { return returned_; }
    void join() { thread_.join(); }

private:
    SyncEvent& ev_;
    std::atomic<pid_t> tid_{0};
    std::atomic<bool> returned_{false};
    std::thread thread_;
};

// Waits until the waiter sleeps in a futex wait on the event; false when it returned instead.
// The bound only keeps a broken event from hanging the test; it is no measure of anything.
bool sleepsOnEvent(const Waiter& waiter, const SyncEvent& ev, FutexSleep* seen = nullptr) {
    for (int i = 0; i < 60000 && !waiter.returned(); ++i) {
        const FutexSleep sleep = sleepOf(waiter.tid(), ev);
        if (sleep.onEvent) {
            if (seen) *seen = sleep;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// True when the waiter returns without ever sleeping on the event (nobody else holds its lock).
bool returnsWithoutSleeping(const Waiter& waiter, const SyncEvent& ev) {
    for (int i = 0; i < 60000; ++i) {
        if (waiter.returned()) return true;
        if (sleepOf(waiter.tid(), ev).onEvent) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Time-outs run at a twentieth of their written length.
class SyncEventTest : public testing::Test {
protected:
    void SetUp() override { OsUtil::setTimeScaleForTests(0.05); }
    void TearDown() override { OsUtil::setTimeScaleForTests(1.0); }
};

}  // namespace

TEST_F(SyncEventTest, PendingPostIsTakenAtOnceAndLastValueWins) {
    // A second lasts eleven days here, so only a post ends these waits.
    OsUtil::setTimeScaleForTests(1e6);
    SyncEvent ev(1);
    ev.post(5);
    {
        Waiter waiter(ev);
        EXPECT_TRUE(returnsWithoutSleeping(waiter, ev));
    }
    EXPECT_EQ(ev.value(), 5);
    EXPECT_FALSE(ev.timedOut());

    ev.post(3);
    ev.post(7);
    {
        Waiter waiter(ev);
        EXPECT_TRUE(returnsWithoutSleeping(waiter, ev));
    }
    EXPECT_EQ(ev.value(), 7);

    // With nothing posted the wait ends at its time-out (1 s, scaled: 50 ms) with value 0.
    OsUtil::setTimeScaleForTests(0.05);
    ev.wait();
    EXPECT_TRUE(ev.timedOut());
    EXPECT_EQ(ev.value(), 0);
}

TEST_F(SyncEventTest, ZeroAndNegativeTimeoutsReturnAtOnce) {
    // Their deadlines have passed however long a second lasts.
    OsUtil::setTimeScaleForTests(1e6);
    for (int t : {0, -5}) {
        SyncEvent ev(t);
        ev.wait();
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

    Waiter waiter(ev);
    FutexSleep sleep;
    ASSERT_TRUE(sleepsOnEvent(waiter, ev, &sleep));
    EXPECT_EQ(sleep.deadline, nullptr);  // no time-out handed to the kernel
    EXPECT_FALSE(waiter.returned());
    ev.post(42);
    waiter.join();
    EXPECT_TRUE(waiter.returned());
    EXPECT_EQ(ev.value(), 42);
}

TEST_F(SyncEventTest, HolderOfTheLockMayPostWaiterWakesAfterUnlock) {
    SyncEvent ev(-1);
    Waiter waiter(ev);
    ASSERT_TRUE(sleepsOnEvent(waiter, ev));
    ASSERT_TRUE(ev.lock());
    ASSERT_TRUE(ev.lock());  // recursive
    ev.post(9);
    // Woken, the waiter sleeps again on the lock this thread holds, twice and then once.
    EXPECT_TRUE(sleepsOnEvent(waiter, ev));
    EXPECT_FALSE(waiter.returned());
    ev.unlock();
    EXPECT_TRUE(sleepsOnEvent(waiter, ev));
    EXPECT_FALSE(waiter.returned());
    ev.unlock();
    waiter.join();
    EXPECT_TRUE(waiter.returned());
    EXPECT_EQ(ev.value(), 9);
}

TEST_F(SyncEventTest, OnePostWakesExactlyOneOfTwoWaiters) {
    SyncEvent ev(-1);
    Waiter a(ev), b(ev);
    ASSERT_TRUE(sleepsOnEvent(a, ev));
    ASSERT_TRUE(sleepsOnEvent(b, ev));
    ev.post(1);
    while (!a.returned() && !b.returned()) std::this_thread::yield();
    // The other one sleeps on the event again, with nobody holding its lock: still waiting.
    const Waiter& other = a.returned() ? b : a;
    ASSERT_TRUE(sleepsOnEvent(other, ev));
    EXPECT_FALSE(other.returned());
    EXPECT_NE(a.returned(), b.returned());
    ev.post(2);
    a.join();
    b.join();
    EXPECT_TRUE(a.returned() && b.returned());
}

// The deadline a timed wait hands the kernel, read from the sleeping waiter while the test holds
// the event's lock (so the waiter cannot leave wait() meanwhile), beside the realtime clock read
// before the wait began and after it slept.
struct Deadline {
    timespec before, deadline, after;
};

Deadline deadlineOfAWait(SyncEvent& ev, Waiter& waiter, const timespec& before) {
    Deadline d{before, {}, {}};
    FutexSleep sleep;
    EXPECT_TRUE(sleepsOnEvent(waiter, ev, &sleep));
    clock_gettime(CLOCK_REALTIME, &d.after);
    EXPECT_NE(sleep.deadline, nullptr);
    if (sleep.deadline) {
        ev.lock();
        d.deadline = *sleep.deadline;
        ev.unlock();
    }
    return d;
}

std::int64_t nanos(const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

TEST_F(SyncEventTest, ScaledWaitEndsItsScaledTimeOutAfterItBegan) {
    // A day, at half its length: the waiter sleeps long past the test.
    OsUtil::setTimeScaleForTests(0.5);
    const std::int64_t scaled = 43200LL * 1000000000LL;
    SyncEvent ev(86400);
    timespec before;
    clock_gettime(CLOCK_REALTIME, &before);
    Waiter waiter(ev);
    const Deadline d = deadlineOfAWait(ev, waiter, before);
    EXPECT_GE(nanos(d.deadline), nanos(d.before) + scaled);
    EXPECT_LE(nanos(d.deadline), nanos(d.after) + scaled);
    ev.post(4);  // a post ends a timed wait before its time-out
    waiter.join();
    EXPECT_FALSE(ev.timedOut());
    EXPECT_EQ(ev.value(), 4);
}

TEST(SyncEventUnscaled, WaitEndsAtTheWholeSecondOfItsTimeOut) {
    OsUtil::setTimeScaleForTests(1.0);
    // Unscaled, the fraction of the current second is dropped: a wait of a day ends at a whole
    // second, a day after the second in which it began.
    SyncEvent ev(86400);
    timespec before;
    clock_gettime(CLOCK_REALTIME, &before);
    Waiter waiter(ev);
    const Deadline d = deadlineOfAWait(ev, waiter, before);
    EXPECT_EQ(d.deadline.tv_nsec, 0);
    EXPECT_GE(d.deadline.tv_sec, d.before.tv_sec + 86400);
    EXPECT_LE(d.deadline.tv_sec, d.after.tv_sec + 86400);
    ev.post(2);
    waiter.join();
    EXPECT_EQ(ev.value(), 2);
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
