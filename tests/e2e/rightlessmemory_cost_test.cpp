// The memory a caller without rights can make the real daemon hold: one request on each road
// (XML bodies, forms, query strings, paths, header variables) holds at most 16 times its request
// document and 16 MiB, whatever its shape; many at once stay within the budget of work before
// the rights, all answered, while a read-only page is answered meanwhile. Memory is the growth
// of the daemon's peak resident set (VmHWM after a reset), never a wall-clock bound; under a
// sanitizer, whose allocator keeps what is freed, the figures are printed, not checked.
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "agent/core/ipcprotocol.h"
#include "tests/e2e/rightlessmemory.h"
#include "tests/support/growth.h"

namespace e2e {
namespace {

using rightlessmemory::kBusyReply;
using rightlessmemory::kTextBytes;
using rightlessmemory::RightlessDaemonTest;
using rightlessmemory::roadNamed;
using rightlessmemory::textOf;

constexpr double kMiB = 1024 * 1024;
// What one request before the rights may hold: 16 times its document and 16 MiB.
constexpr double kTimesDocument = 16;
constexpr double kBaseMiB = 16;

struct Case {
    std::string road;
    std::string shape;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.road << " " << c.shape; }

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

// Sixteen requests of the worst shape at once, each a document of more than half the share of the
// budget that requests without rights have: the daemon stays under 1 GiB more than before them,
// and answers a page whose caller may read meanwhile. Each gets the access-denied reply or, when
// the budget had no room for it within the daemon's wait (or too many waited already), the busy
// reply; how many of each depends on how fast the machine reads them, but the first always gets
// room.
TEST_F(RightlessDaemonTest, ManyRequestsAtOnceStayWithinTheBudget) {
    const bench::RightlessRoad& road = roadNamed("xml");
    ASSERT_NO_FATAL_FAILURE(startFor(road));
    constexpr int kRequests = 16;
    // Base64 makes four bytes of the document of three of the body: 10.7 MiB.
    const std::size_t bytes = testsupport::kSanitized ? kTextBytes : Ipc::kShareWithoutRights / 2;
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

}  // namespace
}  // namespace e2e
