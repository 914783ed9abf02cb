// Measures for tests of "linear, not quadratic": the work of this thread or of a child, counted
// in instructions where the machine can (tests/support/workcount.h) and in CPU seconds where it
// cannot (so the machine's load counts as little as it can, and a sanitizer slows both sizes
// alike), the least of a few runs, and the ratio of the work at two sizes in one run. No
// wall-clock bound: a test compares the growth of the cost with the growth of the input. Free
// functions; safe from any thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <ostream>

#include "tests/support/workcount.h"

namespace testsupport {

// CPU seconds used so far by this process, all its threads.
double processCpuSeconds();
// CPU seconds used so far by another process (the daemon a test started), all its threads, in
// whole clock ticks; -1 when it cannot be read.
double processCpuSeconds(pid_t pid);

// The CPU seconds this process spends on one call of `work`.
double cpuSecondsOf(const std::function<void()>& work);
// The CPU seconds process `pid` spends from the call of `work` until it has been idle for half
// a second, so that work it does after its reply (such as a log entry) counts too.
double settledCpuSecondsOf(pid_t pid, const std::function<void()>& work);

// The least cost of each of two cases, and how many times the first the second is (a first
// below the floor counting as the floor, so that the clock's grain cannot make a ratio of
// nothing).
struct Growth {
    double small, large, ratio;
    WorkUnit unit = WorkUnit::CpuSeconds;
};

// The growth from the small case to the large one, each measured `runs` times in turn (so that
// state growing meanwhile, such as a log, weighs on both alike).
Growth growthOf(const std::function<double()>& small, const std::function<double()>& large,
                int runs = 3, double floor = 0.05);

// The growth of the work `meter` counts from one case to the other, each run `runs` times in
// turn; in CPU seconds, a first case below `cpuFloor` counts as that.
Growth growthOf(WorkMeter& meter, const std::function<void()>& small,
                const std::function<void()>& large, int runs = 3, double cpuFloor = 0.05);

// The growth from the small case to the large one where the machine's speed drifts for seconds
// at a time (other work sharing its memory can make a walk over a large tree take twice as long
// for a while): each run prepares both cases uncounted (`prepare`), then counts them back to
// back, the small one first in every other run; the growth is the run whose ratio is the median.
// Runs far apart in time never meet in one ratio, as the least of each case may.
Growth pairedGrowthOf(WorkMeter& meter, const std::function<void()>& prepare,
                      const std::function<void()>& small, const std::function<void()>& large,
                      int runs = 5, double cpuFloor = 0.05);

// Memory freed from now on stays with this process's allocator (no block is mapped apart and
// unmapped again, the heap's top is not given back), so that a run reuses the pages an earlier
// one touched instead of paying the kernel again for them: a larger case would pay that more
// often than a smaller one whose memory the allocator kept anyway. Once per process, before
// the runs.
void keepFreedMemory();

// "0.12 s, then 0.48 s of CPU (4.0 times)", "1.2e+07, then 4.8e+07 instructions (4.0 times)"
std::ostream& operator<<(std::ostream& out, const Growth& g);

// True in a build under a sanitizer, whose allocator keeps what is freed: memory figures say
// nothing there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// How far process `pid`'s resident memory peaks above where it stood while `work` runs, in KiB
// (0 at least); -1 when its figures cannot be read.
long peakGrowthKiB(pid_t pid, const std::function<void()>& work);

}  // namespace testsupport
