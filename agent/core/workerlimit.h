// A cap on how many requests are served at once. A WorkerLimit hands out slots while fewer than
// its cap are taken; a WorkerSlot gives its slot back when it is destroyed, on whatever thread
// that happens. Thread-safe; a WorkerLimit must outlive every slot it handed out.
#pragma once

#include <atomic>

class WorkerLimit;

// One taken slot, or none. Movable, not copyable.
class WorkerSlot {
public:
    WorkerSlot() = default;
    ~WorkerSlot() { release(); }
    WorkerSlot(WorkerSlot&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    WorkerSlot& operator=(WorkerSlot&& other) noexcept;
    WorkerSlot(const WorkerSlot&) = delete;
    WorkerSlot& operator=(const WorkerSlot&) = delete;

    explicit operator bool() const { return owner_ != nullptr; }
    void release();

private:
    friend class WorkerLimit;
    explicit WorkerSlot(WorkerLimit* owner) : owner_(owner) {}
    WorkerLimit* owner_ = nullptr;
};

class WorkerLimit {
public:
    explicit WorkerLimit(int cap) : cap_(cap) {}
    WorkerLimit(const WorkerLimit&) = delete;
    WorkerLimit& operator=(const WorkerLimit&) = delete;

    // A slot, or an empty one when the cap is reached.
    WorkerSlot tryAcquire();
    int active() const { return active_.load(); }
    int cap() const { return cap_.load(); }
    // A new cap applies to later tryAcquire calls; slots already taken stay valid.
    void setCap(int cap) { cap_.store(cap); }

private:
    friend class WorkerSlot;
    std::atomic<int> cap_;
    std::atomic<int> active_{0};
};
