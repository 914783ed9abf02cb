#include "agent/inventory/sharedrun.h"

int SharedRun::run(const std::function<int()>& compute,
                   std::chrono::steady_clock::time_point deadline, int late) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The run numbered `wanted` is the first to begin after this arrival.
    const std::uint64_t wanted = started_ + 1;
    ++waiting_;
    while (finished_ < wanted && running_) {
        if (ended_.wait_until(lock, deadline) == std::cv_status::timeout && finished_ < wanted &&
            running_) {
            --waiting_;
            return late;
        }
    }
    --waiting_;
    if (finished_ < wanted) {
        // Nothing runs and no run since the arrival has ended: this caller runs `wanted`.
        running_ = true;
        ++started_;
        lock.unlock();
        int result = 0;
        std::exception_ptr error;
        try {
            result = compute();
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        running_ = false;
        finished_ = started_;
        result_ = result;
        error_ = error;
        ended_.notify_all();
    }
    // A later run than `wanted` may have ended meanwhile: it began after the arrival too.
    if (error_) std::rethrow_exception(error_);
    return result_;
}

std::uint64_t SharedRun::started() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
}

int SharedRun::waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_;
}
