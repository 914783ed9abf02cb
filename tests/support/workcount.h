// Counts of the work a thread or a process does, for tests of cost. Where the kernel offers the
// hardware counter, the work is the user-space instructions retired: the same work counts the
// same however loaded or slow the machine is (to a fraction of a percent), so a test can hold a
// tight allowance. Where it does not (a virtual machine without a PMU, a container that refuses
// perf_event_open), the work is CPU seconds, as before, and a test keeps its loose allowance;
// every figure printed names its unit. KTA_WORK_MEASURE=cpu forces CPU seconds; =task-clock
// counts CPU time through the same per-thread counters the instructions use, to try that road
// on a machine without the hardware counter.
//
// A process is counted by one counter per thread it has when the meter is made, each inherited
// by every thread and process that thread starts later; a read sums the live threads' counts
// and those of the threads that ended, so pooled workers count whether they are idle, busy or
// gone. Limits: the threads are listed from /proc/PID/task, and a listing is taken only when it
// is the same after the counters opened (a thread started meanwhile might be counted twice or
// not at all), so the meter is best made while the process is idle; work done before the meter
// was made is not counted; where more counters are open on a CPU than it has, the kernel
// takes turns and the count is scaled from the time each was running (printed when it happens).
// An instruction is not a unit of work: one string instruction (rep movs, rep stos) may copy or
// fill a block of any length. The C library uses them for blocks of a few kilobytes and more
// unless GLIBC_TUNABLES raises its thresholds, as tests/CMakeLists.txt does for the cost tests;
// without that, a copy repeated over a growing text (the commonest quadratic fault) counts
// about as little as a linear one.
//
// A WorkMeter owns its counters (file descriptors): not copyable; use from one thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace testsupport {

enum class WorkUnit {
    Instructions,  // user-space instructions retired
    CpuSeconds,    // CPU time, user and system
};

class WorkMeter {
public:
    // The calling thread's work (threads it starts are not counted).
    static std::unique_ptr<WorkMeter> thisThread();
    // Every thread of process `pid` (of this user), and all it starts from now on.
    static std::unique_ptr<WorkMeter> process(pid_t pid);

    ~WorkMeter();
    WorkMeter(const WorkMeter&) = delete;
    WorkMeter& operator=(const WorkMeter&) = delete;

    WorkUnit unit() const { return unit_; }
    bool countsInstructions() const { return unit_ == WorkUnit::Instructions; }
    // How the work is counted, for the test output.
    std::string road() const;

    // The work done so far since the meter was made; -1 when it cannot be read.
    double now();
    // The work done by one call of `work` (a counter that cannot be read fails the test). For a
    // process, the count goes on after `work` returns until the process has been idle for half a
    // second, so that what it does after its reply (such as a log entry) counts too.
    double of(const std::function<void()>& work);

    // Of two allowances, the one for this meter's unit: `counted` for instructions, `cpu` for
    // CPU seconds.
    double allowance(double counted, double cpu) const {
        return countsInstructions() ? counted : cpu;
    }

private:
    enum class Road { Counters, ThreadClock, ProcessClock };
    WorkMeter(WorkUnit unit, Road road, pid_t pid) : unit_(unit), road_(road), pid_(pid) {}
    // Opens an inherited counter on every thread of pid_ not counted yet; false when one that
    // exists could not be opened.
    bool openThreads(std::uint32_t type, std::uint64_t config);
    double settle(double before);

    const WorkUnit unit_;
    const Road road_;
    const pid_t pid_;         // 0: the calling thread
    std::vector<int> fds_;    // one counter per thread counted
    bool scaled_ = false;     // a count was scaled from its running time
    bool noCounter_ = false;  // instructions were wanted, but could not be counted
    double clockStart_ = 0;   // the clock roads' reading when the meter was made
};

}  // namespace testsupport
