// The status adjustment walks the cached catalog's item list in work linear in its length:
// four times the elements, about four times the work (a lookup of each differing item in the
// whole list costs sixteen times). Counted on the calling thread.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>

#include "agent/inventory/extendedinventory.h"
#include "foundation/domwriter.h"
#include "tests/agent/inventory/invfixture.h"
#include "tests/support/growth.h"
#include "tests/support/xmldoc.h"

namespace {

// A catalog of `count` items of seven elements each, every one offered in another version by
// the named bundle.
std::string catalog(std::size_t count) {
    std::string items;
    for (std::size_t i = 0; i < count; ++i)
        items += "<swItem><key>k" + std::to_string(i) +
                 "</key><installedVer>1.0</installedVer><availableVersions><availableVersion "
                 "category=\"bundle\" value=\"1.1\"><package>p.rpm</package><status "
                 "value=\"1\"/></availableVersion></availableVersions></swItem>";
    return "<softwareInventory><installedSoftware><swItemList>" + items +
           "</swItemList><status value=\"0\"/></installedSoftware><bundle><name><name_xlate "
           "lang=\"en\">Base</name_xlate></name></bundle></softwareInventory>";
}

// How many times the adjusted document marks something as differing.
std::size_t marks(const std::string& text) {
    testsupport::XmlDoc doc(text);
    inv_handler::adjustInventoryStatus(doc.doc());
    std::ostringstream out;
    DomWriter writer(&out);
    EXPECT_TRUE(writer.Write(doc.doc(), u"UTF-8"));
    const std::string written = out.str();
    std::size_t count = 0;
    for (std::size_t at = written.find("not_equal_status=\"yes\""); at != std::string::npos;
         at = written.find("not_equal_status=\"yes\"", at + 1))
        ++count;
    return count;
}

using StatusAdjustmentCost = invtest::InventoryTest;

TEST_F(StatusAdjustmentCost, MarkingDifferingItemsGrowsLinearlyWithTheList) {
    invtest::writeSettings({{"versionsMatchSP", "yes"}, {"mandatorySP", "no"}});
    const std::string small = catalog(80000 / 7), large = catalog(320000 / 7);
    const auto meter = testsupport::WorkMeter::thisThread();
    std::size_t smallMarks = 0, largeMarks = 0;
    const testsupport::Growth g = testsupport::growthOf(
        *meter, [&] { smallMarks = marks(small); }, [&] { largeMarks = marks(large); });
    // Every item's key, and the status.
    EXPECT_EQ(smallMarks, 80000u / 7 + 1);
    EXPECT_EQ(largeMarks, 320000u / 7 + 1);
    EXPECT_LT(g.ratio, meter->allowance(4 * 1.5, 8.0)) << g;
    std::cout << "[ figures  ] " << meter->road() << "\n20,000, then 80,000 elements: " << g
              << "\n";
}

}  // namespace
