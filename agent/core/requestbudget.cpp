#include "agent/core/requestbudget.h"

#include <utility>

RequestCharge::RequestCharge(RequestCharge&& other) noexcept
    : owner_(other.owner_), bytes_(other.bytes_), granted_(other.granted_) {
    other.owner_ = nullptr;
    other.granted_ = false;
}

RequestCharge& RequestCharge::operator=(RequestCharge&& other) noexcept {
    if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
        bytes_ = other.bytes_;
        granted_ = std::exchange(other.granted_, false);
    }
    return *this;
}

void RequestCharge::release() {
    if (owner_) owner_->give(bytes_);
    owner_ = nullptr;
}

RequestBudget::RequestBudget(std::size_t capacity, std::size_t unchecked)
    : capacity_(capacity), unchecked_(unchecked) {}

RequestCharge RequestBudget::acquire(std::size_t bytes, std::chrono::milliseconds wait) {
    if (bytes <= unchecked_) return RequestCharge(nullptr, 0);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::unique_lock<std::mutex> lock(mutex_);
    const std::uint64_t ticket = nextTicket_++;
    // Its turn, and room for it (or nothing held: a request larger than the budget runs alone).
    auto fits = [&] {
        return serving_ == ticket &&
               (held_ == 0 || (held_ <= capacity_ && bytes <= capacity_ - held_));
    };
    struct Waiting {
        std::size_t& count;
        explicit Waiting(std::size_t& c) : count(c) { ++count; }
        ~Waiting() { --count; }
    } waiting(waiting_);
    while (!fits()) {
        if (roomMade_.wait_until(lock, deadline) == std::cv_status::timeout && !fits()) {
            // Gives up its place: when it is the one whose turn it is, the next one's turn comes;
            // a later ticket that times out is skipped when its turn comes.
            if (serving_ == ticket) {
                ++serving_;
                roomMade_.notify_all();
            } else {
                abandoned_.push_back(ticket);
            }
            skipAbandoned();
            return RequestCharge();
        }
        skipAbandoned();
    }
    held_ += bytes;
    ++serving_;
    skipAbandoned();
    roomMade_.notify_all();
    return RequestCharge(this, bytes);
}

void RequestBudget::skipAbandoned() {
    for (bool skipped = true; skipped;) {
        skipped = false;
        for (auto it = abandoned_.begin(); it != abandoned_.end(); ++it) {
            if (*it == serving_) {
                abandoned_.erase(it);
                ++serving_;
                skipped = true;
                roomMade_.notify_all();
                break;
            }
        }
    }
}

void RequestBudget::give(std::size_t bytes) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ -= bytes;
    }
    roomMade_.notify_all();
}

std::size_t RequestBudget::held() {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
}

std::size_t RequestBudget::waiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_;
}

std::size_t RequestBudget::capacity() {
    std::lock_guard<std::mutex> lock(mutex_);
    return capacity_;
}

void RequestBudget::setCapacity(std::size_t capacity) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        capacity_ = capacity;
    }
    roomMade_.notify_all();
}
