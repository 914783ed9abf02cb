#include "agent/core/workerlimit.h"

WorkerSlot& WorkerSlot::operator=(WorkerSlot&& other) noexcept {
    if (this != &other) {
        release();
        owner_ = other.owner_;
        other.owner_ = nullptr;
    }
    return *this;
}

void WorkerSlot::release() {
    if (owner_) owner_->active_.fetch_sub(1);
    owner_ = nullptr;
}

WorkerSlot WorkerLimit::tryAcquire() {
    int current = active_.load();
    do {
        if (current >= cap_.load()) return WorkerSlot();
    } while (!active_.compare_exchange_weak(current, current + 1));
    return WorkerSlot(this);
}
