// The ignore list: which entries the local build drops, and the rewrite, complete or not at all.
#include "agent/inventory/ignorelist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "agent/inventory/invhandler.h"
#include "foundation/paths.h"
#include "tests/agent/inventory/invfixture.h"
#include "tests/support/tempdir.h"
#include "tests/support/xmldoc.h"

namespace {

using IgnoreListRewrite = invtest::InventoryTest;

// Entry names of the configuration folder, sorted so that two listings compare equal whatever
// order the directory yields them in.
std::vector<std::string> etcFiles() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(OsUtil::getEtcDir().str()))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(IgnoreListRewrite, ReplacesTheListOnlyAfterACompleteTransform) {
    const std::string path = inv_handler::getIgnoreListPath().str();
    const std::string old =
        "<ignoreitemlist><ignoreitem><key>a</key></ignoreitem></ignoreitemlist>";
    ASSERT_TRUE(testsupport::writeFile(path, old));
    testsupport::XmlDoc list(
        "<ignoreitemlist><ignoreitem><key>b</key></ignoreitem></ignoreitemlist>");
    // Taken after the old list is written, so the list file is part of the baseline and any
    // further name afterwards is a file left behind by the rewrite.
    const std::vector<std::string> before = etcFiles();

    // A stylesheet that cannot be read: the old list stays whole, no temporary file is left.
    EXPECT_FALSE(inv_handler::rewriteIgnoreList(list.doc(), OsUtil::getEtcDir() + "missing.xsl"));
    EXPECT_EQ(testsupport::readFile(path), old);
    EXPECT_EQ(etcFiles(), before);

    // The identity stylesheet of the configuration folder.
    ASSERT_TRUE(testsupport::writeFile(
        OsUtil::getEtcDir().str() + "sm/xsl/identity.xsl",
        testsupport::readFile(testsupport::sourceDir() + "/data/identity.xsl")));
    // No stylesheet is passed here, so this call succeeds only because the identity stylesheet was
    // just written into the configuration folder.
    EXPECT_TRUE(inv_handler::rewriteIgnoreList(list.doc()));
    EXPECT_NE(testsupport::readFile(path).find("<key>b</key>"), std::string::npos);
    // The listing is unchanged, so the new content replaced the list under its own name with
    // nothing extra beside it.
    EXPECT_EQ(etcFiles(), before);
}

using IgnoreListPruning = invtest::InventoryTest;

// Each entry against an inventory that lists "dup" twice (1 and 2), "o'neil" 2 and "Case" A.
TEST_F(IgnoreListPruning, EntriesStayWhileTheirVersionIsListed) {
    // Pruning rewrites the list through the same identity stylesheet, so it must exist before any
    // case runs.
    ASSERT_TRUE(testsupport::writeFile(
        OsUtil::getEtcDir().str() + "sm/xsl/identity.xsl",
        testsupport::readFile(testsupport::sourceDir() + "/data/identity.xsl")));
    // The entry for qvkta 7.3.2-0 matches the inventory exactly and is added to every case's list,
    // so a case can show that only its own entry is dropped.
    const std::vector<invtest::Item> items = {
        {"qvkta", "7.3.2-0"}, {"dup", "1"}, {"dup", "2"}, {"o'neil", "2"}, {"Case", "A"}};
    auto entry = [](const std::string& key, const std::string& version) {
        return "<ignoreitem><key>" + key + "</key><version>" + version + "</version></ignoreitem>";
    };
    const struct {
        const char* what;
        std::string entry;
        bool stays;
    } cases[] = {
        {"key listed twice, once with the entry's version", entry("dup", "2"), true},
        {"key listed twice, never with the entry's version", entry("dup", "3"), false},
        {"key not listed", entry("absent", "1"), true},
        {"versions compared exactly", entry("Case", "a"), false},
        {"keys compared exactly", entry("case", "a"), true},
        {"a key with an apostrophe stays unexamined", entry("o'neil", "1"), true},
        {"a key that would change a query stays", entry("x' or 'a'='a", "0"), true},
        {"a version with an apostrophe stays", entry("qvkta", "1'"), true},
        {"an entry nested in a stale one goes with it",
         "<ignoreitem><name>" + entry("qvkta", "1") + "</name></ignoreitem>", false},
    };
    const std::string path = inv_handler::getIgnoreListPath().str();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each list holds the case's entry followed by the matching qvkta entry, so two entries
        // remain when the case's entry stays and one when it goes.
        const std::string list =
            "<ignoreitemlist>" + c.entry + entry("qvkta", "7.3.2-0") + "</ignoreitemlist>";
        ASSERT_TRUE(testsupport::writeFile(path, list));
        testsupport::XmlDoc inventory;
        invtest::buildLocalInventory(inventory, items);
        // buildLocalInventory makes installedSoftware the first child of the document element,
        // which is what applyIgnoreList is given here.
        auto* installed = static_cast<xercesc::DOMElement*>(
            inventory.doc()->getDocumentElement()->getFirstChild());
        invtest::ServedRequest served;
        inv_handler::applyIgnoreList(served.handler(), inventory.doc(), installed);
        const std::string file = testsupport::readFile(path);
        if (c.stays) {
            // Equal to the text written, so a list with nothing stale is left exactly as it was.
            EXPECT_EQ(file, list);
        } else {
            EXPECT_EQ(file.find(c.entry), std::string::npos) << file;
            EXPECT_NE(file.find(entry("qvkta", "7.3.2-0")), std::string::npos) << file;
        }
        // The entries are also counted in the inventory document; in the nested case the outer and
        // inner entries go together, leaving only qvkta, so the count is 1.
        EXPECT_EQ(inventory.doc()->getElementsByTagName(u"ignoreitem")->getLength(),
                  c.stays ? 2u : 1u);
    }
}

}  // namespace
