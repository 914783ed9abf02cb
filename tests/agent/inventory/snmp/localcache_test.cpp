// The local-inventory cache and the refresh against a real snmpd.
#include "agent/inventory/localcache.h"

#include <gtest/gtest.h>

#include "agent/inventory/invhandler.h"
#include "foundation/paths.h"
#include "tests/agent/inventory/snmp/snmpfixture.h"
#include "tests/support/tempdir.h"

namespace {

using testsupport::SnmpAgent;
using testsupport::SnmpRows;

// Each test starts with the local cache reset and with the identity stylesheet copied from the
// test data into sm/xsl under the etc directory.
class LocalCache : public invtest::SnmpTest {
protected:
    void SetUp() override {
        SnmpTest::SetUp();
        inv_handler::resetLocalCacheForTests();
        ASSERT_TRUE(testsupport::writeFile(
            OsUtil::getEtcDir().str() + "sm/xsl/identity.xsl",
            testsupport::readFile(testsupport::sourceDir() + "/data/identity.xsl")));
    }
    std::string stored() const {
        return testsupport::readFile(inv_handler::getLocalCachePath().str());
    }
    // The 19 characters after utcDateTime=" (13 characters long), or empty when the attribute is
    // missing; the test expects a dash at index 4 and a month at 5 and 6.
    static std::string created(const std::string& text) {
        const std::size_t at = text.find("utcDateTime=\"");
        return at == std::string::npos ? "" : text.substr(at + 13, 19);
    }
};

TEST_F(LocalCache, SavedOnlyWhenTheContentChanges) {
    SnmpRows rows = SnmpRows::typical();
    SnmpAgent agent(rows);
    ASSERT_TRUE(agent.started());
    // With neither repository nor bundle set, the refresh stops at the local document, and the
    // current inventory path is then the local cache.
    invtest::writeSettings({{"softwareRepository", ""}, {"referenceBundlekit", ""}});
    {
        invtest::ServedRequest served;
        EXPECT_EQ(inv_handler::refreshInventory(served.handler()), inv_handler::kRefreshLocalOnly);
    }
    const std::string first = stored();
    // `created` first, `bundle` (without attributes) last; the page shows this file.
    EXPECT_EQ(first.find("<softwareInventory version=\"2.0\"><created utcDateTime=\""),
              first.find("<softwareInventory"));
    EXPECT_NE(first.find("<bundle/></softwareInventory>"), std::string::npos) << first;
    EXPECT_EQ(inv_handler::getCurrentInventoryPath().str(), inv_handler::getLocalCachePath().str());
    const std::string stamp = created(first);
    ASSERT_EQ(stamp.size(), 19u);
    EXPECT_EQ(stamp[4], '-');
    const int month = std::stoi(stamp.substr(5, 2));
    EXPECT_TRUE(month >= 1 && month <= 12) << stamp;

    // Unchanged content: nothing written, the page map and stamps kept.
    inv_handler::setInventoryPage("k", "page");
    inv_handler::setInventoryCacheStamps({uString("repo"), uString("s1")});
    // A second's wait means any rewrite would carry a different stamp, so an identical file below
    // shows nothing was written.
    sleep(1);
    {
        invtest::ServedRequest served;
        inv_handler::refreshInventory(served.handler());
    }
    EXPECT_EQ(stored(), first);
    EXPECT_EQ(inv_handler::getInventoryPage("k").str(), "page");
    EXPECT_EQ(inv_handler::getInventoryCacheStamps().catalogStamp.str(), "s1");

    // One version changes: rewritten with a new stamp, page map and stamps emptied.
    rows.software[0].version = "7.3.3-0";
    agent.serve(rows);
    {
        invtest::ServedRequest served;
        inv_handler::refreshInventory(served.handler());
    }
    EXPECT_NE(stored().find("7.3.3-0"), std::string::npos);
    // A changed document is written with a new stamp, and the page map and both cache stamps set
    // above are cleared.
    EXPECT_NE(created(stored()), stamp);
    EXPECT_TRUE(inv_handler::getInventoryPage("k").isEmpty());
    EXPECT_TRUE(inv_handler::getInventoryCacheStamps().catalogStamp.isEmpty());
    EXPECT_TRUE(inv_handler::getInventoryCacheStamps().repositoryName.isEmpty());
}

TEST_F(LocalCache, RefreshCodesWithoutARepositoryAnswer) {
    invtest::writeSettings({{"softwareRepository", "127.0.0.1"}, {"referenceBundlekit", "b.xml"}});
    {
        // Probe readings that differ: no local document.
        SnmpRows rows = SnmpRows::typical();
        // Differing probe readings fail the refresh before any local document is stored.
        rows.probeStep = 1;
        SnmpAgent agent(rows);
        ASSERT_TRUE(agent.started());
        invtest::ServedRequest served;
        EXPECT_EQ(inv_handler::refreshInventory(served.handler()), inv_handler::kRefreshFailed);
        EXPECT_FALSE(OsUtil::isFile(inv_handler::getLocalCachePath()));
    }
    SnmpAgent agent(SnmpRows::typical());
    ASSERT_TRUE(agent.started());
    invtest::ServedRequest served;
    // Nothing listens on the repository's port: no extended inventory, the local one saved.
    EXPECT_EQ(inv_handler::refreshInventory(served.handler()), inv_handler::kRefreshNoExtended);
    // Here the bundle element takes its file and repository from the settings; with neither set it
    // has no attributes.
    EXPECT_NE(stored().find("<bundle fileName=\"b.xml\" repoName=\"127.0.0.1\"/>"),
              std::string::npos)
        << stored();
    // No extended cache file is left when the repository does not answer.
    EXPECT_FALSE(OsUtil::isFile(inv_handler::getExtendedCachePath()));
}

}  // namespace
