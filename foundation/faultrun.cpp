/*
 * Decides for each FaultRun, from the gap since its last coming, whether a fault begins a new run.
 * The times come from a process-wide clock, which is the steady clock until the test seams freeze
 * or shift it.
 */
#include "foundation/faultrun.h"

namespace OsUtil {
namespace {

// Set by the test seams: where the clock stands still, and nanoseconds added to it.
std::atomic<bool> g_stopped{false};
std::atomic<std::int64_t> g_stoppedAt{0};
std::atomic<std::int64_t> g_testOffset{0};

std::int64_t steadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::int64_t nowNanos() {
    return (g_stopped.load() ? g_stoppedAt.load() : steadyNanos()) + g_testOffset.load();
}

}  // namespace

bool FaultRun::came() {
    const std::int64_t now = nowNanos();
    // The exchange stores this coming and takes the previous one in one atomic step, so when
    // threads race after a quiet time, only one of them begins the run.
    const std::int64_t previous = last_.exchange(now);
    return previous == kNever ||
           now - previous >=
               std::chrono::duration_cast<std::chrono::nanoseconds>(kFaultRunQuiet).count();
}

void FaultRun::unsaid() { last_.store(kNever); }

void stopFaultRunClockForTests() {
    g_stoppedAt = steadyNanos();
    g_stopped = true;
}

void advanceFaultRunClockForTests(std::chrono::nanoseconds d) { g_testOffset += d.count(); }

}  // namespace OsUtil
