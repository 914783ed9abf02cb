// The ignore list: creation, items from the extended inventory, the rewrite as found on disk.
#include "agent/install/ignorelist.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/install/enginestate.h"
#include "agent/install/instthrd.h"
#include "agent/inventory/invhandler.h"
#include "foundation/paths.h"
#include "tests/agent/install/installfixture.h"
#include "tests/support/tempdir.h"
#include "tests/support/temproot.h"

namespace fs = std::filesystem;

namespace {

// Three inventory items, each with a key, an installed version and a package name. One name has no
// capitals, one has capitals and one contains an apostrophe, to test how lookups treat case and
// quotes.
const char kInventory[] =
    "<softwareInventory><installedSoftware><swItemList>"
    "<swItem><key>K1</key><installedVer>1.5</installedVer><availableVersions>"
    "<availableVersion><status value=\"1\"/><package>cp1.vlexe</package></availableVersion>"
    "</availableVersions></swItem>"
    "<swItem><key>K2</key><installedVer>2.0</installedVer><availableVersions>"
    "<availableVersion><status value=\"1\"/><package>P1.rpm.tar.gz</package></availableVersion>"
    "</availableVersions></swItem>"
    "<swItem><key>K3</key><installedVer>3</installedVer><availableVersions>"
    "<availableVersion><status value=\"2\"/><package>o'brien.vlexe</package></availableVersion>"
    "</availableVersions></swItem>"
    "</swItemList></installedSoftware></softwareInventory>";

class IgnoreListTest : public testsupport::TempRootTest {
protected:
    void SetUp() override {
        data_ = std::make_unique<installtest::AgentData>();
        // The inventory is started after the agent's data files are in place. The identity
        // stylesheet is copied in because rewrite renders through it; FailedRenderKeepsTheOldList
        // removes it to make rendering fail.
        inv_handler::initInventory();
        testsupport::writeFile(
            OsUtil::getEtcDir().str() + "sm/xsl/identity.xsl",
            testsupport::readFile(testsupport::sourceDir() + "/data/identity.xsl"));
        testsupport::writeFile(getInstallCacheDir() + "srextinv.xml", kInventory);
        {
            // The repository is set under the install lock and a catalog is then recorded for that
            // same repository, so items can be drawn from the cached inventory.
            InstallLock lock;
            installEngine().currentInstallTask.repositoryHost = kRepository;
        }
        record(kRepository);
    }
    // Records the cached catalog as one of `repository`'s, as the refresh before a task does.
    static void record(const char* repository) {
        inv_handler::CachedCatalog cached;
        cached.repository = uString(repository);
        cached.readAt = uString("2026-12-17 00:00:00");
        inv_handler::setCachedCatalog(cached);
    }
    static constexpr char kRepository[] = "repo.example";
    void TearDown() override {
        // Teardown runs in the reverse order of SetUp: the inventory is stopped before the data
        // files and the log are dropped.
        inv_handler::terminateInventory();
        data_.reset();
    }
    std::string list() const { return testsupport::readFile(IgnoreList::path()); }
    std::unique_ptr<installtest::AgentData> data_;
};

TEST_F(IgnoreListTest, CreatedEmptyAndRewrittenWithoutItems) {
    // Loading with no file creates one that holds only the empty root element, 33 bytes long. A
    // rewrite without items keeps the root element and adds no item elements.
    IgnoreList ignore;
    ignore.load();
    EXPECT_EQ(list(), "<ignoreitemlist></ignoreitemlist>");
    EXPECT_EQ(list().size(), 33u);
    EXPECT_TRUE(ignore.rewrite());
    EXPECT_NE(list().find("ignoreitemlist"), std::string::npos);
    EXPECT_EQ(list().find("ignoreitem>"), std::string::npos);
}

TEST_F(IgnoreListTest, ItemsAddedToTheListAsFoundOnDisk) {
    testsupport::writeFile(IgnoreList::path(),
                           "<ignoreitemlist><ignoreitem><name>old</name><key>K0</key><version>0"
                           "</version></ignoreitem></ignoreitemlist>");
    IgnoreList ignore;
    ignore.load();
    ignore.addItem("CP1.VLEXE", true);       // a component: looked up in lower case
    ignore.addItem("P1.rpm.tar.gz", false);  // a bundle: as given
    ignore.addItem("p1.rpm.tar.gz", false);  // unknown in that case: nothing
    ignore.addItem("O'Brien.vlexe", true);   // one literal, whatever its quote
    // The inventory prunes the list meanwhile.
    testsupport::writeFile(IgnoreList::path(), "<ignoreitemlist></ignoreitemlist>");
    ASSERT_TRUE(ignore.rewrite());
    const std::string text = list();
    EXPECT_EQ(text.find("<name>old</name>"), std::string::npos);
    EXPECT_NE(text.find("<ignoreitem><name>cp1.vlexe</name><key>K1</key><version>1.5</version>"
                        "</ignoreitem>"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("<name>P1.rpm.tar.gz</name><key>K2</key><version>2.0</version>"),
              std::string::npos);
    EXPECT_NE(text.find("<name>o'brien.vlexe</name><key>K3</key>"), std::string::npos);
    // The lower-case bundle name matches no inventory package, because bundles are looked up
    // exactly as given.
    EXPECT_EQ(text.find("<name>p1.rpm.tar.gz</name>"), std::string::npos);
}

// Items come only from a catalog of the task's repository: none from one cached for another, at
// the load or since.
TEST_F(IgnoreListTest, NoItemsFromACatalogOfAnotherRepository) {
    // In both passes the recorded catalog belongs to another repository when addItem runs, whether
    // it was there at the load or replaced the right one afterwards; in both cases the list gets
    // no items.
    for (const bool atLoad : {true, false}) {
        SCOPED_TRACE(atLoad ? "another repository's catalog at the load" : "cached since");
        record(atLoad ? "10.9.8.7" : kRepository);
        IgnoreList ignore;
        ignore.load();
        record("10.9.8.7");
        ignore.addItem("cp1.vlexe", true);
        ASSERT_TRUE(ignore.rewrite());
        EXPECT_EQ(list().find("<ignoreitem>"), std::string::npos) << list();
    }
}

TEST_F(IgnoreListTest, FailedRenderKeepsTheOldList) {
    IgnoreList ignore;
    ignore.load();
    ignore.addItem("cp1.vlexe", true);
    fs::remove(OsUtil::getEtcDir().str() + "sm/xsl/identity.xsl");
    // Without the stylesheet, rewrite returns false, the file on disk is unchanged and no ".new"
    // file is left behind.
    EXPECT_FALSE(ignore.rewrite());
    EXPECT_EQ(list(), "<ignoreitemlist></ignoreitemlist>");
    EXPECT_FALSE(fs::exists(IgnoreList::path() + ".new"));
}

TEST(XPathLiteralTest, QuotesStayInsideOneLiteral) {
    // A name without quotes becomes a single-quoted literal, and a name with an apostrophe becomes
    // a double-quoted one. A name with both kinds of quote is split into pieces joined by concat,
    // with the apostrophe as its own double-quoted piece.
    EXPECT_EQ(xpathLiteral("a.rpm"), "'a.rpm'");
    EXPECT_EQ(xpathLiteral("o'b"), "\"o'b\"");
    EXPECT_EQ(xpathLiteral("a'b\"c"), "concat('a',\"'\",'b\"c')");
}

}  // namespace
