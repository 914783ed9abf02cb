// The status adjustment walks the cached catalog's item list in work linear in its length:
// four times the elements, about four times the work (a lookup of each differing item in the
// whole list costs sixteen times). Counted on the calling thread, over the adjustment alone:
// each run works on trees parsed for it beforehand. Parsing and writing a tree of the larger
// size cost more than four times the smaller in CPU time, as their fresh pages and a tree beyond
// the caches weigh on the larger one only; and a walk over a tree beyond the caches takes up to
// twice as long while other work shares the machine's memory, for seconds at a time: so both
// sizes are beyond the caches, and each run counts them back to back.
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "agent/inventory/extendedinventory.h"
#include "foundation/domwriter.h"
#include "tests/agent/inventory/invfixture.h"
#include "tests/support/growth.h"
#include "tests/support/xmldoc.h"

namespace {

// The smaller case's elements, a tree larger than a processor's last cache; the larger case has
// four times as many. Under a sanitizer each node takes more memory, so half as many are beyond
// the caches too, and fewer runs keep its slower parsing within minutes.
constexpr std::size_t kSmallElements = testsupport::kSanitized ? 80000 : 160000;
constexpr int kRuns = testsupport::kSanitized ? 3 : 5;
constexpr std::size_t kElementsPerItem = 7;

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

// How many times an adjusted document marks something as differing.
std::size_t marks(xercesc::DOMDocument* doc) {
    std::ostringstream out;
    DomWriter writer(&out);
    EXPECT_TRUE(writer.Write(doc, u"UTF-8"));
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
    const std::size_t smallItems = kSmallElements / kElementsPerItem;
    const std::string smallText = catalog(smallItems), largeText = catalog(4 * smallItems);
    testsupport::keepFreedMemory();
    std::unique_ptr<testsupport::XmlDoc> small, large;
    const auto prepare = [&] {
        small.reset();
        large.reset();
        small = std::make_unique<testsupport::XmlDoc>(smallText);
        large = std::make_unique<testsupport::XmlDoc>(largeText);
    };
    // Every item's key is marked, and the status.
    prepare();
    inv_handler::adjustInventoryStatus(small->doc());
    inv_handler::adjustInventoryStatus(large->doc());
    EXPECT_EQ(marks(small->doc()), smallItems + 1);
    EXPECT_EQ(marks(large->doc()), 4 * smallItems + 1);

    const auto meter = testsupport::WorkMeter::thisThread();
    const testsupport::Growth g = testsupport::pairedGrowthOf(
        *meter, prepare, [&] { inv_handler::adjustInventoryStatus(small->doc()); },
        [&] { inv_handler::adjustInventoryStatus(large->doc()); }, kRuns);
    EXPECT_LT(g.ratio, meter->allowance(4 * 1.5, 8.0)) << g;
    std::cout << "[ figures  ] " << meter->road() << "\n"
              << kSmallElements << ", then " << 4 * kSmallElements << " elements: " << g << "\n";
}

}  // namespace
