// Optional timing of the inventory build's steps, for benchmarks: a thread that wants the figures
// installs a StepTimes of its own; on every other thread the steps take no clock readings at all.
// A StepTimes belongs to the installing thread and must outlive its installation.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>

namespace inv_handler {

enum class BuildStep : std::size_t {
    kSnmpPass,     // the local build's component pass
    kModelPass,    // the request's second pass for Model_Number
    kDump,         // "vertbls.xml"
    kPruning,      // the ignore list against the document
    kVersionCall,  // the repository's SRGetVersion
    kPost,         // the catalog POST and its answer
    kParse,        // parsing the answer into the extended document
    kAdjustment,   // the status adjustment
    kCacheWrite,   // "srextinv.xml" with its stamps
    kCount
};

struct StepTimes {
    std::array<std::chrono::nanoseconds, static_cast<std::size_t>(BuildStep::kCount)> total{};
    std::array<int, static_cast<std::size_t>(BuildStep::kCount)> runs{};
};

// Installs `times` for the calling thread (null removes it).
void setStepTimes(StepTimes* times);

// Adds a step's time measured elsewhere (on another thread) to the calling thread's StepTimes,
// when one is installed.
void recordStep(BuildStep step, std::chrono::nanoseconds time);

// Adds the time of its scope to the calling thread's StepTimes, when one is installed.
class StepTimer {
public:
    explicit StepTimer(BuildStep step);
    ~StepTimer();
    StepTimer(const StepTimer&) = delete;
    StepTimer& operator=(const StepTimer&) = delete;

private:
    StepTimes* times_;
    BuildStep step_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace inv_handler
