// A not-modified answer (304) read on the exchange's thread: it is the document whose stamp the
// call sent, whatever was cached since; it renews the cached catalog's read time only while the
// cache still holds that document; a 304 to a call that sent no stamp names nothing. The cache is
// stored only for the repository the settings name, and clearing the caches forgets the stamps.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "agent/inventory/catalogexchange.h"
#include "agent/inventory/extendedinventory.h"
#include "agent/inventory/inventorylock.h"
#include "agent/inventory/invhandler.h"
#include "agent/inventory/localcache.h"
#include "tests/agent/inventory/invfixture.h"
#include "tests/support/tempdir.h"
#include "tests/support/xmldoc.h"

namespace {

constexpr char kRepository[] = "repo.example";

// An extended document with this status and catalog stamp.
std::string extended(const std::string& status, const std::string& stamp) {
    return "<softwareInventory><installedSoftware><swItemList/><status value=\"" + status +
           "\"/></installedSoftware><ktrm_catalog_timestamp>" + stamp +
           "</ktrm_catalog_timestamp></softwareInventory>";
}

class NotModified : public invtest::InventoryTest {
public:
    void SetUp() override {
        InventoryTest::SetUp();
        invtest::writeSettings({{"softwareRepository", kRepository}});
    }
    // Caches the document as the answer of `repository`; true when it was stored.
    bool cache(const std::string& text, const char* repository = kRepository) {
        testsupport::XmlDoc doc(text);
        invtest::ServedRequest served;
        return inv_handler::cacheExtendedInventory(doc.doc(), uString(repository),
                                                   served.handler());
    }
    // The call a request makes with the stamp cached now.
    static inv_handler::CatalogCall stampedCall() {
        inv_handler::CatalogCall call;
        call.repository = uString(kRepository);
        call.taskId = uString("T1");
        InventoryLock lock;
        call.stamped = inv_handler::StampedDocument::take();
        return call;
    }
    // The outcome of a 304 to `call`.
    static std::shared_ptr<inv_handler::CatalogOutcome> notModified(
        const inv_handler::CatalogCall& call) {
        auto outcome = std::make_shared<inv_handler::CatalogOutcome>();
        outcome->versionKnown = true;
        outcome->status = 304;
        inv_handler::readCatalogAnswer(call, *outcome);
        return outcome;
    }
};

TEST_F(NotModified, TheAnswerIsTheStampedDocumentWhateverWasCachedSince) {
    const struct {
        const char* what;
        // Done between the request's stamp and the repository's 304.
        void (*meanwhile)(NotModified&);
        bool stillCached;
        const char* cachedStatus;  // of the catalog cached when the answer was read
    } cases[] = {
        {"nothing", [](NotModified&) {}, true, "0"},
        {"the caches cleared", [](NotModified&) { inv_handler::clearInventoryCache(); }, true, "0"},
        {"a newer catalog cached",
         [](NotModified& t) { ASSERT_TRUE(t.cache(extended("1", "s2"))); }, false, "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(cache(extended("0", "s1")));
        const inv_handler::CatalogCall call = stampedCall();
        ASSERT_NE(call.stamped, nullptr);
        c.meanwhile(*this);
        const inv_handler::CachedCatalog before = inv_handler::getCachedCatalog();

        const auto outcome = notModified(call);
        ASSERT_NE(outcome->answer, nullptr) << outcome->error.data.str();
        EXPECT_TRUE(outcome->answer->notModified);
        EXPECT_EQ(outcome->answer->status, "0") << "the document the stamp named";
        EXPECT_EQ(outcome->answer->cached, c.stillCached);
        const inv_handler::CachedCatalog after = inv_handler::getCachedCatalog();
        EXPECT_EQ(after.status, c.cachedStatus);
        // Read again now while the cache holds it: the repository said it is current.
        if (c.stillCached)
            EXPECT_GT(after.read, before.read);
        else
            EXPECT_EQ(after.read, before.read);
        EXPECT_EQ(after.readAt.str().size(), 19u);
    }

    // A 304 to a call that sent no stamp names no document: refused, saying so.
    inv_handler::CatalogCall unstamped;
    unstamped.repository = uString(kRepository);
    const auto outcome = notModified(unstamped);
    EXPECT_EQ(outcome->answer, nullptr);
    EXPECT_EQ(outcome->refused, "answer 304 to a call that sent no stamp");
}

TEST_F(NotModified, TheCacheIsForTheRepositorySetAndClearingForgetsTheStamps) {
    // An answer of a repository the settings no longer name is not cached.
    EXPECT_FALSE(cache(extended("0", "s1"), "old.example"));
    EXPECT_FALSE(inv_handler::cachedCatalogFor(uString("old.example")));
    EXPECT_TRUE(inv_handler::getInventoryCacheStamps().repositoryName.isEmpty());
    ASSERT_EQ(loggedEvents(103).size(), 1u);
    EXPECT_EQ(loggedEvents(103)[0].data,
              "The repository is no longer the one set: its answer is not cached.");

    ASSERT_TRUE(cache(extended("0", "s1")));
    // Its catalog is read for its repository, in any letter case, and for no other.
    EXPECT_TRUE(inv_handler::cachedCatalogFor(uString("REPO.example")));
    EXPECT_FALSE(inv_handler::cachedCatalogFor(uString("other.example")));
    EXPECT_FALSE(inv_handler::cachedCatalogFor(uString()));
    EXPECT_EQ(inv_handler::getInventoryCacheStamps().catalogStamp.str(), "s1");
    inv_handler::setInventoryPage(uString("a_inventory.xsl"), uString("page"));

    // Cleared: the next request sends no stamp and every page renders anew; the cached
    // catalog still describes the file.
    inv_handler::clearInventoryCache();
    EXPECT_TRUE(inv_handler::getInventoryCacheStamps().catalogStamp.isEmpty());
    EXPECT_TRUE(inv_handler::getInventoryCacheStamps().repositoryName.isEmpty());
    EXPECT_TRUE(inv_handler::getInventoryPage(uString("a_inventory.xsl")).isEmpty());
    EXPECT_TRUE(inv_handler::cachedCatalogFor(uString(kRepository)));
}

}  // namespace
