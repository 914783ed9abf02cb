// What a caller without rights can make the real daemon hold, apart from its memory peaks
// (rightlessmemory_cost_test.cpp): requests that do not fit in the budget of work before the
// rights together are answered busy, and a long path adds no more than a bounded dump to the
// log, cut on a character.
#include "tests/e2e/rightlessmemory.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/core/ipcprotocol.h"
#include "tests/support/tempdir.h"

namespace e2e {
namespace {

using rightlessmemory::kBusyReply;
using rightlessmemory::kTextBytes;
using rightlessmemory::RightlessDaemonTest;
using rightlessmemory::roadNamed;
using rightlessmemory::textOf;

class BudgetRefusalTest : public RightlessDaemonTest {};

// Requests without rights whose documents do not fit in their share of the budget together, sent
// at once to a daemon whose wait for room is scaled down to a fifth of a second: the first to get
// room is read and denied, the others are answered busy, as a request that found no worker is,
// with one syslog line for the run and no log entry; the daemon serves on.
TEST_F(BudgetRefusalTest, RequestsPastTheBudgetAreAnsweredBusy) {
    const bench::RightlessRoad& road = roadNamed("xml");
    ASSERT_NO_FATAL_FAILURE(start({{"QVKTATIMESCALE", "0.02"}}));
    // Two of them do not fit in the share, one does: read by file, as a front end sends them.
    const std::string text = textOf(road, "text", Ipc::kShareWithoutRights / 2);
    cgifront::Request r;
    r.vars = bench::rightlessVars(road, text);
    r.data = bench::rightlessData(road, text);
    const std::string document = cgifront::requestDocument(r);
    ASSERT_GT(document.size(), Ipc::kShareWithoutRights / 2);
    ASSERT_LT(document.size(), Ipc::kShareWithoutRights);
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
