#include "agent/core/workerpool.h"

#include <memory>

struct WorkerPool::Start {
    WorkerPool* pool;
    Job job;
};

WorkerPool::WorkerPool(std::size_t stackSize, std::chrono::milliseconds idleTime)
    : stackSize_(stackSize), idleTime_(idleTime) {}

bool WorkerPool::run(Body body, void* arg) {
    ThreadCreate create;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Every handed job has an idle thread of its own: only a spare idle thread takes more.
        if (idle_ > static_cast<int>(handed_.size())) {
            handed_.push_back(Job{body, arg});
            wake_.notify_one();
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
    do {
        job.body(job.arg);
    } while (pool->nextJob(job));
    return nullptr;
}

bool WorkerPool::nextJob(Job& job) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++idle_;
    const auto since = std::chrono::steady_clock::now();
    // A timed-out wait still takes a job handed over meanwhile: the check runs under the lock.
    while (handed_.empty()) {
        const auto until = since + idleTime_;
        if (std::chrono::steady_clock::now() >= until) break;
        wake_.wait_until(lock, until);
    }
    --idle_;
    if (handed_.empty()) return false;
    job = handed_.front();
    handed_.pop_front();
    return true;
}

int WorkerPool::idle() {
    std::lock_guard<std::mutex> lock(mutex_);
    return idle_;
}

void WorkerPool::setIdleTime(std::chrono::milliseconds idleTime) {
    std::lock_guard<std::mutex> lock(mutex_);
    idleTime_ = idleTime;
    wake_.notify_all();
}

void WorkerPool::setThreadCreate(ThreadCreate create) {
    std::lock_guard<std::mutex> lock(mutex_);
    create_ = create;
}
