// The work a caller without rights can make the real daemon do: on every road such a caller
// reaches with a body, each shape of the XML shape table costs the daemon CPU time in proportion
// to the body's size (the larger body no more than about twice its share of the smaller one's
// cost), is answered with the road's designed reply, and leaves no thread working after the
// reply. Growth within one run, never a wall-clock bound, so that it holds under load and under
// the sanitizers.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "tests/e2e/daemonfixture.h"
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
// with the square of the size would cost four times its share, and a loaded machine's caches
// cost the larger body up to about twice its share.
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
    }

    const bench::RightlessRoad& road() const { return std::get<0>(GetParam()); }
    const XmlShapes::Shape& shape() const { return XmlShapes::table()[std::get<1>(GetParam())]; }

    cgifront::Reply send(const std::string& body) {
        return request(bench::rightlessVars(road(), body.size()), {body}, 600000);
    }

    // CPU seconds the daemon spends on one request with this body, which must be answered as
    // designed and leave the daemon idle.
    double cost(const std::string& body) {
        EXPECT_TRUE(bench::waitIdle(pid_, 60));
        const double before = bench::cpuSeconds(pid_);
        const cgifront::Reply r = send(body);
        const double seconds = bench::cpuSeconds(pid_) - before;
        EXPECT_TRUE(std::count(designed_.begin(), designed_.end(), withoutEntryId(r)) != 0)
            << r.header << r.body.substr(0, 400);
        EXPECT_TRUE(bench::waitIdle(pid_, 60)) << "the daemon goes on working after the reply";
        return seconds;
    }

    std::vector<std::string> designed_;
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
    double smallCost = 1e9, largeCost = 1e9;
    for (int tries = 0; tries < kTries; ++tries) {
        smallCost = std::min(smallCost, cost(small));
        largeCost = std::min(largeCost, cost(large));
        if (largeCost <= kGrowthAllowed * share * std::max(smallCost, kLeastSeconds)) break;
    }
    std::printf("[ figures  ] %-5s %-42s %4zu KB: %.3f s CPU, %4zu KB: %.3f s CPU\n",
                road().name.c_str(), shape().name.c_str(), small.size() / 1024, smallCost,
                large.size() / 1024, largeCost);
    EXPECT_LE(largeCost, kGrowthAllowed * share * std::max(smallCost, kLeastSeconds));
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
