// The budget of request bytes in work before their rights: room in turn, waits that end, small
// documents let through, a charge given back once, and the share of requests that showed no
// rights.
#include "agent/core/requestbudget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <thread>
#include <vector>

namespace {

using std::chrono::milliseconds;
constexpr milliseconds kNoWait{0};
constexpr milliseconds kLongWait{60000};
// Longer than any test may run: a request that waits this long was never woken.
constexpr milliseconds kEndlessWait{24 * 3600 * 1000};
// Far longer than any wake-up takes: what has not come by then never will.
constexpr milliseconds kGuard{120000};
constexpr Rights kShown = Rights::kShown;
constexpr Rights kNotShown = Rights::kNotShown;

// An acquire run on a thread of its own, that a wait of its own may not end (kEndlessWait): its
// answer is taken within the guard, or the test fails and the acquire is woken with all the room
// there is, so that the test ends instead of hanging.
class Asking {
public:
    Asking(RequestBudget& budget, std::function<RequestCharge()> acquire) : budget_(budget) {
        std::packaged_task<RequestCharge()> task(std::move(acquire));
        answer_ = task.get_future();
        thread_ = std::thread(std::move(task));
    }
    ~Asking() {
        if (thread_.joinable()) answer("the test ended before the answer");
    }
    Asking(const Asking&) = delete;
    Asking& operator=(const Asking&) = delete;

    // The charge answered; `missing` says what the test expected when none came in time.
    RequestCharge answer(const char* missing) {
        if (answer_.wait_for(kGuard) != std::future_status::ready) {
            ADD_FAILURE() << "no answer within " << kGuard.count() / 1000 << " s: " << missing;
            budget_.setCapacity(SIZE_MAX, SIZE_MAX);
        }
        thread_.join();
        return answer_.get();
    }

private:
    RequestBudget& budget_;
    std::future<RequestCharge> answer_;
    std::thread thread_;
};

// Waits until `count` requests in other threads wait for room.
void untilWaiting(RequestBudget& budget, std::size_t count) {
    for (int i = 0; i < 6000 && budget.waiting() != count; ++i)
        std::this_thread::sleep_for(milliseconds(5));
    ASSERT_EQ(budget.waiting(), count);
}

TEST(RequestBudget, RoomUpToTheCapacitySmallDocumentsAlwaysAndALargeOneAlone) {
    RequestBudget budget(100, 10, 0, 0);
    RequestCharge small = budget.acquire(10, kShown, kNoWait);
    EXPECT_TRUE(small);
    EXPECT_EQ(budget.held(), 0u);
    RequestCharge a = budget.acquire(60, kShown, kNoWait);
    ASSERT_TRUE(a);
    EXPECT_FALSE(budget.acquire(41, kShown, kNoWait));
    RequestCharge b = budget.acquire(40, kShown, kNoWait);
    ASSERT_TRUE(b);
    EXPECT_EQ(budget.held(), 100u);
    EXPECT_TRUE(budget.acquire(10, kShown, kNoWait));  // small: no room needed
    RequestCharge moved = std::move(a);
    moved.release();
    moved.release();
    a.release();
    EXPECT_EQ(budget.held(), 40u);
    b = RequestCharge();
    EXPECT_EQ(budget.held(), 0u);
    {
        RequestCharge alone = budget.acquire(250, kShown, kNoWait);
        ASSERT_TRUE(alone);
        EXPECT_FALSE(budget.acquire(11, kShown, kNoWait));
    }
    EXPECT_EQ(budget.held(), 0u);
}

// A request waits its turn: a later one that would fit does not pass one waiting for more room,
// and one that stops waiting gives up its turn.
TEST(RequestBudget, RoomComesInTurn) {
    RequestBudget budget(100, 0, 0, 0);
    RequestCharge holder = budget.acquire(70, kShown, kNoWait);
    ASSERT_TRUE(holder);
    std::atomic<bool> firstGranted{false}, lastGranted{false};
    std::thread first([&] {
        RequestCharge c = budget.acquire(50, kShown, kLongWait);
        firstGranted = static_cast<bool>(c);
        untilWaiting(budget, 0);  // held until the last one asked
        std::this_thread::sleep_for(milliseconds(50));
    });
    untilWaiting(budget, 1);
    // Fits beside the holder, but comes after the one waiting.
    EXPECT_FALSE(budget.acquire(20, kShown, milliseconds(50)));
    std::thread gaveUp([&] { EXPECT_FALSE(budget.acquire(10, kShown, milliseconds(100))); });
    untilWaiting(budget, 2);
    std::thread last(
        [&] { lastGranted = static_cast<bool>(budget.acquire(30, kShown, kLongWait)); });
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
        RequestBudget budget(c.capacity, 0, 0, 0);
        RequestCharge held = budget.acquire(c.held, kShown, kNoWait);
        ASSERT_TRUE(held);
        RequestCharge asked = budget.acquire(c.asked, kShown, kNoWait);
        EXPECT_EQ(static_cast<bool>(asked), c.granted)
            << c.capacity << " held " << c.held << " asked " << c.asked;
        EXPECT_EQ(budget.held(), c.held + (c.granted ? c.asked : 0));
        EXPECT_EQ(budget.waiting(), 0u);
    }
    // Alone, the largest request there is runs, and gives everything back.
    RequestBudget budget(100, 0, 0, 0);
    {
        RequestCharge alone = budget.acquire(kMax, kShown, kNoWait);
        ASSERT_TRUE(alone);
        EXPECT_EQ(budget.held(), kMax);
        EXPECT_FALSE(budget.acquire(1, kShown, kNoWait));
    }
    EXPECT_EQ(budget.held(), 0u);

    // A capacity lowered below what is held: nobody gets room until enough came back.
    RequestCharge big = budget.acquire(80, kShown, kNoWait);
    ASSERT_TRUE(big);
    budget.setCapacity(50, 0);
    EXPECT_FALSE(budget.acquire(1, kShown, kNoWait));
    big.release();
    RequestCharge full = budget.acquire(50, kShown, kNoWait);
    EXPECT_TRUE(full);
    EXPECT_FALSE(budget.acquire(1, kShown, kNoWait));
}

// A request that waits gets its room as soon as a holder gives it back, however long it was
// ready to wait; one whose wait ends first gets none, holds nothing and leaves nobody waiting.
TEST(RequestBudget, AWaitEndsInRoomAsSoonAsItComesBackOrInRefusal) {
    for (const Rights rights : {kShown, kNotShown}) {
        SCOPED_TRACE(rights == kShown ? "rights shown" : "no rights shown");
        RequestBudget budget(100, 0, 100, 4);
        RequestCharge holder = budget.acquire(90, rights, kNoWait);
        ASSERT_TRUE(holder);
        EXPECT_FALSE(budget.acquire(20, rights, milliseconds(30)));
        EXPECT_EQ(budget.held(), 90u);
        EXPECT_EQ(budget.waiting(), 0u);

        Asking waiter(budget, [&] { return budget.acquire(20, rights, kEndlessWait); });
        untilWaiting(budget, 1);
        holder.release();
        // Woken by the room given back, not by the end of its wait.
        RequestCharge granted = waiter.answer("the waiter was not woken when room came back");
        EXPECT_TRUE(granted);
        granted.release();
        EXPECT_EQ(budget.held(), 0u);
        EXPECT_EQ(budget.heldWithoutRights(), 0u);
        if (HasFailure()) break;  // one guard's wait is enough to tell
    }
}

// Requests that showed no rights keep to their share: a document larger than it is refused at
// once, one that does not fit beside the others waits, and a request that showed rights finds the
// rest of the budget.
TEST(RequestBudget, RequestsWithoutRightsKeepToTheirShare) {
    RequestBudget budget(100, 5, 40, 4);
    // Never fits: refused at once.
    EXPECT_FALSE(Asking(budget, [&] {
                     return budget.acquire(41, kNotShown, kEndlessWait);
                 }).answer("refused at once"));
    EXPECT_TRUE(budget.acquire(5, kNotShown, kNoWait));  // small: no room needed
    RequestCharge a = budget.acquire(30, kNotShown, kNoWait);
    ASSERT_TRUE(a);
    EXPECT_FALSE(budget.acquire(11, kNotShown, milliseconds(30)));
    RequestCharge b = budget.acquire(10, kNotShown, kNoWait);
    ASSERT_TRUE(b);
    EXPECT_EQ(budget.heldWithoutRights(), 40u);
    // With rights, the rest of the budget.
    RequestCharge shown = budget.acquire(60, kShown, kNoWait);
    ASSERT_TRUE(shown);
    EXPECT_EQ(budget.held(), 100u);
    shown.release();
    b.release();
    RequestCharge more = budget.acquire(70, kShown, kNoWait);
    ASSERT_TRUE(more);
    a.release();
    // Room within the share, but not within the budget.
    EXPECT_FALSE(budget.acquire(31, kNotShown, milliseconds(30)));
    EXPECT_TRUE(budget.acquire(30, kNotShown, kNoWait));
    EXPECT_EQ(budget.held(), 70u);
    EXPECT_EQ(budget.heldWithoutRights(), 0u);
}

// At most so many requests without rights wait for room; the next is refused at once. A request
// that showed rights and waits for room goes before them: none of them takes room meanwhile.
TEST(RequestBudget, FewWaitWithoutRightsAndNoneBeforeOneWithRights) {
    RequestBudget budget(100, 0, 50, 2);
    RequestCharge holder = budget.acquire(50, kNotShown, kNoWait);
    ASSERT_TRUE(holder);
    RequestCharge waited[2];
    std::vector<std::thread> waiters;
    for (RequestCharge& charge : waited)
        waiters.emplace_back([&] { charge = budget.acquire(20, kNotShown, kLongWait); });
    untilWaiting(budget, 2);
    EXPECT_FALSE(Asking(budget, [&] {
                     return budget.acquire(20, kNotShown, kEndlessWait);
                 }).answer("refused at once"));
    EXPECT_EQ(budget.waiting(), 2u);

    RequestCharge big = budget.acquire(50, kShown, kNoWait);
    ASSERT_TRUE(big);
    Asking shown(budget, [&] { return budget.acquire(30, kShown, kEndlessWait); });
    untilWaiting(budget, 3);
    // The share has room again; the one with rights, waiting, comes first.
    holder.release();
    RequestCharge shownCharge =
        shown.answer("those without rights took the room a request with rights waited for");
    EXPECT_TRUE(shownCharge);
    // Then those without rights: one fits beside it, the other once it is given back.
    shownCharge.release();
    for (std::thread& w : waiters) w.join();
    EXPECT_TRUE(waited[0]);
    EXPECT_TRUE(waited[1]);
    EXPECT_EQ(budget.heldWithoutRights(), 40u);
    EXPECT_EQ(budget.held(), 90u);
}

}  // namespace
