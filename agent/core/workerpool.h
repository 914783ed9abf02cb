// Threads for the request workers: every job runs on a thread of its own, but a thread whose
// job has finished waits a while for the next one before it ends, so a steady stream of
// requests does not create and destroy a thread each. There is no fixed pool size and no
// queue beyond the idle threads: when none is idle a new thread starts, so a job that runs for
// minutes never holds up another. A job goes to the thread that became idle last, straight
// into its own slot, so the threads a burst started and no longer needs reach their idle time
// and end; a thread that ends gives its stack pages and the allocator's free memory back to
// the system. Thread-safe; a WorkerPool must outlive its threads (the server's pool is never
// destroyed).
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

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
    // Called by a thread that ends, with the number of threads left (null: none).
    using EndHook = void (*)(int threadsLeft);
    void setEndHook(EndHook hook);

private:
    struct Job {
        Body body;
        void* arg;
    };
    // Where an idle thread waits and receives its next job. Slots are kept for later threads
    // and never freed, so a wake-up sent just as a thread ends touches a live object.
    struct Slot {
        std::condition_variable wake;
        Job job{};
        bool handed = false;
    };
    struct Start;
    static void* threadMain(void* start);
    // Waits in slot for the next job after one finished; false when the thread is to end.
    bool nextJob(Slot& slot, Job& job);
    // A slot for a thread that starts; throws when there is no memory for one.
    Slot* takeSlot();
    // The slot of a thread that ends; the number of threads left.
    int giveSlot(Slot* slot);
    // Threads with a slot now.
    int threadsNow();
    // Gives back what a thread that ends no longer needs: its stack pages below the running
    // frame, and the allocator's free pages (one thread at a time, each after its own frees).
    static void releaseMemory();

    const std::size_t stackSize_;
    std::mutex mutex_;
    std::vector<Slot*> idle_;   // waiting threads' slots, the latest last
    std::deque<Slot> slots_;    // every slot made; addresses stay valid
    std::vector<Slot*> spare_;  // slots of ended threads, for new ones
    int threads_ = 0;           // threads started and not ended
    std::chrono::milliseconds idleTime_;
    ThreadCreate create_ = nullptr;
    std::atomic<EndHook> endHook_{nullptr};
};
