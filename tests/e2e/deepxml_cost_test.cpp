// What XML from a caller costs the real daemon, counted over all its threads: a body nested
// four times deeper costs about four times the work on every road (not the sixteen times of
// work growing with the square of the depth), and a body shaped to cost more than its size
// (sent without rights) costs what a plain unreadable body of its size costs. Work done after
// the reply (its log entry) counts too.
#include <algorithm>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/deepxmlroads.h"
#include "tests/support/growth.h"
#include "tests/support/outsidexmlfixtures.h"

namespace e2e {
namespace {

namespace fixtures = testsupport::outsidexml;

using deepxml::method;
using deepxml::nested;
using deepxml::Road;
using deepxml::xmlPost;

// Depths a quarter apart: far past the bound, and small enough that the cost of carrying the
// body weighs little beside that of reading it.
constexpr std::size_t kSmallDepth = 12500, kLargeDepth = 50000;

class DeepXmlCostTest : public deepxml::DeepXmlTest {
protected:
    // Starts the daemon, serves one call and counts its work from then on.
    void startCounted() {
        start();
        expectServing();
        meter_ = testsupport::WorkMeter::process(pid_);
        std::cout << "[ figures  ] " << meter_->road() << "\n";
    }

    // The growth of the daemon's work from one exchange to the other; in CPU time, below a
    // tenth of a second a request's own cost counts as that.
    testsupport::Growth growthOf(const std::function<void()>& small,
                                 const std::function<void()>& large) {
        return testsupport::growthOf(*meter_, small, large, 3, 0.1);
    }

    // Each road: the unreadable reply at both depths, and the work four times the depth costs.
    void checkRoads(const std::vector<Road>& roads) {
        for (const Road& road : roads) {
            SCOPED_TRACE(road.name);
            const std::string broken = road.body("<p:e>");
            const cgifront::Reply expected = request(road.vars(broken), {broken});
            const std::string small = road.body(nested(kSmallDepth));
            const std::string large = road.body(nested(kLargeDepth));
            cgifront::Reply smallReply, largeReply;
            const testsupport::Growth g =
                growthOf([&] { smallReply = request(road.vars(small), {small}, 120000); },
                         [&] { largeReply = request(road.vars(large), {large}, 120000); });
            std::cout << "[ figures  ] " << road.name << ", depth " << kSmallDepth << " then "
                      << kLargeDepth << ": " << g << "\n";
            EXPECT_EQ(smallReply.body, expected.body);
            EXPECT_EQ(largeReply.body, expected.body);
            EXPECT_LT(g.ratio, meter_->allowance(4 * 1.3, 8.0)) << g;
            ASSERT_TRUE(alive());
        }
        expectServing();
    }

    std::unique_ptr<testsupport::WorkMeter> meter_;
};

TEST_F(DeepXmlCostTest, XmlMethodsCostInProportionToTheDepth) {
    startCounted();
    checkRoads(deepxml::methodRoads());
}

TEST_F(DeepXmlCostTest, CimCallsCostInProportionToTheDepth) {
    startCounted();
    checkRoads(deepxml::cimRoads());
}

TEST_F(DeepXmlCostTest, LiteRepositoryMethodsCostInProportionToTheDepth) {
    enableLite();
    startCounted();
    checkRoads(deepxml::liteRoads());
}

// Each hostile shape against plain text of its size (a body read to its end), both unreadable.
TEST_F(DeepXmlCostTest, HostileBodiesWithoutRightsCostWhatTheirSizeCosts) {
    startCounted();
    auto noRights = [](const std::string& b) { return xmlPost("/ktagent", b, ""); };
    const std::string broken = method("GetVersion", "<p:e>");
    const cgifront::Reply expected = request(noRights(broken), {broken});
    auto plain = [](std::size_t size) {
        std::string body = "<method name=\"GetVersion\" type=\"call\"><input>";
        body.resize(std::max(size, body.size()), 'x');
        return body;
    };
    std::vector<fixtures::Hostile> bodies = fixtures::hostileDocuments();
    // The attributes on the method element itself.
    const std::string attributes = fixtures::withAttributes(80000);
    bodies.push_back({"80,000 attributes on the method",
                      "<method name=\"GetVersion\" type=\"call\"" +
                          attributes.substr(2, attributes.size() - 4) + "/>"});
    for (const fixtures::Hostile& h : bodies) {
        SCOPED_TRACE(h.name);
        const std::string same = plain(h.bytes.size());
        cgifront::Reply plainReply, hostileReply;
        const testsupport::Growth g =
            growthOf([&] { plainReply = request(noRights(same), {same}, 60000); },
                     [&] { hostileReply = request(noRights(h.bytes), {h.bytes}, 60000); });
        std::cout << "[ figures  ] " << h.name << ", " << h.bytes.size()
                  << " bytes, after plain text: " << g << "\n";
        EXPECT_EQ(plainReply.body, expected.body);
        EXPECT_EQ(hostileReply.body, expected.body);
        // Counted, a shape costs 0.4 to 1.06 times what plain text of its size does, the
        // attribute shapes 2.03 times; one whose work grew faster than its size would cost
        // many times more at these sizes.
        EXPECT_LT(g.ratio, meter_->allowance(1.3 * 2.03, 8.0)) << g;
        ASSERT_TRUE(alive());
    }
    expectServing();
}

// The request document itself, nested inside its own elements, through the front end.
TEST_F(DeepXmlCostTest, ARequestDocumentCostsInProportionToItsDepth) {
    startCounted();
    cgifront::Request call;
    const std::string body = method("GetVersion", "");
    call.vars = xmlPost("/ktagent", body, kReadOnlyRights);
    call.data = {body};
    const std::string document = cgifront::requestDocument(call);
    const std::size_t close = document.rfind("</request>");
    ASSERT_NE(close, std::string::npos);
    auto withInner = [&](const std::string& inner) {
        return document.substr(0, close) + inner + document.substr(close);
    };
    cgifront::FrontEnd frontEnd;
    cgifront::Reply expected, smallReply, largeReply;
    ASSERT_TRUE(frontEnd.exchange(withInner("<p:e>"), expected, 20000)) << frontEnd.error();
    const std::string small = withInner(nested(kSmallDepth));
    const std::string large = withInner(nested(kLargeDepth));
    const testsupport::Growth g =
        growthOf([&] { EXPECT_TRUE(frontEnd.exchange(small, smallReply, 120000)); },
                 [&] { EXPECT_TRUE(frontEnd.exchange(large, largeReply, 120000)); });
    std::cout << "[ figures  ] request document, depth " << kSmallDepth << " then " << kLargeDepth
              << ": " << g << "\n";
    EXPECT_EQ(smallReply.body, expected.body);
    EXPECT_EQ(largeReply.body, expected.body);
    EXPECT_LT(g.ratio, meter_->allowance(4 * 1.3, 8.0)) << g;
}

}  // namespace
}  // namespace e2e
