// The status adjustment of an extended inventory by versionsMatchSP and mandatorySP.
#include <gtest/gtest.h>

#include <sstream>

#include "agent/inventory/extendedinventory.h"
#include "foundation/domwriter.h"
#include "tests/agent/inventory/invfixture.h"
#include "tests/support/xmldoc.h"

namespace {

// An item with its installed version and the bundle versions offered for it.
std::string item(const std::string& key, const std::string& installed,
                 const std::vector<std::string>& bundleVersions,
                 const std::string& package = "p.rpm") {
    // Each bundle version becomes its own availableVersion, with status 1 and the same package, in
    // the order given. The text starts with "<swItem><key>", the key and "</key>", which is 20
    // characters for a one-letter key, so a case can cut it with substr(20).
    std::string text = "<swItem><key>" + key + "</key><installedVer>" + installed +
                       "</installedVer><availableVersions>";
    for (const std::string& v : bundleVersions)
        text += "<availableVersion category=\"bundle\" value=\"" + v + "\"><package>" + package +
                "</package><status value=\"1\"/></availableVersion>";
    return text + "</availableVersions></swItem>";
}

// status goes raw inside the attribute's quotes, so an expected text can add an attribute: "2\"
// not_equal_status=\"yes" gives status value="2" not_equal_status="yes".
std::string inventory(const std::string& items, const std::string& status,
                      const std::string& bundle) {
    return "<softwareInventory><installedSoftware><swItemList>" + items +
           "</swItemList><status value=\"" + status + "\"/></installedSoftware>" + bundle +
           "</softwareInventory>";
}

// A bundle with an English name; the "no bundle name" case uses an empty bundle instead and
// expects no change.
const std::string kNamed =
    "<bundle><name><name_xlate lang=\"en\">Base</name_xlate></name></bundle>";

// Both the adjusted and the expected documents are written by the same writer, so they can be
// compared as text.
std::string text(xercesc::DOMDocument* doc) {
    std::ostringstream out;
    DomWriter writer(&out);
    EXPECT_TRUE(writer.Write(doc, u"UTF-8"));
    return out.str();
}

using StatusAdjustment = invtest::InventoryTest;

TEST_F(StatusAdjustment, SettingsRaiseTheStatus) {
    const struct {
        const char* what;
        const char* versionsMatch;
        const char* mandatory;
        std::string before;
        // In "one version differs", installed 1.0 against bundle 1.1 marks a's key and raises
        // status 0 to 2 with a mark. "YES" counts as yes but "true" does not. With mandatorySP,
        // the bundle's c.rpm offered by no item raises the status to 2 without a mark.
        std::string after;  // "" unchanged
    } cases[] = {
        {"versions equal", "yes", "no",
         inventory(item("a", "1.0", {"1.0"}) + item("b", "2.0", {"2.0"}), "0", kNamed), ""},
        {"one version differs", "YES", "no",
         inventory(item("a", "1.0", {"1.1"}) + item("b", "2.0", {"2.0"}), "0", kNamed),
         inventory("<swItem><key not_equal_status=\"yes\">a</key>" +
                       item("a", "1.0", {"1.1"}).substr(20) + item("b", "2.0", {"2.0"}),
                   "2\" not_equal_status=\"yes", kNamed)},
        {"status 1 with equal versions", "yes", "no",
         inventory(item("a", "1.0", {"1.0"}), "1", kNamed),
         inventory(item("a", "1.0", {"1.0"}), "2\" not_equal_status=\"yes", kNamed)},
        {"no bundle name", "yes", "no", inventory(item("a", "1.0", {"1.1"}), "1", "<bundle/>"), ""},
        {"versions paired by position only", "yes", "no",
         inventory(item("a", "1.0", {"1.0", "9.9"}), "0", kNamed), ""},
        {"versionsMatchSP not yes", "true", "no", inventory(item("a", "1.0", {"1.1"}), "0", kNamed),
         ""},
        {"a bundle package not offered", "no", "yes",
         inventory(item("a", "1.0", {"1.0"}, "a.rpm") + item("b", "1.0", {"1.0"}, "b.rpm"), "0",
                   "<bundle><packageList><package fileName=\"a.rpm\"/><package "
                   "fileName=\"b.rpm\"/><package fileName=\"c.rpm\"/></packageList></bundle>"),
         inventory(item("a", "1.0", {"1.0"}, "a.rpm") + item("b", "1.0", {"1.0"}, "b.rpm"), "2",
                   "<bundle><packageList><package fileName=\"a.rpm\"/><package "
                   "fileName=\"b.rpm\"/><package fileName=\"c.rpm\"/></packageList></bundle>")},
        {"every bundle package offered", "no", "yes",
         inventory(item("a", "1.0", {"1.0"}, "a.rpm"), "0",
                   "<bundle><packageList><package fileName=\"a.rpm\"/></packageList></bundle>"),
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        invtest::writeSettings(
            {{"versionsMatchSP", c.versionsMatch}, {"mandatorySP", c.mandatory}});
        // Settings are written before each document is parsed and adjusted.
        testsupport::XmlDoc doc(c.before);
        ASSERT_NE(doc.doc(), nullptr);
        inv_handler::adjustInventoryStatus(doc.doc());
        // An empty after means the adjusted document must equal the one it started from.
        testsupport::XmlDoc expected(c.after.empty() ? c.before : c.after);
        EXPECT_EQ(text(doc.doc()), text(expected.doc()));
    }
}

}  // namespace
