// Shared runs: callers arriving while a run goes on share the next run, never the one that began
// before them, or, joining the current one, the run under way; a lone caller runs by itself; a
// caller leaves at its deadline. Each test runs under a guard: a run or a wake-up that never
// comes fails it instead of hanging it.
#include "agent/inventory/sharedrun.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/hangguard.h"

namespace {

// A computation that blocks until released and answers its own run number.
class GatedRuns {
public:
    int compute() {
        std::unique_lock<std::mutex> lock(mutex_);
        const int number = ++begun_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_ >= number; });
        if (number == throwAt_) throw std::runtime_error("run failed");
        return number;
    }
    void release(int upTo) {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = upTo;
        changed_.notify_all();
    }
    bool waitBegun(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return begun_ >= count; });
    }
    int begun() {
        std::lock_guard<std::mutex> lock(mutex_);
        return begun_;
    }
    int throwAt_ = 0;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int begun_ = 0;
    int released_ = 0;
};

constexpr int kLate = -1;

// A deadline no test reaches.
std::chrono::steady_clock::time_point never() {
    return std::chrono::steady_clock::now() + std::chrono::hours(1);
}

using Runs = SharedRun<int>;

bool waitFor(const Runs& runs, int waiting) {
    for (int i = 0; i < 6000 && runs.waiting() < waiting; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return runs.waiting() >= waiting;
}

TEST(SharedRun, CallersDuringARunShareTheNextOne) {
    testsupport::endsWithin([] {
        Runs runs;
        GatedRuns gate;
        auto compute = [&gate] { return gate.compute(); };
        int first = 0;
        std::thread lead([&] { first = runs.run(compute, never(), kLate); });
        ASSERT_TRUE(gate.waitBegun(1));

        constexpr int kCallers = 5;
        std::vector<int> results(kCallers, 0);
        std::vector<std::uint64_t> seenAtArrival(kCallers, 0);
        std::vector<std::thread> late;
        for (int i = 0; i < kCallers; ++i) {
            late.emplace_back([&, i] {
                seenAtArrival[i] = runs.started();
                results[i] = runs.run(compute, never(), kLate);
            });
        }
        ASSERT_TRUE(waitFor(runs, kCallers));
        gate.release(1);
        ASSERT_TRUE(gate.waitBegun(2));
        gate.release(2);
        lead.join();
        for (std::thread& t : late) t.join();

        EXPECT_EQ(first, 1);
        EXPECT_EQ(gate.begun(), 2) << "one run for all who came during the first";
        for (int i = 0; i < kCallers; ++i) {
            EXPECT_EQ(results[i], 2) << i;
            EXPECT_GT(static_cast<std::uint64_t>(results[i]), seenAtArrival[i]) << i;
        }

        // Alone again: a run of its own, as before.
        gate.release(3);
        EXPECT_EQ(runs.run(compute, never(), kLate), 3);
    });
}

TEST(SharedRun, AFailedRunFailsEveryoneWhoSharedIt) {
    testsupport::endsWithin([] {
        Runs runs;
        GatedRuns gate;
        gate.throwAt_ = 2;
        auto compute = [&gate] { return gate.compute(); };
        std::thread lead([&] { EXPECT_EQ(runs.run(compute, never(), kLate), 1); });
        ASSERT_TRUE(gate.waitBegun(1));
        int failures = 0;
        std::mutex counted;
        std::vector<std::thread> late;
        for (int i = 0; i < 3; ++i) {
            late.emplace_back([&] {
                try {
                    runs.run(compute, never(), kLate);
                } catch (const std::runtime_error&) {
                    std::lock_guard<std::mutex> lock(counted);
                    ++failures;
                }
            });
        }
        ASSERT_TRUE(waitFor(runs, 3));
        gate.release(2);
        lead.join();
        for (std::thread& t : late) t.join();
        EXPECT_EQ(failures, 3);
        // The failure is not kept: the next caller runs again.
        gate.release(3);
        EXPECT_EQ(runs.run(compute, never(), kLate), 3);
    });
}

// Callers that join the current run share the one under way, however late they come to it; one
// that comes when none runs runs its own.
TEST(SharedRun, CallersJoiningTheCurrentRunShareTheOneUnderWay) {
    testsupport::endsWithin([] {
        Runs runs;
        GatedRuns gate;
        auto compute = [&gate] { return gate.compute(); };
        constexpr auto kCurrent = Runs::Join::kCurrent;
        int first = 0;
        std::thread lead([&] { first = runs.run(compute, never(), kLate, kCurrent); });
        ASSERT_TRUE(gate.waitBegun(1));
        constexpr int kCallers = 4;
        std::vector<int> results(kCallers, 0);
        std::vector<std::thread> joining;
        for (int i = 0; i < kCallers; ++i)
            joining.emplace_back(
                [&, i] { results[i] = runs.run(compute, never(), kLate, kCurrent); });
        // One asking for a fresh run meanwhile waits for the next.
        int fresh = 0;
        std::thread next([&] { fresh = runs.run(compute, never(), kLate); });
        ASSERT_TRUE(waitFor(runs, kCallers + 1));
        gate.release(1);
        lead.join();
        // The joining callers are answered while the next run is still held.
        for (std::thread& t : joining) t.join();
        EXPECT_TRUE(gate.waitBegun(2));
        gate.release(2);
        next.join();

        EXPECT_EQ(first, 1);
        for (int i = 0; i < kCallers; ++i) EXPECT_EQ(results[i], 1) << i;
        EXPECT_EQ(fresh, 2);
        EXPECT_EQ(gate.begun(), 2);
        // None under way: a run of its own.
        gate.release(3);
        EXPECT_EQ(runs.run(compute, never(), kLate, kCurrent), 3);
    });
}

// A caller whose deadline passes while another's run goes on answers late at once; the run
// ends for its own caller, and the next caller runs anew.
TEST(SharedRun, ACallerLeavesAtItsDeadline) {
    testsupport::endsWithin([] {
        Runs runs;
        GatedRuns gate;
        auto compute = [&gate] { return gate.compute(); };
        int first = 0;
        std::thread lead([&] { first = runs.run(compute, never(), kLate); });
        ASSERT_TRUE(gate.waitBegun(1));
        EXPECT_EQ(runs.run(compute, std::chrono::steady_clock::now(), kLate), kLate);
        EXPECT_EQ(gate.begun(), 1);
        gate.release(1);
        lead.join();
        EXPECT_EQ(first, 1);
        gate.release(2);
        EXPECT_EQ(runs.run(compute, never(), kLate), 2);
    });
}

}  // namespace
