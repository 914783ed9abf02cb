#include "agent/core/workerpool.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace {

// Stack kept resident below the frame that releases the rest: what the thread's last calls
// (thread-local destructors) use.
constexpr std::uintptr_t kStackKept = 4096;

// Threads that end trim the allocator one at a time.
std::mutex g_trimMutex;

}  // namespace

struct WorkerPool::Start {
    WorkerPool* pool;
    Job job;
};

WorkerPool::WorkerPool(std::size_t stackSize, std::chrono::milliseconds idleTime)
    : stackSize_(stackSize), idleTime_(idleTime) {}

bool WorkerPool::run(Body body, void* arg) {
    ThreadCreate create;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!idle_.empty()) {
            Slot* slot = idle_.back();
            idle_.pop_back();
            slot->job = Job{body, arg};
            slot->handed = true;
            lock.unlock();
            slot->wake.notify_one();
            return true;
        }
        create = create_ ? create_ : &pthread_create;
    }
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, stackSize_);
    auto start = std::make_unique<Start>(Start{this, Job{body, arg}});
    pthread_t tid;
    const int rc = create(&tid, &attr, &WorkerPool::threadMain, start.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) return false;
    start.release();  // the thread owns it now
    return true;
}

void* WorkerPool::threadMain(void* arg) {
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    WorkerPool* pool = start->pool;
    Job job = start->job;
    start.reset();
    // Without memory for a slot the thread runs its one job and ends.
    Slot* slot = nullptr;
    try {
        slot = pool->takeSlot();
    } catch (...) {
    }
    do {
        job.body(job.arg);
    } while (slot && pool->nextJob(*slot, job));
    const int left = slot ? pool->giveSlot(slot) : pool->threadsNow();
    if (EndHook hook = pool->endHook_.load()) hook(left);
    releaseMemory();
    return nullptr;
}

WorkerPool::Slot* WorkerPool::takeSlot() {
    std::lock_guard<std::mutex> lock(mutex_);
    Slot* slot;
    if (!spare_.empty()) {
        slot = spare_.back();
        spare_.pop_back();
    } else {
        slots_.emplace_back();
        slot = &slots_.back();
    }
    ++threads_;
    return slot;
}

int WorkerPool::giveSlot(Slot* slot) {
    std::lock_guard<std::mutex> lock(mutex_);
    try {
        spare_.push_back(slot);
    } catch (...) {
        // No memory to keep it for reuse: the slot stays unused.
    }
    return --threads_;
}

int WorkerPool::threadsNow() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
}

bool WorkerPool::nextJob(Slot& slot, Job& job) {
    std::unique_lock<std::mutex> lock(mutex_);
    slot.handed = false;
    try {
        idle_.push_back(&slot);
    } catch (...) {
        return false;  // no memory to wait as an idle thread: this one ends
    }
    const auto since = std::chrono::steady_clock::now();
    // A timed-out wait still takes a job handed over meanwhile: the check runs under the lock.
    while (!slot.handed) {
        const auto until = since + idleTime_;
        if (std::chrono::steady_clock::now() >= until) break;
        slot.wake.wait_until(lock, until);
    }
    if (!slot.handed) {
        idle_.erase(std::find(idle_.begin(), idle_.end(), &slot));
        return false;
    }
    job = slot.job;
    return true;
}

void WorkerPool::releaseMemory() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void* base = nullptr;
        std::size_t size = 0;
        if (pthread_attr_getstack(&attr, &base, &size) == 0) {
            // The C library keeps the stacks of ended threads for new ones: below this frame
            // nothing is in use, so those pages need not stay resident meanwhile.
            const char here = 0;
            const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
            const auto low = reinterpret_cast<std::uintptr_t>(base);
            const auto high = (reinterpret_cast<std::uintptr_t>(&here) - kStackKept) & ~(page - 1);
            if (high > low && high - low < size)
                ::madvise(reinterpret_cast<void*>(low), high - low, MADV_DONTNEED);
        }
        pthread_attr_destroy(&attr);
    }
    // A trim gives back only what was freed before it began, so every thread that ends trims
    // after its own frees, waiting for one that runs; a later one also gives back what the
    // earlier ones freed as they exited (their allocator caches and thread-local objects).
    std::lock_guard<std::mutex> lock(g_trimMutex);
    malloc_trim(0);
}

int WorkerPool::idle() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(idle_.size());
}

void WorkerPool::setIdleTime(std::chrono::milliseconds idleTime) {
    std::lock_guard<std::mutex> lock(mutex_);
    idleTime_ = idleTime;
    for (Slot* slot : idle_) slot->wake.notify_one();
}

void WorkerPool::setEndHook(EndHook hook) { endHook_.store(hook); }

void WorkerPool::setThreadCreate(ThreadCreate create) {
    std::lock_guard<std::mutex> lock(mutex_);
    create_ = create;
}
