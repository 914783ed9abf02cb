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
#include <memory>
#include <mutex>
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

// The reply a request gets when the budget of work before the rights had no room for it in time:
// the status line alone, as for a request that found no worker.
const char kBusyReply[] = "Status: 503 Service Unavailable\r\n\r\n";

// Sixteen requests of 16 MB of the worst shape at once: the daemon stays under 1 GiB more than
// before them, and answers a page whose caller may read meanwhile. Each gets the access-denied
// reply or, when the budget had no room for it within the daemon's wait, the busy reply; how many
// of each depends on how fast the machine reads them, but the first always gets room.
TEST_F(RightlessDaemonTest, ManyRequestsAtOnceStayWithinTheBudget) {
    const bench::RightlessRoad& road = roadNamed("xml");
    ASSERT_NO_FATAL_FAILURE(startFor(road));
    constexpr int kRequests = 16;
    const std::size_t bytes = testsupport::kSanitized ? kTextBytes : 4 * kTextBytes;
    const std::string text = textOf(road, "quotes in apostrophes beside a password", bytes);
    cgifront::Request big;
    big.vars = bench::rightlessVars(road, text);
    big.data = bench::rightlessData(road, text);
    std::atomic<int> answered{0}, denied{0}, busy{0}, started{0};
    std::mutex otherMutex;
    std::string other;  // a reply that is neither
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
                if (reply.header == kBusyReply && reply.body.empty()) {
                    ++busy;
                } else if (reply.status() == 200 &&
                           reply.body.find("Access denied") != std::string::npos) {
                    ++denied;
                } else {
                    std::lock_guard<std::mutex> lock(otherMutex);
                    other = reply.header + reply.body.substr(0, 300);
                }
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
    std::printf("[ figures  ] %d requests of %.1f MB at once: %.1f MiB, %d denied, %d busy\n",
                kRequests, static_cast<double>(cgifront::requestDocument(big).size()) / kMiB,
                static_cast<double>(grown) / 1024, denied.load(), busy.load());
    EXPECT_EQ(answered.load(), kRequests);
    EXPECT_EQ(denied.load() + busy.load(), kRequests) << other;
    EXPECT_GE(denied.load(), 1);
    EXPECT_TRUE(pageAnswered);
    EXPECT_EQ(page.status(), 200) << page.header;
    if (!testsupport::kSanitized) {
        EXPECT_LT(grown, 1024 * 1024);
    }
}

class BudgetRefusalTest : public RightlessDaemonTest {};

// Requests whose documents do not fit in the budget together, sent at once to a daemon whose wait
// for room is scaled down to a fifth of a second: the first to get room is read and denied, the
// others are answered busy, as a request that found no worker is, with one syslog line for the run
// and no log entry; the daemon serves on.
TEST_F(BudgetRefusalTest, RequestsPastTheBudgetAreAnsweredBusy) {
    const bench::RightlessRoad& road = roadNamed("xml");
    ASSERT_NO_FATAL_FAILURE(start({{"QVKTATIMESCALE", "0.02"}}));
    // Two of them do not fit in the 64 MiB, one does: read by file, as a front end sends them.
    const std::string text = textOf(road, "text", 30 << 20);
    cgifront::Request r;
    r.vars = bench::rightlessVars(road, text);
    r.data = bench::rightlessData(road, text);
    const std::string document = cgifront::requestDocument(r);
    ASSERT_GT(document.size(), 32u << 20);
    ASSERT_LT(document.size(), 64u << 20);
    const std::size_t entriesBefore = logText().size();

    constexpr int kRequests = 3;
    std::vector<std::unique_ptr<cgifront::FrontEnd>> frontEnds;
    std::vector<std::string> datagrams;
    for (int i = 0; i < kRequests; ++i) {
        frontEnds.push_back(std::make_unique<cgifront::FrontEnd>());
        const cgifront::FrontEnd& fe = *frontEnds.back();
        const std::string file = fe.socketDir() + "/request" + std::to_string(fe.number());
        testsupport::writeFile(file, document);
        datagrams.push_back(
            cgifront::makeDatagram(file + '\0', 0, static_cast<std::uint32_t>(fe.number())));
    }
    for (int i = 0; i < kRequests; ++i)
        ASSERT_TRUE(frontEnds[i]->sendDatagram(datagrams[i])) << frontEnds[i]->error();
    int denied = 0, busy = 0;
    for (int i = 0; i < kRequests; ++i) {
        cgifront::Reply reply;
        ASSERT_TRUE(frontEnds[i]->receive(reply, 600000)) << frontEnds[i]->error();
        if (reply.header == kBusyReply) {
            EXPECT_EQ(reply.body, "");
            ++busy;
        } else {
            EXPECT_NE(reply.body.find("Access denied"), std::string::npos)
                << reply.header << reply.body.substr(0, 300);
            ++denied;
        }
    }
    EXPECT_EQ(denied, 1);
    EXPECT_EQ(busy, kRequests - 1);
    // The request files of refused requests are not left behind.
    for (const auto& fe : frontEnds)
        EXPECT_FALSE(
            std::filesystem::exists(fe->socketDir() + "/request" + std::to_string(fe->number())));

    // One line for the run of refusals, naming what the budget held; the log has the denied
    // request's entry only.
    const std::string syslog = syslogText();
    const std::string line = "requests refused: " + std::to_string(document.size()) +
                             " bytes of requests are in work before their rights already";
    EXPECT_NE(syslog.find(line), std::string::npos) << syslog;
    EXPECT_EQ(syslog.find("requests refused"), syslog.rfind("requests refused")) << syslog;
    const std::string added = logText().substr(entriesBefore);
    std::size_t entries = 0;
    for (std::size_t at = added.find("Access denied"); at != std::string::npos;
         at = added.find("Access denied", at + 1))
        ++entries;
    EXPECT_EQ(entries, 1u) << added.substr(0, 600);

    const cgifront::Reply page =
        request(getVars("/ktagent/msg", "messageId=701", kReadOnlyRights), {});
    EXPECT_EQ(page.status(), 200) << page.header;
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
