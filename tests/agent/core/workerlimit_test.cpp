// The cap on workers: requests count among those without rights from their slot on, so that
// those on their way to a refusal never hold the part kept for requests with rights.
#include "agent/core/workerlimit.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(WorkerLimit, ThePartKeptForRightsIsNeverHeldByRequestsNotKnownToHaveThem) {
    WorkerLimit limit(4, 2);
    std::vector<WorkerSlot> slots;
    slots.push_back(limit.tryAcquire());
    slots.push_back(limit.tryAcquire());
    ASSERT_TRUE(slots[0] && slots[1]);
    EXPECT_EQ(limit.activeWithoutRights(), 2);
    // The share is full: a further request not known to have rights gets none, and takes
    // nothing of the total meanwhile.
    EXPECT_FALSE(limit.tryAcquire());
    EXPECT_EQ(limit.active(), 2);
    EXPECT_EQ(limit.activeWithoutRights(), 2);
    // Requests whose heads showed rights take the part kept, up to the cap.
    slots.push_back(limit.tryAcquireWithRights());
    slots.push_back(limit.tryAcquireWithRights());
    ASSERT_TRUE(slots[2] && slots[3]);
    EXPECT_FALSE(limit.tryAcquireWithRights());
    EXPECT_EQ(limit.active(), 4);

    // A slot whose request showed rights after it was taken leaves the share without rights.
    slots[0].showsRights();
    EXPECT_EQ(limit.activeWithoutRights(), 1);
    slots[3].release();
    WorkerSlot again = limit.tryAcquire();
    EXPECT_TRUE(again);
    EXPECT_TRUE(again.withoutRights());
    slots.clear();
    again.release();
    EXPECT_EQ(limit.active(), 0);
    EXPECT_EQ(limit.activeWithoutRights(), 0);
}

}  // namespace
