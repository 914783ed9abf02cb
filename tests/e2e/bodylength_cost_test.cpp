// No claimed body length (CONTENT_LENGTH), true or lying, sizes the real ktagent's memory: over
// each table of claims its peak resident set grows far less than the lies it was told (a
// gigabyte and more). Memory is the growth of the daemon's peak (VmHWM after a reset).
#include <gtest/gtest.h>

#include <functional>

#include "tests/e2e/bodylength.h"
#include "tests/support/growth.h"

namespace e2e {
namespace {

class BodyLengthCostTest : public bodylength::BodyLengthTest {
protected:
    // The claims `work` sends, answered as their road answers them, and the daemon serving on
    // after them, within a quarter of a gigabyte more than before them.
    void expectSmall(const std::function<void()>& work) {
        const long grown = testsupport::peakGrowthKiB(pid_, [&] {
            work();
            expectServing();
        });
        ASSERT_GE(grown, 0);
        EXPECT_LT(grown, 256 * 1024) << "KiB: a claimed length sized memory";
    }
};

TEST_F(BodyLengthCostTest, XmlMethodsCimAndFormsHoldNoClaimedLength) {
    start();
    expectSmall([&] { expectBodiesThatArrivedRead(); });
}

TEST_F(BodyLengthCostTest, LiteRepositoryMethodsHoldNoClaimedLength) {
    startLite();
    expectSmall([&] { expectLiteAnswers(false); });
}

TEST_F(BodyLengthCostTest, RequestDocumentsThroughAFileHoldNoClaimedLength) {
    startLite();
    expectSmall([&] {
        expectLiteAnswers(true);
        expectOversizedFileRefused();
    });
}

}  // namespace
}  // namespace e2e
