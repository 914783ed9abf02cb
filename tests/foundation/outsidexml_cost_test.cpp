// What a document can make a reader do grows with its size, not faster: every shape at two
// sizes, counted on the calling thread (absolute figures are the benchmark's: xmlbench reader).
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "foundation/outsidexml.h"
#include "foundation/xmlplatform.h"
#include "tests/foundation/outsidexmlreads.h"
#include "tests/support/growth.h"
#include "tests/support/outsidexmlfixtures.h"
#include "tools/benchsupport/xmlshapes.h"

namespace {

using Xml::OutsideSource;
using namespace testsupport::outsidexml;

class OutsideXmlCostTest : public ::testing::Test {
protected:
    Xml::XercesScope xerces_;
};

// Four times the size: about four times the work when linear, sixteen when a cost grows with the
// square. Counted, a shape's figures repeat, so the allowance is the size ratio and 30 % more;
// in CPU seconds a loaded machine makes a megabyte's tree dearer per byte than a quarter of it,
// so three times the size ratio, of the least of several runs.
void expectLinearGrowth(const std::function<bool(const std::string&)>& reads, bool withPeerShapes) {
    struct Shape {
        std::string name;
        std::function<std::string(std::size_t bytes)> make;
        bool refused;  // by every reader, at both sizes
    };
    std::vector<Shape> shapes;
    for (const XmlShapes::Shape& s : XmlShapes::table())
        shapes.push_back(
            {s.name,
             [&s](std::size_t bytes) { return XmlShapes::document(s, bytes, "<r>", "</r>"); },
             false});
    // Shapes with an internal subset only a peer's answer may carry.
    if (withPeerShapes)
        for (const PeerShape& p : peerShapes()) shapes.push_back({p.name, p.make, false});
    for (const HostileShape& h : hostileShapes())
        shapes.push_back(
            {h.name, [make = h.make](std::size_t bytes) { return make(bytes / 8); }, true});

    // A sanitizer makes each parse many times dearer: smaller documents, fewer runs.
    constexpr std::size_t kSmall = (testsupport::kSanitized ? 64 : 256) * 1024, kGrowth = 4;
    // In CPU seconds: below this a parse is too short to time; a shape whose cost grows with the
    // square of its size is far above it at the larger size.
    constexpr double kShortest = 0.004;
    testsupport::keepFreedMemory();
    const auto meter = testsupport::WorkMeter::thisThread();
    std::cout << "[ figures  ] " << meter->road() << "\n";
    const int runs = meter->countsInstructions() ? 2 : testsupport::kSanitized ? 3 : 8;
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        const std::string small = shape.make(kSmall), large = shape.make(kSmall * kGrowth);
        if (shape.refused) {
            EXPECT_FALSE(reads(small));
            EXPECT_FALSE(reads(large));
        }
        reads(large);  // so that the allocator already holds what the larger needs
        const testsupport::Growth g = testsupport::growthOf(
            *meter, [&] { reads(small); }, [&] { reads(large); }, runs, kShortest);
        std::cout << "[ figures  ] " << shape.name << ": " << small.size() << ", then "
                  << large.size() << " bytes: " << g << "\n";
        EXPECT_LT(g.ratio, meter->allowance(1.3 * kGrowth, 3.0 * kGrowth)) << g;
    }
}

TEST_F(OutsideXmlCostTest, PeerDomWorkGrowsNoFasterThanTheDocument) {
    expectLinearGrowth(
        [](const std::string& doc) {
            return outsidexmltest::domDepth(doc, OutsideSource::kPeer) >= 0;
        },
        true);
}

// As a request's classification reads a caller's body.
TEST_F(OutsideXmlCostTest, CallerDomWorkGrowsNoFasterThanTheDocument) {
    expectLinearGrowth(
        [](const std::string& doc) {
            return outsidexmltest::namespacedReads(doc, OutsideSource::kCaller);
        },
        false);
}

TEST_F(OutsideXmlCostTest, CallerSaxWorkGrowsNoFasterThanTheDocument) {
    Xml::OutsideSaxParser sax(OutsideSource::kCaller);
    expectLinearGrowth(
        [&sax](const std::string& doc) { return outsidexmltest::saxReads(sax, doc); }, false);
}

}  // namespace
