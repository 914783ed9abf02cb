// The budget of request bytes in work before their rights: room in turn, waits that end, small
// documents let through, a charge given back once.
#include "agent/core/requestbudget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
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

// Sizes near the top of size_t, and a capacity lowered below what is held, never wrap the sum of
// what is held and asked into room that is not there.
TEST(RequestBudget, NoRoomFromArithmeticThatWraps) {
    constexpr std::size_t kMax = SIZE_MAX;
    struct Case {
        std::size_t capacity, held, asked;
        bool granted;
    } cases[] = {
        {100, 60, kMax, false},     {100, 60, kMax - 30, false}, {100, 60, 40, true},
        {kMax, kMax - 1, 2, false}, {kMax, kMax - 1, 1, true},   {kMax, 1, kMax, false},
        {kMax, 1, kMax - 1, true},
    };
    for (const Case& c : cases) {
        RequestBudget budget(c.capacity, 0);
        RequestCharge held = budget.acquire(c.held, kNoWait);
        ASSERT_TRUE(held);
        RequestCharge asked = budget.acquire(c.asked, kNoWait);
        EXPECT_EQ(static_cast<bool>(asked), c.granted)
            << c.capacity << " held " << c.held << " asked " << c.asked;
        EXPECT_EQ(budget.held(), c.held + (c.granted ? c.asked : 0));
        EXPECT_EQ(budget.waiting(), 0u);
    }
    // Alone, the largest request there is runs, and gives everything back.
    RequestBudget budget(100, 0);
    {
        RequestCharge alone = budget.acquire(kMax, kNoWait);
        ASSERT_TRUE(alone);
        EXPECT_EQ(budget.held(), kMax);
        EXPECT_FALSE(budget.acquire(1, kNoWait));
    }
    EXPECT_EQ(budget.held(), 0u);

    // A capacity lowered below what is held: nobody gets room until enough came back.
    RequestCharge big = budget.acquire(80, kNoWait);
    ASSERT_TRUE(big);
    budget.setCapacity(50);
    EXPECT_FALSE(budget.acquire(1, kNoWait));
    big.release();
    RequestCharge full = budget.acquire(50, kNoWait);
    EXPECT_TRUE(full);
    EXPECT_FALSE(budget.acquire(1, kNoWait));
}

// A request that waits gets its room as soon as a holder gives it back; one whose wait ends
// first gets none, holds nothing and leaves nobody waiting.
TEST(RequestBudget, AWaitEndsInRoomOrInRefusal) {
    RequestBudget budget(100, 0);
    RequestCharge holder = budget.acquire(90, kNoWait);
    ASSERT_TRUE(holder);
    EXPECT_FALSE(budget.acquire(20, milliseconds(30)));
    EXPECT_EQ(budget.held(), 90u);
    EXPECT_EQ(budget.waiting(), 0u);

    std::atomic<bool> granted{false};
    std::thread waiter([&] {
        RequestCharge c = budget.acquire(20, kLongWait);
        granted = static_cast<bool>(c);
    });
    untilWaiting(budget, 1);
    EXPECT_FALSE(granted);
    holder.release();
    waiter.join();
    EXPECT_TRUE(granted);
    EXPECT_EQ(budget.held(), 0u);
}

}  // namespace
