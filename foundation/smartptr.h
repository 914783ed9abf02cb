// Reference-counted owners: every copy of a smartPtr shares one heap Holder {pointer, refs};
// the last release deletes the pointee (array form when n is 1) and the holder. Counts change
// only through OsUtil::atomicIncrement/atomicDecrement, so copies sharing a holder may be made
// and dropped on different threads; one smartPtr object itself is not for concurrent change.
#pragma once

#include <cstdint>
#include <type_traits>

#include "foundation/namedlock.h"

template <class T, int n>
class smartPtr {
public:
    struct Holder {
        T* ptr;
        int refs;
    };

    // Also a null p gets a holder.
    smartPtr(T* p = nullptr) : holder_(new Holder{p, 0}) { holder_->refs = 1; }
    smartPtr(const smartPtr& other) : holder_(nullptr) { *this = other; }
    virtual ~smartPtr() { release(holder_); }

    smartPtr& operator=(const smartPtr& other) {
        if (&other == this) return *this;
        Holder* old = holder_;
        holder_ = other.holder_;
        if (holder_) OsUtil::atomicIncrement(holder_->refs);
        release(old);
        return *this;
    }

    smartPtr& operator=(T* p) {
        if (holder_ && holder_->ptr == p) return *this;
        Holder* fresh = new Holder{p, 0};  // before releasing, so a failure leaves us as we were
        release(holder_);
        holder_ = fresh;
        holder_->refs = 1;
        return *this;
    }

    T* get() const { return holder_->ptr; }
    T* operator->() const { return holder_->ptr; }
    bool isNull() const { return !holder_ || !holder_->ptr; }

private:
    static void release(Holder* h) {
        if (!h) return;
        // The count is read only through the counter operation: other threads change it.
        // A count of 0 (never shared) goes below 0 here and is released like one that reaches 0.
        if (OsUtil::atomicDecrement(h->refs) > 0) return;
        if (h->ptr) {
            if constexpr (n == 1) {
                delete[] h->ptr;
            } else {
                delete h->ptr;
            }
        }
        delete h;
    }

    Holder* holder_;
};

// An owned array of T, zero-filled when built from a count.
template <class T>
class BufSmartPtr_t : public smartPtr<T, 1> {
public:
    BufSmartPtr_t(T* p = nullptr) : smartPtr<T, 1>(p) {}
    explicit BufSmartPtr_t(unsigned int count) : smartPtr<T, 1>(new T[count]()) {}
    using smartPtr<T, 1>::operator=;
};

// An owned byte array with its length; it carries no terminating zero of its own.
class byteBufSmartPtr_t : public BufSmartPtr_t<unsigned char> {
public:
    byteBufSmartPtr_t() : BufSmartPtr_t<unsigned char>(static_cast<unsigned char*>(nullptr)) {}
    explicit byteBufSmartPtr_t(std::uint32_t size)
        : BufSmartPtr_t<unsigned char>(static_cast<unsigned int>(size)), size_(size) {}
    byteBufSmartPtr_t(const byteBufSmartPtr_t& other) = default;
    byteBufSmartPtr_t& operator=(const byteBufSmartPtr_t& other) {
        if (&other != this) {
            size_ = other.size_;
            BufSmartPtr_t<unsigned char>::operator=(other);
        }
        return *this;
    }

    std::uint32_t size() const { return size_; }

private:
    std::uint32_t size_ = 0;
};
