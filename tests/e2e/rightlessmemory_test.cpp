// The memory a caller without rights can make the real daemon hold: one request on each road
// (XML bodies, forms, query strings, paths, header variables) holds at most 16 times its request
// document and 16 MiB, whatever its shape; many at once stay within the budget of work before
// the rights, all answered, while a read-only page is answered meanwhile; a long path adds no
// more than a bounded dump to the log, cut on a character. Memory is the growth of the daemon's
// peak resident set (VmHWM after a reset), never a wall-clock bound; under a sanitizer, whose
// allocator keeps what is freed, the figures are printed, not checked.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/daemonfixture.h"
#include "tests/support/growth.h"
#include "tests/support/tempdir.h"
#include "tools/benchsupport/rightlessroads.h"
#include "tools/benchsupport/xmlshapes.h"

namespace e2e {
namespace {

constexpr double kMiB = 1024 * 1024;
// What one request before the rights may hold: 16 times its document and 16 MiB.
constexpr double kTimesDocument = 16;
constexpr double kBaseMiB = 16;
// A shape's text: large enough that a few times its size stands clear of the base.
constexpr std::size_t kTextBytes = 4 << 20;

struct Case {
    std::string road;
    std::string shape;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.road << " " << c.shape; }

const bench::RightlessRoad& roadNamed(const std::string& name) {
    for (const auto* roads : {&bench::rightlessRoads(), &bench::rightlessTextRoads()})
        for (const bench::RightlessRoad& road : *roads)
            if (road.name == name) return road;
    throw std::runtime_error("no road " + name);
}

// The shape's text on the road: an XML body inside the road's root, or the text itself.
std::string textOf(const bench::RightlessRoad& road, const std::string& shape, std::size_t bytes) {
    if (road.carrier != bench::Carrier::kXmlBody) {
        for (const bench::TextShape& s : bench::rightlessTextShapes())
            if (s.name == shape) return s.make(bytes);
    } else {
        std::vector<XmlShapes::Shape> shapes = XmlShapes::table();
        for (const XmlShapes::Shape& s : bench::rightlessXmlShapes()) shapes.push_back(s);
        for (const XmlShapes::Shape& s : shapes)
            if (s.name == shape)
                return XmlShapes::document(s, bytes, road.openRoot, road.closeRoot);
    }
    throw std::runtime_error("no shape " + shape);
}

class RightlessDaemonTest : public DaemonTest {
protected:
    void startFor(const bench::RightlessRoad& road) {
        if (road.lite) {
            const std::string folder = root_.under("/srv/repo");
            std::filesystem::create_directories(folder);
            testsupport::writeFile(etc("ktrm.conf"),
                                   "<ktrmoptions version=\"2.0\"><settings active=\"1\">" + folder +
                                       "</settings></ktrmoptions>");
        }
        ASSERT_NO_FATAL_FAILURE(start());
    }

    cgifront::Reply send(const bench::RightlessRoad& road, const std::string& text,
                         std::size_t& documentBytes) {
        cgifront::Request r;
        r.vars = bench::rightlessVars(road, text);
        r.data = bench::rightlessData(road, text);
        documentBytes = cgifront::requestDocument(r).size();
        return request(r.vars, r.data, 600000);
    }
};

class RightlessMemoryTest : public RightlessDaemonTest,
                            public ::testing::WithParamInterface<Case> {};

TEST_P(RightlessMemoryTest, ARequestHoldsASmallMultipleOfItsSize) {
    const bench::RightlessRoad& road = roadNamed(GetParam().road);
    ASSERT_NO_FATAL_FAILURE(startFor(road));
    const std::string text = textOf(road, GetParam().shape, kTextBytes);
    std::size_t documentBytes = 0;
    cgifront::Reply reply;
    const long grown =
        testsupport::peakGrowthKiB(pid_, [&] { reply = send(road, text, documentBytes); });
    ASSERT_GE(grown, 0);
    // Answered as such a request is: refused, not served, or (on the lite route) served.
    EXPECT_FALSE(reply.header.empty());
    EXPECT_NE(reply.status(), 500) << reply.header;
    const double grownMiB = static_cast<double>(grown) / 1024;
    std::printf("[ figures  ] %-6s %-42s %5.1f MB request: %6.1f MiB, %4.1f times\n",
                road.name.c_str(), GetParam().shape.c_str(), documentBytes / kMiB, grownMiB,
                grownMiB * kMiB / static_cast<double>(documentBytes));
    if (!testsupport::kSanitized) {
        EXPECT_LE(grownMiB, kTimesDocument * static_cast<double>(documentBytes) / kMiB + kBaseMiB);
    }
}

// The shapes that cost most per byte on each road before its work was bounded, and the designed
// worst cases: one start tag of many attributes, '"' in apostrophes (each written back as
// "&quot;") beside or inside secrets, pairs of a query or form, long paths and headers.
std::vector<Case> memoryCases() {
    return {
        {"xml", "one start tag of many attributes"},
        {"xml", "quotes in apostrophes beside a password"},
        {"xml", "text between empty elements"},
        {"xml", "prefixed attributes"},
        {"cim", "quotes in an element named secret"},
        {"cim", "depth"},
        {"plain", "quotes inside a secret element"},
        {"plain", "distinct processing instruction targets"},
        {"lite", "one start tag of many attributes"},
        {"lite", "breadth with text"},
        {"form", "pairs a&"},
        {"form", "password pairs"},
        {"query", "pairs a&"},
        {"query", "escaped pairs %61=%62&"},
        {"path", "letters"},
        {"path", "quotes and angles"},
        {"header", "quotes and angles"},
    };
}

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    std::string name = info.param.road + "_" + info.param.shape;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Shapes, RightlessMemoryTest, ::testing::ValuesIn(memoryCases()), caseName);

// Sixteen requests of 16 MB of the worst shape at once: the daemon stays under 1 GiB more than
// before them, answers every one (refused, or busy when the budget had no room for it in time),
// and answers a page whose caller may read meanwhile.
TEST_F(RightlessDaemonTest, ManyRequestsAtOnceStayWithinTheBudget) {
    const bench::RightlessRoad& road = roadNamed("xml");
    ASSERT_NO_FATAL_FAILURE(startFor(road));
    constexpr int kRequests = 16;
    const std::size_t bytes = testsupport::kSanitized ? kTextBytes : 4 * kTextBytes;
    const std::string text = textOf(road, "quotes in apostrophes beside a password", bytes);
    cgifront::Request big;
    big.vars = bench::rightlessVars(road, text);
    big.data = bench::rightlessData(road, text);
    std::atomic<int> answered{0}, refused{0}, busy{0}, started{0};
    cgifront::Reply page;
    bool pageAnswered = false;
    const long grown = testsupport::peakGrowthKiB(pid_, [&] {
        std::vector<std::thread> senders;
        for (int i = 0; i < kRequests; ++i) {
            senders.emplace_back([&] {
                cgifront::FrontEnd frontEnd;
                cgifront::Reply reply;
                ++started;
                if (!frontEnd.exchange(big, reply, 900000)) return;
                ++answered;
                if (reply.status() == 503) ++busy;
                if (reply.body.find("CODE=\"702\"") != std::string::npos ||
                    reply.body.find("Access denied") != std::string::npos)
                    ++refused;
            });
        }
        while (started.load() < kRequests) std::this_thread::yield();
        // The page while the others are in work: the first of them take a while to read.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cgifront::FrontEnd frontEnd;
        pageAnswered = frontEnd.exchange(
            {getVars("/ktagent/msg", "messageId=701", kReadOnlyRights), {}}, page, 600000);
        for (std::thread& s : senders) s.join();
    });
    ASSERT_GE(grown, 0);
    std::printf("[ figures  ] %d requests of %.1f MB at once: %.1f MiB, %d refused, %d busy\n",
                kRequests, static_cast<double>(cgifront::requestDocument(big).size()) / kMiB,
                static_cast<double>(grown) / 1024, refused.load(), busy.load());
    EXPECT_EQ(answered.load(), kRequests);
    EXPECT_EQ(refused.load() + busy.load(), kRequests);
    EXPECT_TRUE(pageAnswered);
    EXPECT_EQ(page.status(), 200) << page.header;
    if (!testsupport::kSanitized) {
        EXPECT_LT(grown, 1024 * 1024);
    }
}

// A path of megabytes, its bound falling inside a character, adds one bounded dump to the log:
// cut on a character, saying how much it left out.
TEST_F(RightlessDaemonTest, ALongPathAddsABoundedDumpCutOnACharacter) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::string path = "/ktagent/x";
    while (path.size() < kTextBytes) path += "\xc3\xa9";
    const std::string log = root_.under("/var/spool/daltrix/ktagent/log/ktagent.log");
    const auto before = std::filesystem::file_size(log);
    const cgifront::Reply reply = request({{"REQUEST_METHOD", "GET"}, {"SCRIPT_URL", path}});
    EXPECT_NE(reply.body.find("Access denied"), std::string::npos) << reply.body.substr(0, 300);
    const std::string text = logText();
    const std::string added = text.substr(text.size() - (std::filesystem::file_size(log) - before));
    // One entry: its data, the dump's share of it and the entry's own few hundred bytes.
    EXPECT_LT(added.size(), 64 * 1024 + 2048);
    const std::size_t start = added.find("/ktagent/x");
    const std::size_t note = added.find("<br/>[", start);
    ASSERT_NE(start, std::string::npos) << added.substr(0, 400);
    ASSERT_NE(note, std::string::npos) << added.substr(0, 400);
    const std::string kept = added.substr(start, note - start);
    EXPECT_EQ(path.compare(0, kept.size(), kept), 0);
    EXPECT_EQ(kept.size() % 2, 0u);  // "/ktagent/x" and whole two-byte characters
    const std::string said =
        "<br/>[" + std::to_string(path.size() - kept.size()) + " more bytes left out]";
    EXPECT_EQ(added.substr(note, said.size()), said);
}

}  // namespace
}  // namespace e2e
