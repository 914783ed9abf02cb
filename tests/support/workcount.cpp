/*
 * WorkMeter picks one road when it is made and keeps it. Where perf counters open, the meter holds
 * one user-space counter for the calling thread, or one inherited counter per thread of the target
 * process, and a reading sums them. Otherwise it reads a CPU clock and subtracts the value taken
 * at creation. of() takes a reading before and after a call, and for a process settle() keeps
 * polling until the count stops growing.
 */
#include "tests/support/workcount.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "tools/benchsupport/procfigures.h"

namespace testsupport {

namespace {

// Idle: the count grows less than this over kIdlePolls polls of 100 ms. A tick and a half of
// CPU time, as the process clock counts in ticks; about a millisecond's worth of instructions.
constexpr int kIdlePolls = 5;
constexpr double kIdleInstructions = 2e6;
constexpr double kIdleCountedSeconds = 0.015;
// settle divides this by the clock tick rate: at 100 ticks a second it gives 0.015 s, the same as
// kIdleCountedSeconds.
constexpr double kIdleTicks = 1.5;
// A process never idle is given up on after this many polls.
constexpr int kMostPolls = 600;
// Listings of a process's threads until one is the same before and after its counters opened.
constexpr int kMostListings = 50;

// Only "cpu" and "task-clock" are recognised; an unset variable or any other value means
// instructions.
const char kMeasureEnvVar[] = "KTA_WORK_MEASURE";

enum class Wanted { Instructions, TaskClock, Clock };

Wanted wanted() {
    const char* text = std::getenv(kMeasureEnvVar);
    if (!text) return Wanted::Instructions;
    const std::string value = text;
    if (value == "cpu") return Wanted::Clock;
    if (value == "task-clock") return Wanted::TaskClock;
    return Wanted::Instructions;
}

// With cpu -1, the counter follows thread tid on every CPU, and tid 0 means the calling thread.
// With inherit set, threads and processes started later add into this counter. The read format
// adds the enabled and running times that readCounter needs. Returns -1 when the kernel refuses.
int openCounter(pid_t tid, std::uint32_t type, std::uint64_t config, bool inherit) {
    perf_event_attr attr;
    std::memset(&attr, 0, sizeof attr);
    attr.size = sizeof attr;
    attr.type = type;
    attr.config = config;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    attr.inherit = inherit ? 1 : 0;
    attr.read_format = PERF_FORMAT_TOTAL_TIME_ENABLED | PERF_FORMAT_TOTAL_TIME_RUNNING;
    return static_cast<int>(
        ::syscall(SYS_perf_event_open, &attr, tid, -1, -1, PERF_FLAG_FD_CLOEXEC));
}

// A counter's value, scaled up when the kernel let it run for part of the time only; -1 when
// it cannot be read.
double readCounter(int fd, bool& scaled) {
    // The three words come in this order because of the read_format chosen in openCounter.
    std::uint64_t v[3] = {0, 0, 0};  // value, time enabled, time running
    if (::read(fd, v, sizeof v) != static_cast<ssize_t>(sizeof v)) return -1;
    // Running less than enabled means the kernel shared the counter with others. The value is
    // extrapolated, so 1000 events in 5 ms running out of 10 ms enabled give 2000, and a counter
    // that never ran reads 0. scaled is only ever set here, never cleared.
    if (v[2] < v[1]) {
        scaled = true;
        if (v[2] == 0) return 0;
        return static_cast<double>(v[0]) * static_cast<double>(v[1]) / static_cast<double>(v[2]);
    }
    return static_cast<double>(v[0]);
}

// Each entry of /proc/PID/task other than the dot entries is a thread id. Sorting makes two
// listings comparable with ==, and a vanished process gives an empty list.
std::vector<pid_t> threadsOf(pid_t pid) {
    std::vector<pid_t> tids;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') tids.push_back(static_cast<pid_t>(std::atol(e->d_name)));
        ::closedir(d);
    }
    std::sort(tids.begin(), tids.end());
    return tids;
}

// CPU time of the calling thread only; -1 when the clock cannot be read.
double threadCpuSeconds() {
    timespec t{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t) != 0) return -1;
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

// When the counter cannot be opened, this falls back to the thread clock. noCounter_ is set only
// when instructions were asked for, so a forced "cpu" is not reported as a missing counter.
std::unique_ptr<WorkMeter> WorkMeter::thisThread() {
    const Wanted w = wanted();
    if (w != Wanted::Clock) {
        const bool instructions = w == Wanted::Instructions;
        const int fd = instructions
                           ? openCounter(0, PERF_TYPE_HARDWARE, PERF_COUNT_HW_INSTRUCTIONS, false)
                           : openCounter(0, PERF_TYPE_SOFTWARE, PERF_COUNT_SW_TASK_CLOCK, false);
        if (fd >= 0) {
            std::unique_ptr<WorkMeter> m(new WorkMeter(
                instructions ? WorkUnit::Instructions : WorkUnit::CpuSeconds, Road::Counters, 0));
            m->fds_.push_back(fd);
            return m;
        }
    }
    std::unique_ptr<WorkMeter> m(new WorkMeter(WorkUnit::CpuSeconds, Road::ThreadClock, 0));
    m->noCounter_ = w == Wanted::Instructions;
    m->clockStart_ = threadCpuSeconds();
    return m;
}

// pid_ stays non-zero on every road, and of() relies on that to choose settle().
std::unique_ptr<WorkMeter> WorkMeter::process(pid_t pid) {
    const Wanted w = wanted();
    if (w != Wanted::Clock) {
        const bool instructions = w == Wanted::Instructions;
        std::unique_ptr<WorkMeter> m(new WorkMeter(
            instructions ? WorkUnit::Instructions : WorkUnit::CpuSeconds, Road::Counters, pid));
        if (instructions ? m->openThreads(PERF_TYPE_HARDWARE, PERF_COUNT_HW_INSTRUCTIONS)
                         : m->openThreads(PERF_TYPE_SOFTWARE, PERF_COUNT_SW_TASK_CLOCK))
            return m;
    }
    std::unique_ptr<WorkMeter> m(new WorkMeter(WorkUnit::CpuSeconds, Road::ProcessClock, pid));
    m->noCounter_ = w == Wanted::Instructions;
    // Subtracting this start value from later readings leaves out the CPU time the process had
    // used before the meter was made.
    m->clockStart_ = bench::cpuSeconds(pid);
    return m;
}

WorkMeter::~WorkMeter() {
    for (int fd : fds_) ::close(fd);
}

bool WorkMeter::openThreads(std::uint32_t type, std::uint64_t config) {
    // A thread started while the counters open might be counted twice (inherited, then found)
    // or not at all: only a listing that stays the same over the opening is taken.
    for (int listing = 0; listing < kMostListings; ++listing) {
        // An empty listing (the process is gone or /proc cannot be read) gives up at once, and
        // process() falls back to the /proc clock.
        const std::vector<pid_t> tids = threadsOf(pid_);
        if (tids.empty()) return false;
        bool opened = true;
        for (pid_t tid : tids) {
            const int fd = openCounter(tid, type, config, true);
            if (fd < 0) {
                opened = false;
                break;
            }
            fds_.push_back(fd);
        }
        // Success needs every counter open and an unchanged thread list after opening.
        if (opened && threadsOf(pid_) == tids) return true;
        // Every counter is closed before a retry, so each attempt starts from no counters at all.
        for (int fd : fds_) ::close(fd);
        fds_.clear();
        // A thread that ended between the listing and its counter is no refusal: list again.
        if (!opened && threadsOf(pid_) == tids) return false;
    }
    // After kMostListings listings that kept changing, process() falls back to the /proc clock.
    return false;
}

std::string WorkMeter::road() const {
    std::string text;
    switch (road_) {
        case Road::Counters:
            text = countsInstructions() ? "instructions counted per thread"
                                        : "CPU time counted per thread";
            break;
        case Road::ThreadClock:
            text = "CPU time from the thread's clock";
            break;
        case Road::ProcessClock:
            text = "CPU time of the process from /proc";
            break;
    }
    return noCounter_ ? text + " (no instruction counter on this machine)" : text;
}

double WorkMeter::now() {
    switch (road_) {
        case Road::Counters: {
            double sum = 0;
            for (int fd : fds_) {
                // One unreadable counter makes the whole reading -1 rather than a partial sum.
                const double v = readCounter(fd, scaled_);
                if (v < 0) return -1;
                sum += v;
            }
            return countsInstructions() ? sum : sum / 1e9;  // task-clock counts nanoseconds
        }
        case Road::ThreadClock:
            return threadCpuSeconds() - clockStart_;
        case Road::ProcessClock: {
            const double v = bench::cpuSeconds(pid_);
            return v < 0 ? -1 : v - clockStart_;
        }
    }
    return -1;
}

// wasScaled makes the notice print only the first time scaling shows up for this meter. A thread
// meter is read once right after the work, while a process meter waits in settle. A failed reading
// fails the test, but the cost is still returned.
double WorkMeter::of(const std::function<void()>& work) {
    const bool wasScaled = scaled_;
    const double before = now();
    work();
    const double cost = pid_ == 0 ? now() - before : settle(before);
    if (before < 0 || cost < 0) ADD_FAILURE() << "the work of " << road() << " could not be read";
    if (scaled_ && !wasScaled)
        std::cout << "[ figures  ] the counters took turns on a CPU: counts scaled from their "
                     "running time\n";
    return cost;
}

double WorkMeter::settle(double before) {
    // The quiet limit is in the meter's own unit: one and a half clock ticks for the /proc clock,
    // otherwise instructions or counted seconds.
    const double quiet = road_ == Road::ProcessClock
                             ? kIdleTicks / static_cast<double>(::sysconf(_SC_CLK_TCK))
                         : countsInstructions() ? kIdleInstructions
                                                : kIdleCountedSeconds;
    std::vector<double> polls = {now()};
    if (polls.back() < 0) return -1;
    for (int i = 0; i < kMostPolls; ++i) {
        // Polling stops once the newest reading is less than quiet above the reading five polls
        // (500 ms) earlier, so there are always at least five sleeps. For instructions, 10.0e6
        // followed five polls later by 10.5e6 grows by less than 2e6 and stops. After kMostPolls
        // polls (about a minute), the last reading is used as it is.
        if (polls.size() > kIdlePolls &&
            polls.back() - polls[polls.size() - 1 - kIdlePolls] < quiet)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        polls.push_back(now());
        if (polls.back() < 0) return -1;
    }
    return polls.back() - before;
}

}  // namespace testsupport
