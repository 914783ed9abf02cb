// The bytes of request documents in work before their rights are accepted, bounded together: a
// request takes a charge of its document's size before it is read, and gives it back once a
// handler accepted the caller's rights, or when it ends. Past the budget a request waits its turn
// for room (first come, first served) a short while, else it gets no charge and is answered as
// busy. A document small enough needs no room: the cap on workers bounds those. One request may
// take the whole budget when nothing else holds any of it. Thread-safe; a RequestBudget must
// outlive every charge it gave.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

class RequestBudget;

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
    RequestCharge(RequestBudget* owner, std::size_t bytes)
        : owner_(owner), bytes_(bytes), granted_(true) {}

    RequestBudget* owner_ = nullptr;  // null once released, or for a charge of no bytes
    std::size_t bytes_ = 0;
    bool granted_ = false;
};

class RequestBudget {
public:
    // capacity: bytes of documents held at once; unchecked: a document of at most this many
    // bytes is let through without a charge.
    RequestBudget(std::size_t capacity, std::size_t unchecked);
    RequestBudget(const RequestBudget&) = delete;
    RequestBudget& operator=(const RequestBudget&) = delete;

    // A charge of `bytes`, after waiting up to `wait` for room behind those that came first; an
    // empty charge when no room came.
    RequestCharge acquire(std::size_t bytes, std::chrono::milliseconds wait);

    std::size_t held();
    std::size_t capacity();
    // Requests waiting for room now.
    std::size_t waiting();
    // A new capacity applies to later charges; charges held stay valid.
    void setCapacity(std::size_t capacity);

private:
    friend class RequestCharge;
    void give(std::size_t bytes);
    // Moves the turn past tickets whose requests stopped waiting.
    void skipAbandoned();

    std::mutex mutex_;
    std::condition_variable roomMade_;
    std::size_t capacity_;         // bytes
    const std::size_t unchecked_;  // bytes
    std::size_t held_ = 0;         // bytes
    std::uint64_t nextTicket_ = 0;
    std::uint64_t serving_ = 0;  // the ticket whose turn it is; later ones wait behind it
    std::vector<std::uint64_t> abandoned_;  // tickets that stopped waiting before their turn
    std::size_t waiting_ = 0;
};
