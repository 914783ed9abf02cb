// A cap on how many requests are served at once, with a part of it kept for requests that show
// their callers' rights. A request counts among those without rights from the moment it takes a
// slot until its head showed rights, so that requests on their way to being refused never hold
// the part kept; one whose head was read before it took a slot and showed rights may take that
// part. A WorkerSlot gives its slot back when it is destroyed, on whatever thread that happens.
// Thread-safe; a WorkerLimit must outlive every slot it handed out.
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
    // Whether the slot counts among those of requests without rights.
    bool withoutRights() const { return withoutRights_; }
    // The slot's request showed rights: it no longer counts among those without rights.
    void showsRights();
    void release();

private:
    friend class WorkerLimit;
    WorkerSlot(WorkerLimit* owner, bool withoutRights)
        : owner_(owner), withoutRights_(withoutRights) {}
    WorkerLimit* owner_ = nullptr;
    bool withoutRights_ = false;  // counted among the slots of requests without rights
};

class WorkerLimit {
public:
    // cap: slots in all; keptForRights: slots that requests without rights never take.
    WorkerLimit(int cap, int keptForRights) : cap_(cap), keptForRights_(keptForRights) {}
    WorkerLimit(const WorkerLimit&) = delete;
    WorkerLimit& operator=(const WorkerLimit&) = delete;

    // A slot counted among those without rights, or an empty one when they hold all they may or
    // the cap is reached.
    WorkerSlot tryAcquire();
    // A slot for a request that showed rights: any free one, the part kept included.
    WorkerSlot tryAcquireWithRights();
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
