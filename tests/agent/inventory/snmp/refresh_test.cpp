// The refresh's result codes with the real peers: a snmpd for the host agents and the repository
// stand-in over TLS, with its not-modified answers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "agent/inventory/invhandler.h"
#include "agent/inventory/localcache.h"
#include "agent/inventory/localinventory.h"
#include "foundation/hostinfo.h"
#include "foundation/paths.h"
#include "foundation/smcfg.h"
#include "tests/agent/inventory/corlinkenv.h"
#include "tests/agent/inventory/snmp/snmpfixture.h"
#include "tests/support/mgmthost.h"
#include "tests/support/tempdir.h"

namespace {

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new invtest::CorlinkEnvironment);

using testsupport::SnmpAgent;
using testsupport::SnmpRows;

// Which file a path names and when it was last written; a rename gives another inode.
std::string identity(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return "";
    return std::to_string(st.st_ino) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec);
}

class Refresh : public invtest::SnmpTest {
protected:
    void SetUp() override {
        SnmpTest::SetUp();
        inv_handler::resetLocalCacheForTests();
        ASSERT_TRUE(testsupport::writeFile(
            OsUtil::getEtcDir().str() + "sm/xsl/identity.xsl",
            testsupport::readFile(testsupport::sourceDir() + "/data/identity.xsl")));
        work_ = std::make_unique<testsupport::TempDir>("invrefresh-host");
        offer_ = work_->sub("offer.json");
        testsupport::writeFile(offer_, "{}");
        testsupport::MgmtHostOptions options;
        options.fixedPorts = true;
        options.extraArgs = {"--catalog-offer", offer_};
        host_ = std::make_unique<testsupport::MgmtHost>(work_->path(), options);
    }
    void TearDown() override {
        host_.reset();
        SnmpTest::TearDown();
    }
    int refresh(const std::string& bundle) {
        invtest::writeSettings({{"softwareRepository", host_->address()},
                                {"referenceBundlekit", bundle},
                                {"srLoginAccountName", "admin"},
                                {"srLoginPassword", "secret"},
                                {"usernamepassword", "yes"}});
        invtest::ServedRequest served;
        return inv_handler::refreshInventory(served.handler());
    }

    std::unique_ptr<testsupport::TempDir> work_;
    std::string offer_;
    std::unique_ptr<testsupport::MgmtHost> host_;
};

TEST_F(Refresh, CodesOfTheRepositorysAnswersAndOfTheirReuse) {
    SnmpAgent agent(SnmpRows::typical());
    ASSERT_TRUE(agent.started());
    const std::string described =
        "{\"bundle\": {\"name\": \"Reference bundle\", \"packages\": [\"a.rpm\"]}}";
    const struct {
        const char* what;
        const char* bundle;
        std::string offer;
        int code;
        bool cacheWritten;
    } steps[] = {
        {"no reference bundle", "", "{}", inv_handler::kRefreshNoBundle, true},
        {"nothing changed: the repository answers 304", "", "{}", inv_handler::kRefreshNoBundle,
         false},
        {"a bundle the repository describes", "b.xml", described, inv_handler::kRefreshBundleKnown,
         true},
        {"the same, not modified", "b.xml", described, inv_handler::kRefreshBundleKnown, false},
        {"a bundle it does not describe", "c.xml", "{}", inv_handler::kRefreshBundleEmpty, true},
        {"the same, not modified", "c.xml", "{}", inv_handler::kRefreshBundleEmpty, false},
    };
    const std::string cache = inv_handler::getExtendedCachePath().str();
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        testsupport::writeFile(offer_, s.offer);
        const std::string before = identity(cache);
        EXPECT_EQ(refresh(s.bundle), s.code);
        EXPECT_EQ(identity(cache) != before, s.cacheWritten);
        EXPECT_EQ(inv_handler::getCurrentInventoryPath().str(), cache);
        EXPECT_EQ(inv_handler::getInventoryCacheStamps().catalogStamp.str(), "stamp-1");
    }
    // A change of the local document (the bundle named) asks for a whole answer again.
    std::size_t stamped = 0;
    for (const std::string& r : host_->requests())
        stamped += r.rfind("POST /ktrepository/catalog?stamp=stamp-1 ", 0) == 0;
    EXPECT_EQ(stamped, 3u);

    // An answer that cannot be stored: 0, the stamps of the earlier answer forgotten.
    ASSERT_TRUE(std::filesystem::remove(cache));
    ASSERT_TRUE(std::filesystem::create_directory(cache));
    EXPECT_EQ(refresh("d.xml"), inv_handler::kRefreshFailed);
    EXPECT_TRUE(std::filesystem::is_directory(cache));
    EXPECT_TRUE(inv_handler::getInventoryCacheStamps().catalogStamp.isEmpty());
    EXPECT_EQ(loggedEvents(703).size(), 1u);
}

// The retrieval with the host agents and the repository: the extended document (the model the
// agents report in the request), or the local document with the request's error code.
TEST_F(Refresh, RetrievalGivesTheExtendedDocumentOrTheRequestsErrorCode) {
    SnmpRows rows = SnmpRows::typical();
    rows.model = "ProLiant 42 Gen9";
    SnmpAgent agent(rows);
    ASSERT_TRUE(agent.started());
    auto settings = [this](const std::string& account) {
        invtest::writeSettings({{"softwareRepository", host_->address()},
                                {"srLoginAccountName", account},
                                {"srLoginPassword", "secret"},
                                {"usernamepassword", "yes"}});
    };
    auto holds = [](xercesc::DOMDocument* doc, const char16_t* name) {
        return doc->getElementsByTagName(name)->getLength() > 0;
    };
    settings("admin");
    {
        invtest::ServedRequest served;
        SmCfg cfg(nullptr);
        xercesc::DOMDocument* document = nullptr;
        EXPECT_EQ(inv_handler::getInventoryDOM(served.handler(), document, cfg), 2);
        ASSERT_NE(document, nullptr);
        EXPECT_TRUE(holds(document, u"ktrm_catalog_timestamp"));
        std::string body;
        for (const std::string& r : host_->requests())
            if (r.rfind("POST /ktrepository/catalog", 0) == 0) body = r;
        EXPECT_NE(body.find("<Model_Number value=\"ProLiant 42 Gen9\"/>"), std::string::npos)
            << body;
    }
    // A kind-1 server refusing an account of another name: code 9 and the local document. The
    // server forgets the earlier account's session.
    std::string out;
    OsUtil::runProcessOutput(
        {"/usr/bin/curl", "-s", "--cacert", testsupport::MgmtHost::certsDir() + "/clientca.pem",
         host_->httpsUrl("/_config?reset=1&server-kind=1&version-protected=401")},
        out);
    settings("guest");
    invtest::ServedRequest served;
    SmCfg cfg(nullptr);
    xercesc::DOMDocument* document = nullptr;
    EXPECT_EQ(inv_handler::getInventoryDOM(served.handler(), document, cfg), 9);
    ASSERT_NE(document, nullptr);
    EXPECT_FALSE(holds(document, u"ktrm_catalog_timestamp"));
    EXPECT_TRUE(holds(document, u"swItemList"));
    EXPECT_EQ(loggedEvents(103).size(), 1u);
}

}  // namespace
