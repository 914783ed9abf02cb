// A catalog far past the reader's bounds, through the real ktagent: refused with the agent's
// memory peak bounded (a memory figure, apart from the other tests of a hostile repository).
#include <gtest/gtest.h>

#include <string>

#include "foundation/outsidexml.h"
#include "tests/e2e/hostilerepository.h"
#include "tests/support/growth.h"

namespace e2e {
namespace {

using hostilerepository::HostileRepositoryTest;
using hostilerepository::kGuardMs;
using testsupport::readFile;

// A well-formed catalog of 100 MB (about 1.4 million items): refused as unreadable with the
// agent's peak memory bounded, the cached catalog kept, the next answer read as ever.
TEST_F(HostileRepositoryTest, ACatalogPastTheReadersBoundsIsRefused) {
    // The page waits a minute for the repository (its 20 s scaled): long enough for the 100 MB
    // to come on a loaded machine, so that they are read, not left to the exchange alone.
    start({{"QVKTATIMESCALE", "3"}});
    const cgifront::Reply first = request(page(), {}, kGuardMs);
    ASSERT_TRUE(first.prefixFlags & 1) << first.header << first.body;
    const std::string cached = readFile(etc("sm/cache/srextinv.xml"));
    ASSERT_FALSE(cached.empty());

    configure("catalog-answer=huge");
    cgifront::Reply shown;
    const long grown = testsupport::peakGrowthKiB(
        pid_, [&] { shown = request(page("clear=true"), {}, kGuardMs); });
    ASSERT_TRUE(shown.prefixFlags & 1) << shown.header << shown.body;
    EXPECT_NE(readFile(shown.body).find("No repository answer"), std::string::npos);
    EXPECT_EQ(readFile(etc("sm/cache/srextinv.xml")), cached);
    const std::string log = logText();
    EXPECT_NE(log.find("<msgid>703</msgid>"), std::string::npos) << log;
    EXPECT_NE(log.find("more than " + std::to_string(Xml::kMaxPeerNodes) + " nodes"),
              std::string::npos)
        << log;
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
