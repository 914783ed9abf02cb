// A catalog far past the reader's bounds, through the real ktagent: refused with the agent's
// memory peak bounded (a memory figure, apart from the other tests of a hostile repository).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "foundation/outsidexml.h"
#include "tests/e2e/hostilerepository.h"
#include "tests/support/growth.h"

namespace e2e {
namespace {

using hostilerepository::HostileRepositoryTest;
using hostilerepository::kGuardMs;
using testsupport::readFile;

// A well-formed catalog of 100 MB (about 1.4 million items): refused as too large for the agent,
// in words, with the agent's peak memory bounded, the cached catalog kept and shown, the next
// answer read as ever.
TEST_F(HostileRepositoryTest, ACatalogPastTheReadersBoundsIsRefused) {
    // The page waits a minute for the repository (its 20 s scaled); the exchange reads the
    // 100 MB whether or not the page still waits then.
    start({{"QVKTATIMESCALE", "3"}});
    const cgifront::Reply first = request(page(), {}, kGuardMs);
    ASSERT_TRUE(first.prefixFlags & 1) << first.header << first.body;
    const std::string cached = readFile(etc("sm/cache/srextinv.xml"));
    ASSERT_FALSE(cached.empty());

    configure("catalog-answer=huge");
    cgifront::Reply shown;
    const std::string kRefusal = "HTTP_STATUS: 200, answer too large for the agent: more than " +
                                 std::to_string(Xml::kMaxPeerNodes) + " nodes";
    // The page and the refusal's report (by the page, or by the exchange when it read the
    // answer after the page stopped waiting, on a loaded machine).
    const long grown = testsupport::peakGrowthKiB(pid_, [&] {
        shown = request(page("clear=true"), {}, kGuardMs);
        const auto guard = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGuardMs);
        while (logText().find(kRefusal) == std::string::npos &&
               std::chrono::steady_clock::now() < guard)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
    ASSERT_TRUE(shown.prefixFlags & 1) << shown.header << shown.body;
    // The catalog cached before stands in, saying why the new one was not taken (or that it is
    // awaited, when the page stopped waiting before the refusal).
    const std::string html = readFile(shown.body);
    EXPECT_TRUE(html.find("The repository's answer was not taken (answer too large for the "
                          "agent: more than") != std::string::npos ||
                html.find("The repository's answer is still awaited") != std::string::npos)
        << html;
    EXPECT_EQ(html.find("No repository answer"), std::string::npos) << html;
    EXPECT_EQ(readFile(etc("sm/cache/srextinv.xml")), cached);
    const std::string log = logText();
    EXPECT_NE(log.find("<msgid>103</msgid>"), std::string::npos) << log;
    EXPECT_NE(log.find(kRefusal), std::string::npos) << log;
    EXPECT_EQ(log.find("<msgid>703</msgid>"), std::string::npos) << log;
    // The agent took 2.85 GB for this catalog when its tree had no bound.
    ASSERT_GE(grown, 0);
    if (!testsupport::kSanitized) {
        EXPECT_LT(grown, 512 * 1024) << "KiB";
    }

    configure("catalog-answer=ok");
    const cgifront::Reply again = request(page("clear=true"), {}, kGuardMs);
    ASSERT_TRUE(again.prefixFlags & 1);
    EXPECT_EQ(readFile(again.body).find("No repository answer"), std::string::npos);
}

}  // namespace
}  // namespace e2e
