// Floods of callers without rights against the real daemon: a worker whose reply went through the
// reply file is free soon after the front end read it, and callers with rights are answered (not
// 503) beside a stream of refusals with large replies and beside documents of every size sent in
// loops. Only events under generous guards here; `rightsbench -f` measures the times.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/daemonfixture.h"
#include "tests/e2e/rightlessmemory.h"
#include "tests/support/growth.h"
#include "tests/support/tempdir.h"
#include "tools/benchsupport/rightlessroads.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;
using rightlessmemory::roadNamed;

constexpr int kReplyMs = 120000;  // a probe's guard: far above any answer on a loaded machine

// A CIM call without rights whose refusal repeats its message id of 40 KB: a reply over a
// datagram's 32 KiB, so it goes through the reply file.
const std::string& refusalId() {
    static const std::string id(40 * 1000, '7');
    return id;
}
cgifront::Request cimRefusal() {
    const std::string body =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\">"
        "<MESSAGE ID=\"" +
        refusalId() +
        "\" PROTOCOLVERSION=\"1.0\"><SIMPLEREQ><IMETHODCALL NAME=\"EnumerateInstances\"/>"
        "</SIMPLEREQ></MESSAGE></CIM>";
    const bench::RightlessRoad& cim = roadNamed("cim");
    return {bench::rightlessVars(cim, body), bench::rightlessData(cim, body)};
}

// GetVersion from a read-only caller, with `padding` bytes of text in its input.
cgifront::Request rightfulCall(std::size_t padding) {
    const std::string body =
        "<method name=\"GetVersion\" type=\"call\"><caller taskid=\"P\"/>"
        "<input><pad>" +
        std::string(padding, 'p') + "</pad></input></method>";
    return {postVars("/ktagent", "text/xml", body, kReadOnlyRights), {body}};
}

cgifront::Request readOnlyPage() {
    return {getVars("/ktagent/msg", "messageId=701", kReadOnlyRights), {}};
}

// Requests sent in loops from their own threads until the test ends them.
class Senders {
public:
    ~Senders() { stop(); }
    void add(int count, const std::function<void()>& send) {
        for (int i = 0; i < count; ++i)
            threads_.emplace_back([this, send] {
                while (!stop_.load()) send();
            });
    }
    void stop() {
        stop_ = true;
        for (std::thread& t : threads_) t.join();
        threads_.clear();
    }
    bool stopping() const { return stop_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

class RightlessFloodTest : public DaemonTest {
protected:
    // Probes a read-only page and a rightful call in turn: each must be served.
    void expectProbesServed(int probes, std::size_t callPadding) {
        for (int i = 0; i < probes; ++i) {
            SCOPED_TRACE(i % 2 ? "rightful XML call" : "read-only page");
            const cgifront::Reply reply = request(
                i % 2 ? rightfulCall(callPadding).vars : readOnlyPage().vars,
                i % 2 ? rightfulCall(callPadding).data : std::vector<std::string>(), kReplyMs);
            EXPECT_EQ(reply.status(), 200) << reply.header;
            if (i % 2)
                EXPECT_NE(reply.body.find("response"), std::string::npos)
                    << reply.body.substr(0, 300);
            else
                EXPECT_NE(reply.body.find("701"), std::string::npos) << reply.body.substr(0, 300);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    }
};

// The worker removes the reply file as its last step, once it saw the front end's read. The
// daemon's time runs ten times slower, so that a worker that missed the read would keep the file
// for 100 s; one that saw it removes it within some seconds.
TEST_F(RightlessFloodTest, AFrontEndThatReadsItsReplyFileAtOnceFreesTheWorker) {
    ASSERT_NO_FATAL_FAILURE(start({{"QVKTATIMESCALE", "10"}}));
    for (int i = 0; i < 3; ++i) {
        cgifront::FrontEnd frontEnd;
        cgifront::Reply reply;
        ASSERT_TRUE(frontEnd.exchange(cimRefusal(), reply, kReplyMs)) << frontEnd.error();
        ASSERT_FALSE(reply.replyFile.empty()) << "the reply did not go through the reply file";
        EXPECT_NE(reply.body.find(refusalId()), std::string::npos) << reply.body.substr(0, 300);
        EXPECT_TRUE(waitForPath(reply.replyFile, 40000, true)) << "the worker missed the read";
    }
}

// A hundred refusals a second, each with a 40 KB reply read at once: callers with rights still
// find workers.
TEST_F(RightlessFloodTest, RefusalsWithLargeRepliesLeaveCallersWithRightsServed) {
    ASSERT_NO_FATAL_FAILURE(start());
    const cgifront::Request refusal = cimRefusal();
    std::atomic<long> ticket{0};
    const auto begin = Clock::now();
    Senders flood;
    flood.add(32, [&] {
        const long n = ticket.fetch_add(1);
        std::this_thread::sleep_until(begin + std::chrono::milliseconds(n * 10));
        cgifront::FrontEnd frontEnd;
        cgifront::Reply reply;
        frontEnd.exchange(refusal, reply, kReplyMs);
    });
    // Past the ten seconds a worker that missed its front end's read would be held.
    std::this_thread::sleep_for(std::chrono::seconds(6));
    expectProbesServed(10, 0);
}

// Two senders of 64 MiB documents without rights and 600 of 70 KB ones, each in a loop: a
// rightful XML method of a 1 MiB body and a read-only page are served meanwhile.
TEST_F(RightlessFloodTest, LargeAndManyDocumentsWithoutRightsLeaveCallersWithRightsServed) {
    ASSERT_NO_FATAL_FAILURE(start());
    const bench::RightlessRoad& road = roadNamed("xml");
    auto document = [&](std::size_t bytes) {
        // base64 makes four bytes of the document of three of the body
        const std::string body = road.openRoot + std::string(bytes / 4 * 3, 't') + road.closeRoot;
        return cgifront::requestDocument(
            {bench::rightlessVars(road, body), bench::rightlessData(road, body)});
    };
    // The large document is written once and linked as each request's file.
    const std::string large = root_.under("/large-request");
    ASSERT_TRUE(testsupport::writeFile(large, document((64 << 20) - (8 << 10))));
    const std::string small = document(70 * 1000);

    Senders flood;
    flood.add(2, [&] {
        cgifront::FrontEnd frontEnd;
        const std::string file =
            frontEnd.socketDir() + "/request" + std::to_string(frontEnd.number());
        cgifront::Reply reply;
        if (::link(large.c_str(), file.c_str()) == 0 &&
            frontEnd.sendDatagram(cgifront::makeDatagram(
                file + '\0', 0, static_cast<std::uint32_t>(frontEnd.number()))))
            frontEnd.receive(reply, kReplyMs);
        ::unlink(file.c_str());
    });
    // A sanitizer makes each of the agent's steps several times dearer: a quarter of the senders
    // keep it as busy there.
    flood.add(testsupport::kSanitized ? 150 : 600, [&] {
        cgifront::FrontEnd frontEnd;
        cgifront::Reply reply;
        frontEnd.exchange(small, reply, kReplyMs);
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    expectProbesServed(6, 1 << 20);
}

}  // namespace
}  // namespace e2e
