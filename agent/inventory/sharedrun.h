// SharedRun: callers that each want a fresh result of one costly computation share its runs.
// Every caller takes the outcome of a run that began after it arrived: with none running it
// runs one itself; while one runs it waits for the next, which the first waiter to wake
// starts and every other waiter shares. So one run goes on and at most one is waited for. A
// caller waits no longer than its deadline; the run it leaves goes on for the others.
// Thread-safe; the computation runs on a caller's thread without the object's lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>

class SharedRun {
public:
    SharedRun() = default;
    SharedRun(const SharedRun&) = delete;
    SharedRun& operator=(const SharedRun&) = delete;

    // The result of compute from a run that began after this call, or `late` when `deadline`
    // passed while another caller's run (this one's, or the one before it) went on; what the
    // run threw is thrown to every caller that shares it. A caller that runs compute itself
    // waits for it whatever the deadline: the computation bounds its own time.
    int run(const std::function<int()>& compute, std::chrono::steady_clock::time_point deadline,
            int late);

    // Runs begun so far, and callers waiting for a run (for tests).
    std::uint64_t started() const;
    int waiting() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable ended_;
    bool running_ = false;
    std::uint64_t started_ = 0;   // runs begun
    std::uint64_t finished_ = 0;  // runs ended; the last one's outcome below
    int result_ = 0;
    std::exception_ptr error_;
    int waiting_ = 0;
};
