// The daemon after bursts of concurrent requests: the workers started for a burst end once
// idle, and the memory they used goes back close to where it was before the burst.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ktlog.h"
#include "tests/e2e/daemonfixture.h"
#include "tests/support/growth.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// "VmRSS" (KiB) or "Threads" of a process; -1 when unknown.
long statusField(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    const std::string prefix = std::string(field) + ":";
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
    return -1;
}

class WorkerBurstTest : public DaemonTest {
protected:
    // A log of some hundred kilobytes, so each log page costs the worker some memory.
    void fillLog(int entries) {
        smartPtr<ktLog, 0> log = ktLog::Instance();
        for (int i = 0; i < entries; ++i) {
            KTALog::TaskEvent event(i % 2 ? 52 : 30, uString("BURST" + std::to_string(i / 10)),
                                    uString());
            event.userId = uString("burst");
            if (i % 10 == 0) event.data = uString("entry " + std::to_string(i) + " of a burst");
            log->Write(event);
        }
        const std::string dir = root_.under("/var/spool/daltrix/ktagent/log/");
        for (const auto& file : std::filesystem::directory_iterator(dir))
            if (file.path().extension() == ".log")
                std::filesystem::rename(file.path(), dir + "ktagent.log");
    }

    // Requests from `clients` threads released at once, each one log page; the most worker
    // threads seen meanwhile.
    long burst(int clients, std::atomic<int>& failed) {
        std::mutex m;
        std::condition_variable go;
        bool released = false;
        std::atomic<int> done{0};
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c)
            threads.emplace_back([&] {
                {
                    std::unique_lock<std::mutex> lock(m);
                    go.wait(lock, [&] { return released; });
                }
                // A guard, not a bound: 150 pages at once on two loaded cores take minutes.
                const cgifront::Reply r =
                    request(getVars("/ktagent/log", "", kReadOnlyRights), {}, 240000);
                if (r.status() != 200) ++failed;
                ++done;
            });
        {
            std::lock_guard<std::mutex> lock(m);
            released = true;
        }
        go.notify_all();
        long most = 0;
        while (done.load() < clients) {
            most = std::max(most, statusField(pid_, "Threads"));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        for (std::thread& t : threads) t.join();
        return most;
    }
};

TEST_F(WorkerBurstTest, IdleWorkersEndAndMemoryReturnsAfterBursts) {
    fillLog(1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));  // the laid-out files settle
    start();
    // Steady state before the burst: every cache filled, the warm-up's worker gone.
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(request(getVars("/ktagent/log", "", kReadOnlyRights)).status(), 200);
    auto settle = [&](long threads, int seconds) {
        const auto until = Clock::now() + std::chrono::seconds(seconds);
        while (statusField(pid_, "Threads") > threads && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return statusField(pid_, "Threads");
    };
    const long idleThreads = settle(3, 30);
    const long rssBefore = statusField(pid_, "VmRSS");

    constexpr int kClients = 150;
    std::atomic<int> failed{0};
    long most = 0, rssPeak = 0;
    for (int round = 0; round < 3; ++round) {
        most = std::max(most, burst(kClients, failed));
        rssPeak = std::max(rssPeak, statusField(pid_, "VmRSS"));
    }
    EXPECT_EQ(failed.load(), 0);

    // The workers end after their idle time (10 s); then the memory is measured.
    const long threadsAfter = settle(idleThreads, 40);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long rssAfter = statusField(pid_, "VmRSS");
    std::printf(
        "[ figures  ] threads idle %ld, at most %ld in the bursts, %ld after; resident "
        "%ld KiB before, %ld KiB at the peak, %ld KiB after (%+.1f%%)\n",
        idleThreads, most, threadsAfter, rssBefore, rssPeak, rssAfter,
        100.0 * (rssAfter - rssBefore) / rssBefore);
    // The bursts ran side by side, or there was nothing to give back.
    EXPECT_GE(most, idleThreads + 10);
    EXPECT_LE(threadsAfter, idleThreads);
    // A sanitizer's own allocator and shadow memory keep what the daemon gives back.
    if (!testsupport::kSanitized) {
        EXPECT_LE(rssAfter, rssBefore + rssBefore / 4);
    }

    // The daemon serves on as before.
    EXPECT_EQ(request(getVars("/ktagent/log", "", kReadOnlyRights)).status(), 200);
}

}  // namespace
}  // namespace e2e
