// Shared catalog exchanges with a stand-in runner that blocks until released: callers of the same
// call share the exchange begun after they arrived, a caller leaves at its deadline while the
// exchange goes on, an exchange nobody takes reports itself, and different calls are bounded
// while their slots are freed as their outcomes are taken. Each test that waits runs under a
// guard: an exchange or a wake-up that never comes fails it instead of hanging it.
#include "agent/inventory/catalogexchange.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/inventory/invconst.h"
#include "tests/support/hangguard.h"
#include "tests/support/tempdir.h"

namespace {

using inv_handler::CatalogCall;
using inv_handler::CatalogExchanges;
using inv_handler::CatalogOutcome;
using inv_handler::CatalogOutcomePtr;

// Exchanges that block until released; each answers its own number as its status.
class GatedRunner {
public:
    std::shared_ptr<CatalogOutcome> run(const CatalogCall&) {
        std::unique_lock<std::mutex> lock(mutex_);
        const int number = ++begun_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_ >= number; });
        auto outcome = std::make_shared<CatalogOutcome>();
        outcome->versionKnown = true;
        outcome->status = number;
        return outcome;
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

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int begun_ = 0;
    int released_ = 0;
};

// Outcomes reported because nobody took them, by status.
class Reports {
public:
    void add(const CatalogCall& call, const CatalogOutcome& outcome) {
        std::lock_guard<std::mutex> lock(mutex_);
        statuses_.push_back(outcome.status);
        tasks_.push_back(call.taskId.str());
    }
    std::vector<int> statuses() {
        std::lock_guard<std::mutex> lock(mutex_);
        return statuses_;
    }
    std::vector<std::string> tasks() {
        std::lock_guard<std::mutex> lock(mutex_);
        return tasks_;
    }

private:
    std::mutex mutex_;
    std::vector<int> statuses_;
    std::vector<std::string> tasks_;
};

struct Fixture {
    explicit Fixture(std::size_t maxCalls = 2) : maxCalls(maxCalls) {}
    std::size_t maxCalls;
    GatedRunner gate;
    Reports reports;
    CatalogExchanges exchanges{
        [this](const CatalogCall& c) { return gate.run(c); },
        [this](const CatalogCall& c, const CatalogOutcome& o) { reports.add(c, o); }, maxCalls};

    // A caller arriving now.
    CatalogOutcomePtr await(const CatalogCall& c, inv_handler::Deadline deadline,
                            bool* refused = nullptr) {
        return exchanges.await(c, std::chrono::steady_clock::now(), deadline, refused);
    }
};

inv_handler::Deadline never() { return std::chrono::steady_clock::now() + std::chrono::hours(1); }

CatalogCall call(const std::string& body, const std::string& task = "T1") {
    CatalogCall c;
    c.url = "https://repo:7443/ktrepository/catalog";
    c.body = body;
    c.taskId = uString(task);
    return c;
}

// A guard, not a bound: the callers' threads reach their wait at once.
bool waitForWaiting(const CatalogExchanges& exchanges, int callers) {
    for (int i = 0; i < 6000 && exchanges.waiting() < callers; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return exchanges.waiting() >= callers;
}

int statusOf(const CatalogOutcomePtr& outcome) { return outcome ? outcome->status : -1; }

TEST(CatalogExchanges, CallersDuringAnExchangeShareTheNextAndLeaveAtTheirDeadline) {
    testsupport::endsWithin([] {
        Fixture f;
        int first = 0;
        std::thread lead([&] { first = statusOf(f.await(call("a"), never())); });
        ASSERT_TRUE(f.gate.waitBegun(1));

        // A caller whose deadline has come leaves at once and starts nothing.
        EXPECT_EQ(f.await(call("a"), std::chrono::steady_clock::now()), nullptr);
        EXPECT_EQ(f.exchanges.started(), 1u);

        constexpr int kCallers = 5;
        std::vector<int> results(kCallers, 0);
        std::vector<std::thread> late;
        for (int i = 0; i < kCallers; ++i)
            late.emplace_back([&, i] { results[i] = statusOf(f.await(call("a"), never())); });
        // Another call runs beside it, not behind it.
        int other = 0;
        std::thread beside([&] { other = statusOf(f.await(call("b"), never())); });
        ASSERT_TRUE(f.gate.waitBegun(2));
        ASSERT_TRUE(waitForWaiting(f.exchanges, kCallers + 2));
        f.gate.release(2);  // the first exchange and the other call's
        beside.join();
        lead.join();
        ASSERT_TRUE(f.gate.waitBegun(3));
        f.gate.release(3);
        for (std::thread& t : late) t.join();

        EXPECT_EQ(first + other, 3);  // numbers 1 and 2, in either order
        for (int i = 0; i < kCallers; ++i) EXPECT_EQ(results[i], 3) << i;
        EXPECT_EQ(f.gate.begun(), 3) << "one exchange for all who came during the first";
        EXPECT_TRUE(f.reports.statuses().empty()) << "every outcome was taken";
        f.exchanges.drain();
        EXPECT_EQ(f.exchanges.running(), 0);
    });
}

TEST(CatalogExchanges, AnExchangeNobodyWaitsForAnyMoreReportsItself) {
    testsupport::endsWithin([] {
        Fixture f;
        EXPECT_EQ(f.await(call("a", "STARTER"),
                          std::chrono::steady_clock::now() + std::chrono::milliseconds(50)),
                  nullptr);
        ASSERT_TRUE(f.gate.waitBegun(1));
        // A third call is refused while two others are under way.
        std::thread second([&] { f.await(call("b"), std::chrono::steady_clock::now()); });
        ASSERT_TRUE(f.gate.waitBegun(2));
        second.join();
        bool refused = false;
        EXPECT_EQ(f.await(call("c"), never(), &refused), nullptr);
        EXPECT_TRUE(refused);
        EXPECT_EQ(f.gate.begun(), 2);

        f.gate.release(2);
        f.exchanges.drain();
        std::vector<int> reported = f.reports.statuses();
        std::sort(reported.begin(), reported.end());
        EXPECT_EQ(reported, (std::vector<int>{1, 2}));
        const std::vector<std::string> tasks = f.reports.tasks();
        EXPECT_NE(std::find(tasks.begin(), tasks.end(), "STARTER"), tasks.end());
        // The calls are done with: a new one runs anew.
        std::thread again([&] { EXPECT_EQ(statusOf(f.await(call("c"), never())), 3); });
        ASSERT_TRUE(f.gate.waitBegun(3));
        f.gate.release(3);
        again.join();
    });
}

// Callers that arrived before an exchange began share it, wherever they were meanwhile (a
// request's own build, say); one that arrived after it began waits for the next.
TEST(CatalogExchanges, CallersShareAnExchangeThatBeganAfterTheyArrived) {
    testsupport::endsWithin([] {
        Fixture f;
        const auto arrived = std::chrono::steady_clock::now();
        int first = 0;
        std::thread lead([&] { first = statusOf(f.exchanges.await(call("a"), arrived, never())); });
        ASSERT_TRUE(f.gate.waitBegun(1));
        int early = 0;
        std::thread sharing(
            [&] { early = statusOf(f.exchanges.await(call("a"), arrived, never())); });
        int late = 0;
        std::thread waiting([&] { late = statusOf(f.await(call("a"), never())); });
        ASSERT_TRUE(waitForWaiting(f.exchanges, 3));
        f.gate.release(1);
        lead.join();
        EXPECT_TRUE(f.gate.waitBegun(2));
        f.gate.release(2);
        sharing.join();
        waiting.join();
        EXPECT_EQ(first, 1);
        EXPECT_EQ(early, 1) << "the caller that arrived before the exchange began shares it";
        EXPECT_EQ(late, 2);
        EXPECT_EQ(f.gate.begun(), 2);
        EXPECT_TRUE(f.reports.statuses().empty());
    });
}

// A caller that arrives after an exchange began never takes that exchange's outcome, also in
// the moment after it ended while the callers it served are still leaving: it waits for the next
// one. Each round ends an exchange shared by many callers and asks at once after the first of
// them left.
TEST(CatalogExchanges, AnExchangeBegunBeforeACallerArrivedIsNeverHandedToIt) {
    Fixture f;
    constexpr int kRounds = 40;
    constexpr int kSharing = 16;
    int begun = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const auto arrived = std::chrono::steady_clock::now();
        std::vector<std::thread> sharing;
        for (int i = 0; i < kSharing; ++i)
            sharing.emplace_back([&] { f.exchanges.await(call("a"), arrived, never()); });
        ASSERT_TRUE(f.gate.waitBegun(++begun));
        ASSERT_TRUE(waitForWaiting(f.exchanges, kSharing));
        f.gate.release(begun);
        while (f.exchanges.waiting() == kSharing) std::this_thread::yield();
        // Arrives after the exchange began: its outcome is not this caller's, however soon.
        const CatalogOutcomePtr taken = f.exchanges.await(
            call("a"), std::chrono::steady_clock::now(), std::chrono::steady_clock::now());
        EXPECT_EQ(statusOf(taken), -1) << "handed the exchange that began before it arrived";
        for (std::thread& t : sharing) t.join();
        // The exchange it began, if any, ends unwatched.
        if (f.exchanges.started() > static_cast<std::uint64_t>(begun)) {
            ++begun;
            f.gate.release(begun);
        }
        f.exchanges.drain();
    }
}

// An exchange that ends while the only caller left waits for a later one (it arrived after the
// exchange began) is taken by nobody: it reports itself, and the later one serves the caller.
TEST(CatalogExchanges, AnExchangeEndingWhileOnlyALaterOneIsAwaitedReportsItself) {
    testsupport::endsWithin([] {
        Fixture f;
        EXPECT_EQ(f.await(call("a", "STARTER"),
                          std::chrono::steady_clock::now() + std::chrono::milliseconds(50)),
                  nullptr);
        ASSERT_TRUE(f.gate.waitBegun(1));
        int later = 0;
        std::thread waiting([&] { later = statusOf(f.await(call("a", "LATER"), never())); });
        ASSERT_TRUE(waitForWaiting(f.exchanges, 1));
        f.gate.release(1);
        ASSERT_TRUE(f.gate.waitBegun(2));
        f.gate.release(2);
        waiting.join();
        f.exchanges.drain();
        EXPECT_EQ(later, 2);
        EXPECT_EQ(f.reports.statuses(), std::vector<int>{1});
        EXPECT_EQ(f.reports.tasks(), std::vector<std::string>{"STARTER"});
    });
}

// Each call's slot is freed once its outcome is taken: more different calls than the bound,
// one after another, all run.
TEST(CatalogExchanges, SlotsAreFreedAsOutcomesAreTaken) {
    testsupport::endsWithin([] {
        Fixture f(InvConst::kMaxCatalogCalls);
        f.gate.release(1000);
        const int calls = static_cast<int>(InvConst::kMaxCatalogCalls) + 3;
        for (int i = 0; i < calls; ++i) {
            SCOPED_TRACE(i);
            bool refused = true;
            EXPECT_EQ(statusOf(f.await(call("call " + std::to_string(i)), never(), &refused)),
                      i + 1);
            EXPECT_FALSE(refused);
        }
        EXPECT_EQ(f.exchanges.started(), static_cast<std::uint64_t>(calls));
        f.exchanges.drain();
        EXPECT_TRUE(f.reports.statuses().empty());
    });
}

// Calls that differ in anything sent never share; the outcome's body file goes with it.
TEST(CatalogExchanges, KeysAndTheBodyFile) {
    CatalogCall a = call("x");
    CatalogCall b = a;
    EXPECT_EQ(a.key(), b.key());
    b.taskId = uString("another request");
    EXPECT_EQ(a.key(), b.key());
    for (auto change : std::vector<std::function<void(CatalogCall&)>>{
             [](CatalogCall& c) { c.body += "y"; }, [](CatalogCall& c) { c.url += "?stamp=1"; },
             [](CatalogCall& c) { c.account = "admin"; }, [](CatalogCall& c) { c.password = "p"; },
             [](CatalogCall& c) { c.loginMode = "yes"; },
             [](CatalogCall& c) { c.settings.set(uString("softwareRepository"), uString("r")); },
             [](CatalogCall& c) { c.cache = true; }, [](CatalogCall& c) { c.remember = true; },
             // Parts that run together differently.
             [](CatalogCall& c) {
                 c.url.pop_back();
                 c.account = "g";
             }}) {
        CatalogCall c = a;
        change(c);
        EXPECT_NE(c.key(), a.key());
    }

    testsupport::TempDir dir("catalog-outcome");
    const std::string file = dir.sub("answer");
    testsupport::writeFile(file, "<method/>");
    {
        CatalogOutcome outcome;
        outcome.bodyFile = file;
    }
    EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
