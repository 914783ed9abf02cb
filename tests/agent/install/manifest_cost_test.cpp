// Reading a manifest walks its tree in work linear in its size: four times the elements, about
// four times the work (a walk that starts again at every element costs sixteen times). Counted
// on the calling thread.
#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "agent/install/manifest.h"
#include "tests/support/growth.h"
#include "tests/support/tempdir.h"

namespace {

// A manifest of `count` filename elements, the first naming pkg-0.rpm.
std::string manifest(std::size_t count) {
    std::string text = "<manifest>";
    for (std::size_t i = 0; i < count; ++i)
        text += "<filename>pkg-" + std::to_string(i) + ".rpm</filename>";
    return text + "</manifest>";
}

TEST(ManifestCost, ReadingGrowsLinearlyWithTheManifest) {
    testsupport::TempDir dir("kta-manifest-cost");
    const std::string small = dir.sub("small.xml"), large = dir.sub("large.xml");
    testsupport::writeFile(small, manifest(20000));
    testsupport::writeFile(large, manifest(80000));
    const auto meter = testsupport::WorkMeter::thisThread();
    std::string smallName, largeName;
    const testsupport::Growth g = testsupport::growthOf(
        *meter, [&] { smallName = readManifestFileName(small); },
        [&] { largeName = readManifestFileName(large); });
    EXPECT_EQ(smallName, "pkg-0.rpm");
    EXPECT_EQ(largeName, "pkg-0.rpm");
    EXPECT_LT(g.ratio, meter->allowance(4 * 1.5, 8.0)) << g;
    std::cout << "[ figures  ] " << meter->road() << "\n20,000, then 80,000 elements: " << g
              << "\n";
}

}  // namespace
