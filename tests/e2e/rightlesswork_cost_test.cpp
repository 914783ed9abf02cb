// The work a caller without rights can make the real daemon do: on every road such a caller
// reaches with a body, each shape of the XML shape table costs the daemon work in proportion to
// the body's size, is answered with the road's designed reply, and leaves no thread working after
// the reply. The work is counted over all the daemon's threads, in instructions where the machine
// has the counter (tests/support/workcount.h), else in CPU seconds with a looser allowance; what
// it does after the reply (its log entry) counts too. Growth within one run, never a wall-clock
// bound, so that it holds under load and under the sanitizers.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iostream>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "tests/e2e/daemonfixture.h"
#include "tests/support/growth.h"
#include "tests/support/tempdir.h"
#include "tools/benchsupport/procfigures.h"
#include "tools/benchsupport/rightlessroads.h"
#include "tools/benchsupport/xmlshapes.h"

namespace bench {

void PrintTo(const RightlessRoad& road, std::ostream* out) { *out << road.name; }

}  // namespace bench

namespace e2e {
namespace {

// Large enough that the smaller body costs some tens of clock ticks, not a few.
constexpr std::size_t kSmall = 256 * 1024;
constexpr std::size_t kLarge = 4 * kSmall;
// The larger body may cost this many times its share of the smaller one's cost: work growing
// with the square of the size would cost four times its share. Counted (by callgrind, on the xml
// road's shapes and the costliest of the others), the larger body costs 0.37 to 0.63 times its
// share, the request's fixed work weighing on the smaller; in CPU time a loaded machine's caches
// cost it up to about twice its share.
constexpr double kCountedGrowthAllowed = 1.3;
constexpr double kGrowthAllowed = 3.0;
// CPU time counts in clock ticks of 10 ms: a smaller cost counts as this much.
constexpr double kLeastSeconds = 0.05;
constexpr int kTries = 5;

// A reply with the log entry it links to left out, which differs from request to request.
std::string withoutEntryId(const cgifront::Reply& r) {
    static const std::regex entry("entry=[A-Za-z0-9]+");
    return std::regex_replace(r.header + r.body, entry, "entry=ID");
}

using Param = std::tuple<bench::RightlessRoad, std::size_t>;  // a road, a shape of the table

class RightlessWorkTest : public DaemonTest, public ::testing::WithParamInterface<Param> {
protected:
    void SetUp() override {
        if (road().lite) {
            const std::string folder = root_.under("/srv/repo");
            std::filesystem::create_directories(folder);
            testsupport::writeFile(etc("ktrm.conf"),
                                   "<ktrmoptions version=\"2.0\"><settings active=\"1\">" + folder +
                                       "</settings></ktrmoptions>");
        }
        ASSERT_NO_FATAL_FAILURE(start());
        // The designed replies of the road: to a body it cannot read, and to one it reads (the
        // access-denied reply, or the lite repository's answer).
        designed_ = {withoutEntryId(send(road().openRoot + "<open>" + road().closeRoot)),
                     withoutEntryId(send(road().openRoot + road().closeRoot))};
        ASSERT_TRUE(bench::waitIdle(pid_, 60));
        meter_ = testsupport::WorkMeter::process(pid_);
    }

    const bench::RightlessRoad& road() const { return std::get<0>(GetParam()); }
    const XmlShapes::Shape& shape() const { return XmlShapes::table()[std::get<1>(GetParam())]; }

    cgifront::Reply send(const std::string& body) {
        return request(bench::rightlessVars(road(), body.size()), {body}, 600000);
    }

    // The work the daemon does for one request with this body, which must be answered as
    // designed and leave the daemon idle.
    double cost(const std::string& body) {
        EXPECT_TRUE(bench::waitIdle(pid_, 60));
        cgifront::Reply r;
        const double work = meter_->of([&] { r = send(body); });
        EXPECT_TRUE(std::count(designed_.begin(), designed_.end(), withoutEntryId(r)) != 0)
            << r.header << r.body.substr(0, 400);
        EXPECT_TRUE(bench::waitIdle(pid_, 60)) << "the daemon goes on working after the reply";
        return work;
    }

    // The most the larger body may cost: its share of the smaller one's cost, and the allowance
    // over that of the meter's unit.
    double allowed(double share, double smallCost) const {
        return meter_->countsInstructions()
                   ? kCountedGrowthAllowed * share * smallCost
                   : kGrowthAllowed * share * std::max(smallCost, kLeastSeconds);
    }

    std::vector<std::string> designed_;
    std::unique_ptr<testsupport::WorkMeter> meter_;
};

TEST_P(RightlessWorkTest, CostGrowsInProportionToTheBody) {
    const std::string small =
        XmlShapes::document(shape(), kSmall, road().openRoot, road().closeRoot);
    const std::string large =
        XmlShapes::document(shape(), kLarge, road().openRoot, road().closeRoot);
    const double share = static_cast<double>(large.size()) / small.size();
    // The first large body makes the daemon's heap grow, which costs more than any later one.
    cost(large);
    // The least of a few tries: a loaded machine only adds to a cost.
    testsupport::Growth g{1e30, 1e30, 0, meter_->unit()};
    for (int tries = 0; tries < kTries; ++tries) {
        g.small = std::min(g.small, cost(small));
        g.large = std::min(g.large, cost(large));
        if (g.large <= allowed(share, g.small)) break;
    }
    g.ratio = g.large / (meter_->countsInstructions() ? g.small : std::max(g.small, kLeastSeconds));
    std::cout << "[ figures  ] " << road().name << ", " << shape().name << ", "
              << small.size() / 1024 << " then " << large.size() / 1024 << " KB: " << g << ", "
              << g.ratio / share << " times its share (" << meter_->road() << ")\n";
    EXPECT_LE(g.large, allowed(share, g.small)) << g;
}

std::string testName(const ::testing::TestParamInfo<Param>& info) {
    std::string name =
        std::get<0>(info.param).name + "_" + XmlShapes::table()[std::get<1>(info.param)].name;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(
    Roads, RightlessWorkTest,
    ::testing::Combine(::testing::ValuesIn(bench::rightlessRoads()),
                       ::testing::Range<std::size_t>(0, XmlShapes::table().size())),
    testName);

}  // namespace
}  // namespace e2e
