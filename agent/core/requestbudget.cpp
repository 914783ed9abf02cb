#include "agent/core/requestbudget.h"

#include <algorithm>
#include <utility>

RequestCharge::RequestCharge(RequestCharge&& other) noexcept
    : owner_(other.owner_), bytes_(other.bytes_), rights_(other.rights_), granted_(other.granted_) {
    other.owner_ = nullptr;
    other.granted_ = false;
}

RequestCharge& RequestCharge::operator=(RequestCharge&& other) noexcept {
    if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
        bytes_ = other.bytes_;
        rights_ = other.rights_;
        granted_ = std::exchange(other.granted_, false);
    }
    return *this;
}

void RequestCharge::release() {
    if (owner_) owner_->give(bytes_, rights_);
    owner_ = nullptr;
}

RequestBudget::RequestBudget(std::size_t capacity, std::size_t unchecked,
                             std::size_t shareWithoutRights, std::size_t waitersWithoutRights)
    : capacity_(capacity),
      unchecked_(unchecked),
      shareWithoutRights_(shareWithoutRights),
      waitersWithoutRights_(waitersWithoutRights) {}

namespace {

// Room for `bytes` beside `held` within `bound`, in arithmetic that cannot wrap.
bool within(std::size_t held, std::size_t bytes, std::size_t bound) {
    return held <= bound && bytes <= bound - held;
}

}  // namespace

bool RequestBudget::fits(std::size_t bytes, Rights rights) const {
    if (rights == Rights::kShown) return held_ == 0 || within(held_, bytes, capacity_);
    // Those whose rights were not shown keep to their share, and let a request that showed
    // rights have the room it waits for first.
    return shown_.waiting == 0 && within(heldWithoutRights_, bytes, shareWithoutRights_) &&
           within(held_, bytes, capacity_);
}

RequestCharge RequestBudget::acquire(std::size_t bytes, Rights rights,
                                     std::chrono::milliseconds wait) {
    if (bytes <= unchecked_) return RequestCharge(nullptr, 0, rights);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::unique_lock<std::mutex> lock(mutex_);
    Queue& queue = rights == Rights::kShown ? shown_ : notShown_;
    // Refused at once: a document that can never fit in the share, or one that would wait
    // behind as many as may wait.
    if (rights == Rights::kNotShown &&
        (bytes > shareWithoutRights_ || queue.waiting >= waitersWithoutRights_))
        return RequestCharge();
    const std::uint64_t ticket = queue.nextTicket++;
    struct Waiting {
        std::size_t& count;
        explicit Waiting(std::size_t& c) : count(c) { ++count; }
        ~Waiting() { --count; }
    };
    {
        Waiting waiting(queue.waiting);
        while (queue.serving != ticket || !fits(bytes, rights)) {
            if (changed_.wait_until(lock, deadline) == std::cv_status::timeout &&
                (queue.serving != ticket || !fits(bytes, rights))) {
                // Gives up its place: when it is the one whose turn it is, the next one's turn
                // comes; a later ticket that times out is skipped when its turn comes.
                if (queue.serving == ticket)
                    ++queue.serving;
                else
                    queue.abandoned.push_back(ticket);
                skipAbandoned(queue);
                break;
            }
            skipAbandoned(queue);
        }
    }
    const bool granted = queue.serving == ticket && fits(bytes, rights);
    if (granted) {
        held_ += bytes;
        if (rights == Rights::kNotShown) heldWithoutRights_ += bytes;
        ++queue.serving;
        skipAbandoned(queue);
    }
    // The next in turn, or those kept back while this one waited, may go on.
    changed_.notify_all();
    return granted ? RequestCharge(this, bytes, rights) : RequestCharge();
}

void RequestBudget::skipAbandoned(Queue& queue) {
    for (auto it = std::find(queue.abandoned.begin(), queue.abandoned.end(), queue.serving);
         it != queue.abandoned.end();
         it = std::find(queue.abandoned.begin(), queue.abandoned.end(), queue.serving)) {
        queue.abandoned.erase(it);
        ++queue.serving;
    }
}

void RequestBudget::give(std::size_t bytes, Rights rights) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ -= bytes;
        if (rights == Rights::kNotShown) heldWithoutRights_ -= bytes;
    }
    changed_.notify_all();
}

std::size_t RequestBudget::held() {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
}

std::size_t RequestBudget::heldWithoutRights() {
    std::lock_guard<std::mutex> lock(mutex_);
    return heldWithoutRights_;
}

std::size_t RequestBudget::waiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return shown_.waiting + notShown_.waiting;
}

std::size_t RequestBudget::capacity() {
    std::lock_guard<std::mutex> lock(mutex_);
    return capacity_;
}

void RequestBudget::setCapacity(std::size_t capacity, std::size_t shareWithoutRights) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        capacity_ = capacity;
        shareWithoutRights_ = shareWithoutRights;
    }
    changed_.notify_all();
}
