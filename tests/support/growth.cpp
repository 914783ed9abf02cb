/*
 * Measures the cost of work for growth tests. Costs are CPU time of this process read from its own
 * clock, CPU time of another process read through the bench figures, or counts from a WorkMeter.
 * growthOf keeps the least cost of each case over several alternating runs and divides large by
 * small, lifting the small one to a floor. pairedGrowthOf instead takes the median ratio over runs
 * that each measure both cases back to back. keepFreedMemory tunes the allocator, and
 * peakGrowthKiB reads another process's peak resident memory around a piece of work.
 */
#include "tests/support/growth.h"

#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tools/benchsupport/procfigures.h"

namespace testsupport {

namespace {

// Idle: at most one clock tick over this many polls of 100 ms.
constexpr int kIdlePolls = 5;
// With 100 ticks a second a tick is 0.01 s, so idle means less than 0.015 s of CPU over the last
// half second.
constexpr double kIdleTicks = 1.5;
// A process never idle is given up on after this many polls.
constexpr int kMostPolls = 600;

}  // namespace

double processCpuSeconds() {
    timespec t{};
    // Returns -1 when the clock cannot be read.
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t) != 0) return -1;
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double processCpuSeconds(pid_t pid) { return bench::cpuSeconds(pid); }

double cpuSecondsOf(const std::function<void()>& work) {
    const double before = processCpuSeconds();
    work();
    return processCpuSeconds() - before;
}

double settledCpuSecondsOf(pid_t pid, const std::function<void()>& work) {
    const double tick = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    const double before = processCpuSeconds(pid);
    work();
    std::vector<double> polls = {processCpuSeconds(pid)};
    for (int i = 0; i < kMostPolls; ++i) {
        // The process is idle once the latest reading is within kIdleTicks ticks of the one
        // kIdlePolls readings back. That takes at least six readings, 100 ms apart. A process that
        // never settles is read for about 60 s.
        if (polls.size() > kIdlePolls &&
            polls.back() - polls[polls.size() - 1 - kIdlePolls] < kIdleTicks * tick)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        polls.push_back(processCpuSeconds(pid));
    }
    // The result runs from before work to the last reading, so work done after the reply counts
    // too.
    return polls.back() - before;
}

Growth growthOf(const std::function<double()>& small, const std::function<double()>& large,
                int runs, double floor) {
    // -1 marks a case not measured yet, so the first run's figures are taken as they are.
    Growth g{-1, -1, 0};
    for (int i = 0; i < runs; ++i) {
        const double s = small(), l = large();
        if (g.small < 0 || s < g.small) g.small = s;
        if (g.large < 0 || l < g.large) g.large = l;
    }
    // Each case's least cost may come from a different run. With small 0.01 s, large 0.3 s and
    // floor 0.05, the ratio is 0.3 / 0.05 = 6, not 30.
    g.ratio = g.large / std::max(g.small, floor);
    return g;
}

Growth growthOf(WorkMeter& meter, const std::function<void()>& small,
                const std::function<void()>& large, int runs, double cpuFloor) {
    Growth g = growthOf([&] { return meter.of(small); }, [&] { return meter.of(large); }, runs,
                        meter.countsInstructions() ? 1.0 : cpuFloor);
    g.unit = meter.unit();
    return g;
}

Growth pairedGrowthOf(WorkMeter& meter, const std::function<void()>& prepare,
                      const std::function<void()>& small, const std::function<void()>& large,
                      int runs, double cpuFloor) {
    const double floor = meter.countsInstructions() ? 1.0 : cpuFloor;
    std::vector<Growth> pairs;
    for (int i = 0; i < runs; ++i) {
        prepare();
        Growth g{0, 0, 0, meter.unit()};
        // Alternating the order keeps the second case from always meeting a machine warmed or
        // slowed by the first.
        if (i % 2 == 0) {
            g.small = meter.of(small);
            g.large = meter.of(large);
        } else {
            g.large = meter.of(large);
            g.small = meter.of(small);
        }
        g.ratio = g.large / std::max(g.small, floor);
        pairs.push_back(g);
    }
    std::sort(pairs.begin(), pairs.end(),
              [](const Growth& a, const Growth& b) { return a.ratio < b.ratio; });
    // Once sorted by ratio, the middle entry is the median: of 5 runs, the third. With an even
    // count it is the upper of the two middle ones, and with no runs all figures are 0.
    return pairs.empty() ? Growth{0, 0, 0, meter.unit()} : pairs[pairs.size() / 2];
}

// A 32 MiB mmap threshold keeps smaller blocks on the heap, and fixing the threshold stops glibc
// from adjusting it by itself. A 1 GiB trim threshold keeps freed memory at the heap's top unless
// more than that is free.
void keepFreedMemory() {
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
}

std::ostream& operator<<(std::ostream& out, const Growth& g) {
    char text[96];
    if (g.unit == WorkUnit::Instructions)
        std::snprintf(text, sizeof text, "%.3g, then %.3g instructions (%.2f times)", g.small,
                      g.large, g.ratio);
    else
        std::snprintf(text, sizeof text, "%.3f s, then %.3f s of CPU (%.1f times)", g.small,
                      g.large, g.ratio);
    return out << text;
}

long peakGrowthKiB(pid_t pid, const std::function<void()>& work) {
    // The peak is only meaningful from a reset; without one it could include growth from before
    // work.
    if (!bench::resetPeak(pid)) return -1;
    // before is read just after the reset, so the peak and it start from the same moment.
    const long before = bench::residentKiB(pid);
    work();
    const long peak = bench::peakResidentKiB(pid);
    // The peak starts again at the size of the moment of the reset, which may be a little
    // below what is read just after it: no growth.
    return before < 0 || peak < 0 ? -1 : std::max(0L, peak - before);
}

}  // namespace testsupport
