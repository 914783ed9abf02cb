// What refusing a hostile catalog answer costs the extended inventory in memory: no answer takes
// much to refuse (a large entity once took gigabytes). A memory figure, apart from the tests of
// what each answer gives.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <iostream>

#include "agent/inventory/extendedinventory.h"
#include "agent/inventory/invhandler.h"
#include "foundation/smcfg.h"
#include "tests/agent/inventory/corlinkenv.h"
#include "tests/agent/inventory/repo/extendedinventoryfixture.h"
#include "tests/support/growth.h"

namespace {

using extendedinventorytest::ExtendedInventory;

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new invtest::CorlinkEnvironment);

// The stand-in's switches as a test begins, the catalog answer last.
constexpr char kDefaults[] =
    "reset=1&no-login=0&server-kind=2&version-status=200&version-protected=&"
    "status-page-status=200&getkey-status=200&version-first-404=0&";

TEST_F(ExtendedInventory, HostileAnswersTakeLittleMemoryToRefuse) {
    if (testsupport::kSanitized) GTEST_SKIP() << "a sanitizer's allocator keeps what is freed";
    const char* const answers[] = {
        "deep",       "deep-utf16",           "deep-pi",     "deep-padded", "laughs",
        "big-entity", "big-entity-attribute", "big-default", "attributes"};
    settings();
    for (const char* answer : answers) {
        SCOPED_TRACE(answer);
        configure(std::string(kDefaults) + "catalog-answer=" + answer);
        invtest::ServedRequest served;
        SmCfg cfg(nullptr);
        std::int32_t code = 0;
        const long grown = testsupport::peakGrowthKiB(getpid(), [&] {
            // Waits for the exchange's end, the reading of the answer included.
            EXPECT_EQ(inv_handler::getExtendedInventoryDOM(
                          local_.doc(), served.handler(), cfg, &code, nullptr,
                          inv_handler::ExtensionRequest(std::chrono::steady_clock::now() +
                                                        std::chrono::hours(1))),
                      nullptr);
        });
        ASSERT_GE(grown, 0);
        std::cout << "[ figures  ] " << answer << ": memory peak grew by " << grown << " KiB\n";
        EXPECT_LT(grown, 256 * 1024);
    }
}

}  // namespace
