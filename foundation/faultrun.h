// A run of one fault of the host (memory that ran out, a worker thread that could not start, no
// descriptor left, a full disk), said once in the syslog: it lasts while the fault keeps coming,
// and ends once the fault has not come back for the quiet time, whatever the process did
// meanwhile (idle, serving or refusing). A fault that comes back after that is said again.
// Thread-safe and allocation-free: it is used where memory ran out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>

namespace OsUtil {

// How long a fault stays away before its run is over.
constexpr std::chrono::milliseconds kFaultRunQuiet{5000};

class FaultRun {
public:
    constexpr FaultRun() = default;
    FaultRun(const FaultRun&) = delete;
    FaultRun& operator=(const FaultRun&) = delete;

    // The fault came (now): true when that begins a run, which the caller then says.
    bool came();
    // The line that began the run could not be written: the next coming begins a run again.
    void unsaid();

private:
    static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::min();
    std::atomic<std::int64_t> last_{kNever};  // steady-clock nanoseconds of the last coming
};

// Test seams: the clock fault runs read stands still from now on, so that only the test moves it;
// it moves forward by `d` (ending every run without waiting, when `d` is the quiet time).
void stopFaultRunClockForTests();
void advanceFaultRunClockForTests(std::chrono::nanoseconds d);

}  // namespace OsUtil
