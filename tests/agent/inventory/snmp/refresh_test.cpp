// The refresh's result codes with the real peers: a snmpd for the host agents and the repository
// stand-in over TLS, with its not-modified answers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "agent/inventory/catalogexchange.h"
#include "agent/inventory/extendedinventory.h"
#include "agent/inventory/invhandler.h"
#include "agent/inventory/localcache.h"
#include "agent/inventory/localinventory.h"
#include "agent/inventory/softwarestatus.h"
#include "foundation/hostinfo.h"
#include "foundation/paths.h"
#include "foundation/smcfg.h"
#include "foundation/xpath.h"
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

    // Changes switches of the running stand-in.
    void configure(const std::string& query) {
        std::string out;
        OsUtil::runProcessOutput({"/usr/bin/curl", "-s", host_->httpUrl("/_config?" + query)}, out);
        ASSERT_EQ(out, "ok") << query;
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

// An answer not taken, late or refused, leaves the request the catalog cached last for the
// repository, with the time it was read, why the answer was not taken and its busy mark; an
// answer the repository itself failed leaves none. The status query takes the status of the
// newest catalog read for the repository: the one cached, or a later answer of its own call.
TEST_F(Refresh, AnAnswerNotTakenLeavesTheCatalogCachedLastSayingWhy) {
    SnmpAgent agent(SnmpRows::typical());
    ASSERT_TRUE(agent.started());
    testsupport::writeFile(offer_, "{\"status\": \"1\", \"busy\": true}");
    ASSERT_EQ(refresh(""), inv_handler::kRefreshNoBundle);
    const inv_handler::CachedCatalog cached = inv_handler::getCachedCatalog();
    ASSERT_EQ(cached.readAt.str().size(), 19u);
    ASSERT_TRUE(cached.busy);

    const std::string extended = inv_handler::getExtendedCachePath().str();
    const std::string local = inv_handler::getLocalCachePath().str();
    const struct {
        const char* what;
        std::string answer;     // the catalog's answer (catalog-answer=...)
        bool ofThisRepository;  // the cached catalog's record names the repository set
        bool standsIn;
        const char* refused;
    } rows[] = {
        {"cut short", "cut-unframed", true, true, "answer cut short"},
        {"in a refused coding", "chunked", true, true, "answer malformed: refused coding"},
        {"past the reader's node bound", "items&shape-count=20000", true, true,
         "answer too large for the agent"},
        {"not well-formed", "malformed", true, true, "answer malformed"},
        {"cut short, a catalog of another repository cached", "cut-unframed", false, false, ""},
        {"a failure of the repository's", "500", true, false, ""},
        {"no inventory in the answer", "nooutput", true, false, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        configure("catalog-answer=" + r.answer);
        inv_handler::CachedCatalog record = cached;
        if (!r.ofThisRepository) record.repository = uString("10.9.8.7");
        inv_handler::setCachedCatalog(record);
        invtest::ServedRequest served;
        // A deadline past the exchange's end: what the answer was decides, not the machine's pace
        // (a slow reading would make the answer late instead).
        const inv_handler::Refresh out = inv_handler::refresh(
            served.handler(),
            inv_handler::ExtensionRequest(std::chrono::steady_clock::now() + std::chrono::hours(1)));
        EXPECT_EQ(out.result, inv_handler::kRefreshNoExtended);
        EXPECT_EQ(out.document.str(), r.standsIn ? extended : local);
        EXPECT_EQ(out.catalogReadAt.str(), r.standsIn ? cached.readAt.str() : "");
        EXPECT_EQ(out.catalogRefused, r.refused);
        EXPECT_EQ(out.busy, r.standsIn);
        EXPECT_EQ(out.status, r.standsIn ? "1" : "");
        invtest::ServedRequest query;
        EXPECT_EQ(getSoftwareStatus(query.statusHandler()), r.standsIn ? 1 : 3);
    }
    inv_handler::setCachedCatalog(cached);

    // The status query's own answer, read after the catalog cached, stands in for a refused one.
    configure("catalog-answer=ok");
    testsupport::writeFile(offer_, "{\"status\": \"2\"}");
    {
        invtest::ServedRequest query;
        EXPECT_EQ(getSoftwareStatus(query.statusHandler()), 2);
    }
    configure("catalog-answer=cut-unframed");
    {
        invtest::ServedRequest query;
        EXPECT_EQ(getSoftwareStatus(query.statusHandler()), 2);
    }
    EXPECT_EQ(inv_handler::getCachedCatalog().status, "1") << "the query cached nothing";

    // An answer later than the wait (half of 20 s for a request whose deadline has come), held
    // 15 s, within the client's receive time-out of 20 s: the request shows the catalog cached
    // last, saying that the answer is awaited; the answer is cached once it comes.
    configure("catalog-answer=ok&catalog-stamp=stamp-2");
    testsupport::writeFile(offer_, "{\"status\": \"0\", \"delayMs\": 15000}");
    invtest::ServedRequest served;
    const inv_handler::Refresh late = inv_handler::refresh(
        served.handler(), inv_handler::ExtensionRequest(std::chrono::steady_clock::now()));
    EXPECT_EQ(late.result, inv_handler::kRefreshNoExtended);
    EXPECT_EQ(late.document.str(), extended);
    EXPECT_EQ(late.catalogReadAt.str(), cached.readAt.str());
    EXPECT_EQ(late.catalogRefused, "");
    EXPECT_TRUE(late.busy);
    inv_handler::catalogExchanges().drain();
    EXPECT_EQ(inv_handler::getCachedCatalog().status, "0") << "the late answer was cached";
}

// A repository check with settings typed and not saved reads the repository's answer without
// caching it: the catalog the pages use stays as it was.
TEST_F(Refresh, ACheckWithUnsavedSettingsCachesNothing) {
    SnmpAgent agent(SnmpRows::typical());
    ASSERT_TRUE(agent.started());
    testsupport::writeFile(offer_, "{\"status\": \"1\"}");
    ASSERT_EQ(refresh(""), inv_handler::kRefreshNoBundle);
    const std::string cache = inv_handler::getExtendedCachePath().str();
    const std::string cachedFile = identity(cache);
    const std::string cachedText = testsupport::readFile(cache);
    const inv_handler::CachedCatalog cached = inv_handler::getCachedCatalog();

    // A new catalog, asked for with settings typed into the form.
    configure("catalog-stamp=stamp-2");
    testsupport::writeFile(offer_, "{\"status\": \"0\"}");
    invtest::ServedRequest served;
    SmCfg typed(nullptr);
    typed.setValue("versionsMatchSP", "yes");
    xercesc::DOMDocument* document = nullptr;
    ASSERT_EQ(inv_handler::getInventoryDOM(served.handler(), document, typed), 2);
    EXPECT_EQ(getXPathValue(document, "/softwareInventory/ktrm_catalog_timestamp", uString(), "/"),
              "stamp-2");
    inv_handler::catalogExchanges().drain();
    EXPECT_EQ(identity(cache), cachedFile);
    EXPECT_EQ(testsupport::readFile(cache), cachedText);
    EXPECT_EQ(inv_handler::getInventoryCacheStamps().catalogStamp.str(), "stamp-1");
    EXPECT_EQ(inv_handler::getCachedCatalog().read, cached.read);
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
