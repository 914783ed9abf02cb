// A cap on how many requests are served at once, with a part of it kept for requests that show
// their callers' rights. A WorkerLimit hands out slots while fewer than its cap are taken; a slot
// whose request showed no rights counts among those without rights only while they hold fewer
// than the cap less the part kept. A WorkerSlot gives its slot back when it is destroyed, on
// whatever thread that happens. Thread-safe; a WorkerLimit must outlive every slot it handed out.
#pragma once

#include <atomic>

class WorkerLimit;

// One taken slot, or none. Movable, not copyable.
class WorkerSlot {
public:
    WorkerSlot() = default;
    ~WorkerSlot() { release(); }
    WorkerSlot(WorkerSlot&& other) noexcept;
    WorkerSlot& operator=(WorkerSlot&& other) noexcept;
    WorkerSlot(const WorkerSlot&) = delete;
    WorkerSlot& operator=(const WorkerSlot&) = delete;

    explicit operator bool() const { return owner_ != nullptr; }
    // The slot's request showed no rights: true when it may go on, counted among those without
    // rights until the slot is released; false when they hold all they may.
    bool countWithoutRights();
    void release();

private:
    friend class WorkerLimit;
    explicit WorkerSlot(WorkerLimit* owner) : owner_(owner) {}
    WorkerLimit* owner_ = nullptr;
    bool withoutRights_ = false;  // counted among the slots of requests without rights
};

class WorkerLimit {
public:
    // cap: slots in all; keptForRights: slots that requests without rights never take.
    WorkerLimit(int cap, int keptForRights) : cap_(cap), keptForRights_(keptForRights) {}
    WorkerLimit(const WorkerLimit&) = delete;
    WorkerLimit& operator=(const WorkerLimit&) = delete;

    // A slot, or an empty one when the cap is reached.
    WorkerSlot tryAcquire();
    int active() const { return active_.load(); }
    int activeWithoutRights() const { return withoutRights_.load(); }
    int cap() const { return cap_.load(); }
    // Slots requests without rights may hold at once.
    int capWithoutRights() const { return cap_.load() - keptForRights_.load(); }
    // New bounds apply to later slots; slots already taken stay valid.
    void setCap(int cap, int keptForRights) {
        cap_.store(cap);
        keptForRights_.store(keptForRights);
    }

private:
    friend class WorkerSlot;
    std::atomic<int> cap_;
    std::atomic<int> keptForRights_;
    std::atomic<int> active_{0};
    std::atomic<int> withoutRights_{0};
};
