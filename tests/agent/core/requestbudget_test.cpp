// The budget of request bytes in work before their rights: room in turn, waits that end, small
// documents let through, a charge given back once.
#include "agent/core/requestbudget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using std::chrono::milliseconds;
constexpr milliseconds kNoWait{0};
constexpr milliseconds kLongWait{60000};

// Waits until `count` requests in other threads wait for room.
void untilWaiting(RequestBudget& budget, std::size_t count) {
    for (int i = 0; i < 6000 && budget.waiting() != count; ++i)
        std::this_thread::sleep_for(milliseconds(5));
    ASSERT_EQ(budget.waiting(), count);
}

TEST(RequestBudget, RoomUpToTheCapacitySmallDocumentsAlwaysAndALargeOneAlone) {
    RequestBudget budget(100, 10);
    RequestCharge small = budget.acquire(10, kNoWait);
    EXPECT_TRUE(small);
    EXPECT_EQ(budget.held(), 0u);
    RequestCharge a = budget.acquire(60, kNoWait);
    ASSERT_TRUE(a);
    EXPECT_FALSE(budget.acquire(41, kNoWait));
    RequestCharge b = budget.acquire(40, kNoWait);
    ASSERT_TRUE(b);
    EXPECT_EQ(budget.held(), 100u);
    EXPECT_TRUE(budget.acquire(10, kNoWait));  // small: no room needed
    RequestCharge moved = std::move(a);
    moved.release();
    moved.release();
    a.release();
    EXPECT_EQ(budget.held(), 40u);
    b = RequestCharge();
    EXPECT_EQ(budget.held(), 0u);
    {
        RequestCharge alone = budget.acquire(250, kNoWait);
        ASSERT_TRUE(alone);
        EXPECT_FALSE(budget.acquire(11, kNoWait));
    }
    EXPECT_EQ(budget.held(), 0u);
}

// A request waits its turn: a later one that would fit does not pass one waiting for more room,
// and one that stops waiting gives up its turn.
TEST(RequestBudget, RoomComesInTurn) {
    RequestBudget budget(100, 0);
    RequestCharge holder = budget.acquire(70, kNoWait);
    ASSERT_TRUE(holder);
    std::atomic<bool> firstGranted{false}, lastGranted{false};
    std::thread first([&] {
        RequestCharge c = budget.acquire(50, kLongWait);
        firstGranted = static_cast<bool>(c);
        untilWaiting(budget, 0);  // held until the last one asked
        std::this_thread::sleep_for(milliseconds(50));
    });
    untilWaiting(budget, 1);
    // Fits beside the holder, but comes after the one waiting.
    EXPECT_FALSE(budget.acquire(20, milliseconds(50)));
    std::thread gaveUp([&] { EXPECT_FALSE(budget.acquire(10, milliseconds(100))); });
    untilWaiting(budget, 2);
    std::thread last([&] { lastGranted = static_cast<bool>(budget.acquire(30, kLongWait)); });
    gaveUp.join();
    untilWaiting(budget, 2);
    holder.release();
    first.join();
    last.join();
    EXPECT_TRUE(firstGranted);
    EXPECT_TRUE(lastGranted);
    EXPECT_EQ(budget.held(), 0u);
}

}  // namespace
