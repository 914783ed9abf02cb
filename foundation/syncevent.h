// SyncEvent: an auto-reset event between threads of one process carrying an int, with an
// optional time-out in seconds (-1: none). One pending post; a later post overwrites its value.
// Its recursive mutex also serves owners as a plain lock (lock/unlock). Time-outs go through
// the clock seam's scale. Also exitThread, which ends the calling thread.
#pragma once

#include <pthread.h>

class SyncEvent {
public:
    explicit SyncEvent(int timeoutSecs);
    ~SyncEvent();
    SyncEvent(const SyncEvent&) = delete;
    SyncEvent& operator=(const SyncEvent&) = delete;

    // Re-creates mutex and condition; value 1, no time-out. Only while nobody uses the event.
    void reset();
    bool lock();
    bool unlock();
    // Leaves value pending and wakes one waiter; always true.
    bool post(const int& value);
    // Takes a pending post or waits for one until the time-out; always true.
    bool wait();
    // 0 when the last wait timed out, else the last posted value.
    int value() const;
    // Set while no wait runs.
    void setTimeout(int seconds) { timeoutSecs_ = seconds; }
    bool timedOut() const;

private:
    void create();
    void destroy();

    // Mutable: the readers of the last wait's outcome take it too, as a post may run meanwhile.
    mutable pthread_mutex_t mutex_;
    pthread_cond_t condition_;
    int postedValue_ = 1;
    int timeoutSecs_;
    bool signalled_ = false;
    bool lastWaitTimedOut_ = false;
};

[[noreturn]] void exitThread();
