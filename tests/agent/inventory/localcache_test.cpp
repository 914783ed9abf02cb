// The `created` stamp of the saved local inventory: calendar months from 01 to 12, in UTC.
#include "agent/inventory/localcache.h"

#include <gtest/gtest.h>

namespace {

TEST(CreatedStamp, MonthsRunFromJanuaryAsOneToDecemberAsTwelve) {
    const struct {
        std::time_t when;
        const char* text;
    } cases[] = {
        {1798761600, "2027-01-01 00:00:00"},  // the first second of a January
        {1798761599, "2026-12-31 23:59:59"},  // the last second of a December
        {951825909, "2000-02-29 12:05:09"},
        {0, "1970-01-01 00:00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(inv_handler::utcDateTimeText(c.when).str(), c.text);
}

}  // namespace
