/*
 * Counts slots with two atomic counters, each raised only by a compare-and-swap loop that checks
 * the bound before every try. tryAcquire first reserves a place in the share without rights, then
 * one in the total, and undoes the first when the second fails. A WorkerSlot gives back whichever
 * counts it still holds when released, moved onto or destroyed.
 */
#include "agent/core/workerlimit.h"

#include <utility>

WorkerSlot::WorkerSlot(WorkerSlot&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      withoutRights_(std::exchange(other.withoutRights_, false)) {}

WorkerSlot& WorkerSlot::operator=(WorkerSlot&& other) noexcept {
    if (this != &other) {
        // Gives back what this slot held before taking over the other's; the other is left empty,
        // so its destructor releases nothing.
        release();
        owner_ = std::exchange(other.owner_, nullptr);
        withoutRights_ = std::exchange(other.withoutRights_, false);
    }
    return *this;
}

void WorkerSlot::showsRights() {
    if (owner_ && withoutRights_) owner_->withoutRights_.fetch_sub(1);
    // Clearing the flag makes a second call a no-op, so the counter drops once per slot.
    withoutRights_ = false;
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
    // The share without rights first: a request refused there never holds a slot of the total.
    int without = withoutRights_.load();
    do {
        // With cap 10 and 2 kept for rights, this refuses once 8 slots without rights are out,
        // even if the total has room.
        if (without >= capWithoutRights()) return WorkerSlot();
    } while (!withoutRights_.compare_exchange_weak(without, without + 1));
    WorkerSlot slot = tryAcquireWithRights();
    if (!slot) {
        withoutRights_.fetch_sub(1);
        return slot;
    }
    slot.withoutRights_ = true;
    return slot;
}

WorkerSlot WorkerLimit::tryAcquireWithRights() {
    int current = active_.load();
    do {
        if (current >= cap_.load()) return WorkerSlot();
    } while (!active_.compare_exchange_weak(current, current + 1));
    return WorkerSlot(this, false);
}
