// Threads for the request workers: every job runs on a thread of its own, but a thread whose
// job has finished waits a while for the next one before it ends, so a steady stream of
// requests does not create and destroy a thread each. There is no fixed pool size and no
// queue beyond the idle threads: when none is idle a new thread starts, so a job that runs for
// minutes never holds up another. Thread-safe; a WorkerPool must outlive its threads (the
// server's pool is never destroyed).
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

class WorkerPool {
public:
    using Body = void* (*)(void*);
    using ThreadCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

    // stackSize: bytes of each new thread's stack; idleTime: how long a finished thread waits
    // for a next job before it ends.
    WorkerPool(std::size_t stackSize, std::chrono::milliseconds idleTime);
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Runs body(arg) on an idle thread, or on a new detached thread when none is idle. False,
    // with body not run, when no thread is idle and none can be started.
    bool run(Body body, void* arg);

    // Threads waiting for a job now.
    int idle();
    // A new idle time applies at once, also to threads already waiting (0: end when done).
    void setIdleTime(std::chrono::milliseconds idleTime);
    // Replaces pthread_create for new threads (null restores it).
    void setThreadCreate(ThreadCreate create);

private:
    struct Job {
        Body body;
        void* arg;
    };
    struct Start;
    static void* threadMain(void* start);
    // Waits for the next job after one finished; false when the thread is to end.
    bool nextJob(Job& job);

    const std::size_t stackSize_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> handed_;  // jobs given to idle threads and not yet taken; never more than idle_
    int idle_ = 0;
    std::chrono::milliseconds idleTime_;
    ThreadCreate create_ = nullptr;
};
