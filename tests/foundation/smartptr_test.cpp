/*
 * Tests smartPtr, a reference-counted pointer: copies share one object, and the last release
 * destroys it. With the second template argument 0, a Derived held as Tracked is destroyed through
 * its virtual destructor. With 1, an array of three Elements is destroyed element by element. The
 * global counters record live Tracked objects and destructor runs, and SetUp zeroes them so each
 * test counts only its own objects. The buffer types allocate a zero-filled block of a given size
 * that their copies share.
 */
#include "foundation/smartptr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Atomic because the thread test creates and destroys Tracked objects on several threads at once.
std::atomic<int> gAlive{0};
std::atomic<int> gDerivedDeleted{0};
std::atomic<int> gArrayDeleted{0};

struct Tracked {
    Tracked() { ++gAlive; }
    virtual ~Tracked() { --gAlive; }
    int value = 0;
};

struct Derived : Tracked {
    ~Derived() override { ++gDerivedDeleted; }
};

struct Element {
    ~Element() { ++gArrayDeleted; }
};

class SmartPtrTest : public testing::Test {
protected:
    void SetUp() override {
        gAlive = 0;
        gDerivedDeleted = 0;
        gArrayDeleted = 0;
    }
};

}  // namespace

TEST_F(SmartPtrTest, NullAndSelfAssignment) {
    {
        smartPtr<Tracked, 0> p(nullptr);
        EXPECT_TRUE(p.isNull());
        smartPtr<Tracked, 0> copy(p);
        EXPECT_TRUE(copy.isNull());
        p = nullptr;  // the pointer already held: nothing changes
        EXPECT_TRUE(p.isNull());
    }
    // Assigning the raw pointer already held, and assigning p to itself, must not release the
    // count. Otherwise the object would be deleted while p still holds it, and gAlive would be 0.
    Tracked* raw = new Tracked;
    smartPtr<Tracked, 0> p(raw);
    p = raw;
    p = p;
    EXPECT_EQ(p.get(), raw);
    EXPECT_EQ(gAlive, 1);
}

TEST_F(SmartPtrTest, CopiesShareAndLastReleaseDeletes) {
    {
        smartPtr<Tracked, 0> a(new Tracked);
        smartPtr<Tracked, 0> b(a);
        a->value = 7;
        EXPECT_EQ(b->value, 7);

        // A new raw pointer in one copy leaves the other with the old object alone.
        a = new Tracked;
        EXPECT_EQ(gAlive, 2);
        EXPECT_EQ(b->value, 7);
        b = a;  // drops the old object
        EXPECT_EQ(gAlive, 1);
        EXPECT_EQ(a.get(), b.get());
    }
    EXPECT_EQ(gAlive, 0);

    {
        smartPtr<Tracked, 0> a(new Tracked);
        smartPtr<Tracked, 0> b(a);
        // Assigning a copy of the same object keeps the count at 2. If it added a reference
        // without releasing one, the object would outlive the scope and gAlive would stay 1.
        a = b;  // shared count stays at 2: one release keeps it alive
        { smartPtr<Tracked, 0> gone(a); }
        a = nullptr;
        EXPECT_EQ(gAlive, 1);
    }
    EXPECT_EQ(gAlive, 0);
}

TEST_F(SmartPtrTest, DeletionForms) {
    { smartPtr<Tracked, 0> p(new Derived); }
    EXPECT_EQ(gDerivedDeleted, 1);
    EXPECT_EQ(gAlive, 0);
    {
        smartPtr<Element, 1> arr(new Element[3]);
        smartPtr<Element, 1> copy(arr);
    }
    EXPECT_EQ(gArrayDeleted, 3);
}

TEST_F(SmartPtrTest, Buffers) {
    byteBufSmartPtr_t empty;
    EXPECT_TRUE(empty.isNull());
    EXPECT_EQ(empty.size(), 0u);
    // A size of zero still allocates, so the buffer is not null. Only the default constructor
    // gives a null one.
    byteBufSmartPtr_t zero(0u);
    EXPECT_FALSE(zero.isNull());
    EXPECT_EQ(zero.size(), 0u);

    byteBufSmartPtr_t bytes(4u);
    EXPECT_EQ(bytes.get()[3], 0);
    byteBufSmartPtr_t copy(bytes);
    EXPECT_EQ(copy.size(), 4u);
    empty = bytes;
    EXPECT_EQ(empty.size(), 4u);
    empty.get()[1] = 9;
    EXPECT_EQ(bytes.get()[1], 9);

    BufSmartPtr_t<wchar_t> wide(5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(wide.get()[i], 0);
    BufSmartPtr_t<wchar_t> other(wide);
    other.get()[2] = L'x';
    EXPECT_EQ(wide.get()[2], L'x');
    // Assigning a new raw array releases the first one, which is the only reference to it.
    BufSmartPtr_t<char> text(new char[2]());
    text = new char[3]();
    EXPECT_FALSE(text.isNull());
}

// In each round, the creator's copy leaves scope while eight threads copy and assign their own
// copies. The object must be deleted exactly once, so gAlive is 0 after the joins.
TEST_F(SmartPtrTest, CopiesAcrossThreadsDeleteExactlyOnce) {
    constexpr int kThreads = 8, kRounds = 500;
    for (int round = 0; round < 3; ++round) {
        std::vector<std::thread> threads;
        {
            smartPtr<Tracked, 0> shared(new Tracked);
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([copy = shared]() {
                    for (int i = 0; i < kRounds; ++i) {
                        smartPtr<Tracked, 0> local(copy);
                        smartPtr<Tracked, 0> other;
                        other = local;
                        EXPECT_FALSE(other.isNull());
                    }
                });
            }
        }  // the creator lets go while the threads still copy
        for (auto& t : threads) t.join();
        EXPECT_EQ(gAlive, 0);
    }
}
