// The bytes of request documents in work before their rights are accepted, bounded together: a
// request takes a charge of its document's size before it is read, and gives it back once a
// handler accepted the caller's rights, or when it ends. Past the budget a request waits its turn
// for room (first come, first served) a short while, else it gets no charge and is answered as
// busy. A document small enough needs no room: the cap on workers bounds those.
//
// Which requests carry rights is known only from their documents, so a request says whether the
// head of its document showed any (Rights). Requests that showed none share a part of the budget
// (shareWithoutRights): a document larger than that part is refused at once, at most
// waitersWithoutRights of them wait for room (later ones are refused at once), and none takes
// room while a request that showed rights waits for it. A request that showed rights may take
// the whole budget, and alone even more. Thread-safe; a RequestBudget must outlive every charge
// it gave.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

class RequestBudget;

// Whether the head of a request's document showed that its caller has rights.
enum class Rights { kShown, kNotShown };

// Bytes of one request held from the budget, or none. Movable, not copyable.
class RequestCharge {
public:
    RequestCharge() = default;
    ~RequestCharge() { release(); }
    RequestCharge(RequestCharge&& other) noexcept;
    RequestCharge& operator=(RequestCharge&& other) noexcept;
    RequestCharge(const RequestCharge&) = delete;
    RequestCharge& operator=(const RequestCharge&) = delete;

    // False for a request that got no room.
    explicit operator bool() const { return granted_; }
    // Gives the bytes back (at most once).
    void release();

private:
    friend class RequestBudget;
    RequestCharge(RequestBudget* owner, std::size_t bytes, Rights rights)
        : owner_(owner), bytes_(bytes), rights_(rights), granted_(true) {}

    RequestBudget* owner_ = nullptr;  // null once released, or for a charge of no bytes
    std::size_t bytes_ = 0;
    Rights rights_ = Rights::kNotShown;
    bool granted_ = false;
};

class RequestBudget {
public:
    // capacity: bytes of documents held at once; unchecked: a document of at most this many
    // bytes is let through without a charge; shareWithoutRights: bytes that requests whose
    // rights were not shown may hold together; waitersWithoutRights: how many of those may wait
    // for room at once.
    RequestBudget(std::size_t capacity, std::size_t unchecked, std::size_t shareWithoutRights,
                  std::size_t waitersWithoutRights);
    RequestBudget(const RequestBudget&) = delete;
    RequestBudget& operator=(const RequestBudget&) = delete;

    // A charge of `bytes`, after waiting up to `wait` for room behind those of the same rights
    // that came first; an empty charge when no room came.
    RequestCharge acquire(std::size_t bytes, Rights rights, std::chrono::milliseconds wait);

    // Bytes held now: by all requests, by those whose rights were not shown.
    std::size_t held();
    std::size_t heldWithoutRights();
    std::size_t capacity();
    // Requests waiting for room now.
    std::size_t waiting();
    // New bounds apply to later charges; charges held stay valid.
    void setCapacity(std::size_t capacity, std::size_t shareWithoutRights);

private:
    friend class RequestCharge;
    // The requests of one kind of rights waiting for room: served in the order of their tickets.
    struct Queue {
        std::uint64_t nextTicket = 0;
        std::uint64_t serving = 0;  // the ticket whose turn it is; later ones wait behind it
        std::vector<std::uint64_t> abandoned;  // tickets that stopped waiting before their turn
        std::size_t waiting = 0;
    };

    void give(std::size_t bytes, Rights rights);
    bool fits(std::size_t bytes, Rights rights) const;
    // Moves the turn past tickets whose requests stopped waiting.
    static void skipAbandoned(Queue& queue);

    std::mutex mutex_;
    std::condition_variable changed_;  // room came back, or a turn moved
    std::size_t capacity_;             // bytes
    const std::size_t unchecked_;      // bytes
    std::size_t shareWithoutRights_;   // bytes
    const std::size_t waitersWithoutRights_;
    std::size_t held_ = 0;               // bytes
    std::size_t heldWithoutRights_ = 0;  // bytes, a part of held_
    Queue shown_;
    Queue notShown_;
};
