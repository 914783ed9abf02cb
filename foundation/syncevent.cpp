/*
 * An auto-reset event built from a recursive pthread mutex and a condition variable. post sets the
 * signalled flag and the value and wakes one waiter; wait blocks until that flag is set or its
 * deadline passes, then clears it. value and timedOut read the last wait's outcome under the same
 * mutex. Time-outs become absolute realtime deadlines through deadlineFor, which applies the clock
 * seam's scale.
 */
#include "foundation/syncevent.h"

#include <cerrno>
#include <chrono>
#include <ctime>

#include "foundation/clock.h"

namespace {

constexpr int kNoTimeout = -1;

// The absolute (realtime) end of a wait of secs seconds starting now. Unscaled, the fraction of
// the current second is dropped, so a wait ends between secs - 1 and secs seconds later.
struct timespec deadlineFor(int secs) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // Unscaled example: now at 100.7 s and secs 5 give an end of 105.0 s, a wait of 4.3 s.
    struct timespec end = {now.tv_sec + secs, 0};
    if (OsUtil::timeScale() != 1.0) {
        const auto d = OsUtil::scaled(std::chrono::seconds(secs));
        // The scaled count is added to the current nanoseconds, e.g. 700000000 + 2500000000 =
        // 3200000000, which gives three more seconds and 200000000 ns.
        const long long total =
            static_cast<long long>(now.tv_nsec) + static_cast<long long>(d.count());
        end.tv_sec = now.tv_sec + static_cast<time_t>(total / 1000000000LL);
        end.tv_nsec = static_cast<long>(total % 1000000000LL);
        if (end.tv_nsec < 0) {
            end.tv_nsec += 1000000000L;
            --end.tv_sec;
        }
    }
    return end;
}

}  // namespace

SyncEvent::SyncEvent(int timeoutSecs) : timeoutSecs_(timeoutSecs) { create(); }

SyncEvent::~SyncEvent() {
    pthread_mutex_lock(&mutex_);
    signalled_ = false;
    pthread_cond_broadcast(&condition_);
    pthread_mutex_unlock(&mutex_);
    destroy();
}

void SyncEvent::create() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // Recursive, so an owner holding lock() can still call post, value or timedOut on the same
    // thread.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
    pthread_cond_init(&condition_, nullptr);
}

void SyncEvent::destroy() {
    pthread_cond_destroy(&condition_);
    pthread_mutex_destroy(&mutex_);
}

void SyncEvent::reset() {
    destroy();
    create();
    postedValue_ = 1;
    timeoutSecs_ = kNoTimeout;
    signalled_ = false;
    lastWaitTimedOut_ = false;
}

bool SyncEvent::lock() { return pthread_mutex_lock(&mutex_) == 0; }

bool SyncEvent::unlock() { return pthread_mutex_unlock(&mutex_) == 0; }

bool SyncEvent::post(const int& value) {
    pthread_mutex_lock(&mutex_);
    signalled_ = true;
    postedValue_ = value;
    pthread_cond_signal(&condition_);
    pthread_mutex_unlock(&mutex_);
    return true;
}

bool SyncEvent::wait() {
    const int secs = timeoutSecs_;
    // Computed before locking, even without a time-out, where it then goes unused.
    const struct timespec deadline = deadlineFor(secs == kNoTimeout ? 0 : secs);
    pthread_mutex_lock(&mutex_);
    lastWaitTimedOut_ = false;
    // The loop absorbs spurious wake-ups. A post made before wait is taken at once because
    // signalled_ is already set.
    while (!signalled_ && !lastWaitTimedOut_) {
        if (secs != kNoTimeout) {
            lastWaitTimedOut_ =
                pthread_cond_timedwait(&condition_, &mutex_, &deadline) == ETIMEDOUT;
        } else {
            pthread_cond_wait(&condition_, &mutex_);
        }
    }
    // Cleared on both outcomes, which makes the event auto-reset.
    signalled_ = false;
    pthread_mutex_unlock(&mutex_);
    return true;
}

int SyncEvent::value() const {
    pthread_mutex_lock(&mutex_);
    const int value = lastWaitTimedOut_ ? 0 : postedValue_;
    pthread_mutex_unlock(&mutex_);
    return value;
}

bool SyncEvent::timedOut() const {
    pthread_mutex_lock(&mutex_);
    const bool timedOut = lastWaitTimedOut_;
    pthread_mutex_unlock(&mutex_);
    return timedOut;
}

void exitThread() { pthread_exit(nullptr); }
