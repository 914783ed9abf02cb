/*
 * The installed StepTimes lives in a thread-local pointer, so recordStep and every StepTimer touch
 * only the calling thread's figures.
 */
#include "agent/inventory/steptimes.h"

namespace inv_handler {

namespace {
thread_local StepTimes* installed = nullptr;
}

void setStepTimes(StepTimes* times) { installed = times; }

void recordStep(BuildStep step, std::chrono::nanoseconds time) {
    if (!installed) return;
    const std::size_t i = static_cast<std::size_t>(step);
    installed->total[i] += time;
    ++installed->runs[i];
}

// The pointer is captured here, so the scope's time goes to the StepTimes installed at
// construction even if it is replaced before destruction.
StepTimer::StepTimer(BuildStep step) : times_(installed), step_(step) {
    if (times_) start_ = std::chrono::steady_clock::now();
}

StepTimer::~StepTimer() {
    if (!times_) return;
    const std::size_t i = static_cast<std::size_t>(step_);
    times_->total[i] += std::chrono::steady_clock::now() - start_;
    ++times_->runs[i];
}

}  // namespace inv_handler
