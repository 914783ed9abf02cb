// SharedRun: callers that each want a result of one costly computation share its runs. A caller
// joins in one of two ways. kNext: it takes a run that began after it arrived; with none running
// it runs one itself, while one runs it waits for the next, which the first waiter to wake
// starts and every other waiter shares (so whatever changed before it came is seen). kCurrent:
// it takes the run going on when it arrives, or runs one itself when none is. Either way one run
// goes on and at most one is waited for. A caller waits no longer than its deadline; the run it
// leaves goes on for the others. Thread-safe; the computation runs on a caller's thread without
// the object's lock; its Result (default-constructible, copyable) is copied to every caller that
// shares the run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <utility>

template <typename Result>
class SharedRun {
public:
    enum class Join { kNext, kCurrent };

    SharedRun() = default;
    SharedRun(const SharedRun&) = delete;
    SharedRun& operator=(const SharedRun&) = delete;

    // The result of compute from a run that `join` accepts, or `late` when `deadline` passed
    // while another caller's run (the one it joined, or the one before it) went on; what the
    // run threw is thrown to every caller that shares it. A caller that runs compute itself
    // waits for it whatever the deadline: the computation bounds its own time.
    Result run(const std::function<Result()>& compute,
               std::chrono::steady_clock::time_point deadline, Result late,
               Join join = Join::kNext) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The run numbered `wanted` (or a later one) is the one this caller takes.
        const std::uint64_t wanted = join == Join::kCurrent && running_ ? started_ : started_ + 1;
        ++waiting_;
        while (finished_ < wanted && running_) {
            if (ended_.wait_until(lock, deadline) == std::cv_status::timeout &&
                finished_ < wanted && running_) {
                --waiting_;
                return late;
            }
        }
        --waiting_;
        if (finished_ < wanted) {
            // Nothing runs and no run it takes has ended: this caller runs `wanted`.
            running_ = true;
            ++started_;
            lock.unlock();
            Result result{};
            std::exception_ptr error;
            try {
                result = compute();
            } catch (...) {
                error = std::current_exception();
            }
            lock.lock();
            running_ = false;
            finished_ = started_;
            result_ = std::move(result);
            error_ = error;
            ended_.notify_all();
        }
        // A later run than `wanted` may have ended meanwhile: it began later still.
        if (error_) std::rethrow_exception(error_);
        return result_;
    }

    // Runs begun so far, and callers waiting for a run (for tests).
    std::uint64_t started() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return started_;
    }
    int waiting() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return waiting_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable ended_;
    bool running_ = false;
    std::uint64_t started_ = 0;   // runs begun
    std::uint64_t finished_ = 0;  // runs ended; the last one's outcome below
    Result result_{};
    std::exception_ptr error_;
    int waiting_ = 0;
};
