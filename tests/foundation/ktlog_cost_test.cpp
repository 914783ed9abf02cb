// What huge texts cost the log writer, counted on the calling thread: its memory peak and its
// work are those of the bounds it keeps, however long the texts it was given.
#include <gtest/gtest.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "foundation/ktlog.h"
#include "tests/foundation/logtestutil.h"
#include "tests/support/growth.h"

namespace {

using logtest::LogTest;

TEST_F(LogTest, HugeTextsCostTheWriterWhatItKeeps) {
    ktLog log(logPath, "", "ktalog", "1.0", "KTA");
    const KTALog::DataEvent small(8, std::string(2 << 20, '<'));
    KTALog::DataEvent large(8, std::string(8 << 20, '<'));
    large.taskId = std::string(4 << 20, '&');
    large.userId = large.taskId;
    if (!testsupport::kSanitized) {
        const long grown = testsupport::peakGrowthKiB(getpid(), [&] { log.Write(large); });
        ASSERT_GE(grown, 0);
        // Before the bounds, the escaped copies of the 8 MB text took several hundred MB; one
        // copy of the task id would take 20.
        EXPECT_LT(grown, 8 * 1024);
    }
    // Four times the data and two texts of 4 MB more: the work of the same bounded entry. A
    // writer that escaped or copied the whole texts first would do at least four times the work.
    const auto meter = testsupport::WorkMeter::thisThread();
    const testsupport::Growth g = testsupport::growthOf(
        *meter, [&] { log.Write(small); }, [&] { log.Write(large); });
    std::cout << "[ figures  ] " << meter->road() << "; 2 MB, then 8 MB and two of 4 MB: " << g
              << "\n";
    // A sanitizer's checks on the larger texts' bytes widen the CPU measure's allowance, still
    // below the four times of a writer that copied them whole.
    EXPECT_LT(g.ratio, meter->allowance(1.3, testsupport::kSanitized ? 3.0 : 2.0)) << g;
}

}  // namespace
