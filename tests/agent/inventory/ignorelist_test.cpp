// The ignore list's rewrite: complete or not at all.
#include "agent/inventory/ignorelist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "foundation/paths.h"
#include "tests/agent/inventory/invfixture.h"
#include "tests/support/tempdir.h"
#include "tests/support/xmldoc.h"

namespace {

using IgnoreListRewrite = invtest::InventoryTest;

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
    const std::vector<std::string> before = etcFiles();

    // A stylesheet that cannot be read: the old list stays whole, no temporary file is left.
    EXPECT_FALSE(inv_handler::rewriteIgnoreList(list.doc(), OsUtil::getEtcDir() + "missing.xsl"));
    EXPECT_EQ(testsupport::readFile(path), old);
    EXPECT_EQ(etcFiles(), before);

    // The identity stylesheet of the configuration folder.
    ASSERT_TRUE(testsupport::writeFile(
        OsUtil::getEtcDir().str() + "sm/xsl/identity.xsl",
        testsupport::readFile(testsupport::sourceDir() + "/data/identity.xsl")));
    EXPECT_TRUE(inv_handler::rewriteIgnoreList(list.doc()));
    EXPECT_NE(testsupport::readFile(path).find("<key>b</key>"), std::string::npos);
    EXPECT_EQ(etcFiles(), before);
}

}  // namespace
