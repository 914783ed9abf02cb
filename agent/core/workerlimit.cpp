#include "agent/core/workerlimit.h"

#include <utility>

WorkerSlot::WorkerSlot(WorkerSlot&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      withoutRights_(std::exchange(other.withoutRights_, false)) {}

WorkerSlot& WorkerSlot::operator=(WorkerSlot&& other) noexcept {
    if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
        withoutRights_ = std::exchange(other.withoutRights_, false);
    }
    return *this;
}

bool WorkerSlot::countWithoutRights() {
    if (!owner_ || withoutRights_) return owner_ != nullptr;
    int current = owner_->withoutRights_.load();
    do {
        if (current >= owner_->capWithoutRights()) return false;
    } while (!owner_->withoutRights_.compare_exchange_weak(current, current + 1));
    withoutRights_ = true;
    return true;
}

void WorkerSlot::release() {
    if (owner_) {
        if (withoutRights_) owner_->withoutRights_.fetch_sub(1);
        owner_->active_.fetch_sub(1);
    }
    owner_ = nullptr;
    withoutRights_ = false;
}

WorkerSlot WorkerLimit::tryAcquire() {
    int current = active_.load();
    do {
        if (current >= cap_.load()) return WorkerSlot();
    } while (!active_.compare_exchange_weak(current, current + 1));
    return WorkerSlot(this);
}
