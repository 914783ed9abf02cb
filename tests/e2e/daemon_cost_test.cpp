// Pages whose input any caller can make long, rendered by the real daemon on its workers' small
// stacks, with the daemon's work counted over all its threads: an entry as long as a request
// dump makes it (a dumped body of line breaks, cut where the entry holds 64 KB of it: some
// 10,900 lines) and 80,000 "&" in a page's parameter. A quarter of the length costs the daemon
// about a quarter of the work, not the sixteenth of work growing with its square.
#include <iostream>
#include <memory>
#include <string>

#include "tests/e2e/daemonfixture.h"
#include "tests/support/growth.h"

namespace e2e {
namespace {

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

TEST_F(DaemonTest, LongEntriesAndParametersRenderInWorkLinearInTheirLength) {
    start();
    // The id of the entry that dumps a body of `lines` line breaks.
    auto dumpedEntry = [&](std::size_t lines) {
        std::string body;
        for (std::size_t i = 0; i < lines; ++i) body += "x\n";
        request(postVars("/ktagent/nosuchpage", "text/plain", body), {body});
        const std::string log = logText();
        const std::size_t at = log.rfind("<msgid>701</msgid>");
        if (at == std::string::npos) return std::string();
        const std::size_t idAt = log.rfind(" id=\"", at);
        if (idAt == std::string::npos) return std::string();
        return log.substr(idAt + 5, log.find('"', idAt + 5) - idAt - 5);
    };
    auto amps = [](std::size_t n) {
        std::string text;
        for (std::size_t i = 0; i < n; ++i) text += "%26";
        return text;
    };
    const std::string smallEntry = dumpedEntry(2700), largeEntry = dumpedEntry(30000);
    ASSERT_FALSE(smallEntry.empty());
    ASSERT_FALSE(largeEntry.empty());
    const struct {
        const char* path;
        std::string smallQuery, largeQuery;
        const char* what;
        std::size_t count;
    } pages[] = {
        {"/ktagent/log", "entryId=" + smallEntry, "entryId=" + largeEntry, "x<br>", 10000},
        {"/ktagent/log", "entryId=" + amps(20000), "entryId=" + amps(80000), "&amp;", 80000},
        {"/ktagent/msg", "messageId=701&detailInfo=" + amps(20000),
         "messageId=701&detailInfo=" + amps(80000), "&amp;", 80000},
    };
    const auto meter = testsupport::WorkMeter::process(pid_);
    std::cout << "[ figures  ] " << meter->road() << "\n";
    for (const auto& page : pages) {
        SCOPED_TRACE(page.what);
        cgifront::Reply reply;
        // A sanitized daemon on a loaded machine may take a minute over the larger.
        auto render = [&](const std::string& query) {
            return [&, query] {
                reply = request(getVars(page.path, query, kReadOnlyRights), {}, 180000);
            };
        };
        // In CPU time, below a tenth of a second a request's own cost counts as that.
        const testsupport::Growth g =
            testsupport::growthOf(*meter, render(page.smallQuery), render(page.largeQuery), 3, 0.1);
        std::cout << "[ figures  ] " << page.path << ", " << page.what << ": " << g << "\n";
        EXPECT_EQ(reply.status(), 200);
        EXPECT_GE(count(reply.body, page.what), page.count);
        EXPECT_EQ(reply.body.find("br/"), std::string::npos);
        // Four times the length: work growing with its square would cost 16 times. In CPU time,
        // a page of megabytes loses more to a loaded machine's caches than a small one, hence
        // the room.
        EXPECT_LT(g.ratio, meter->allowance(4 * 1.3, 10.0)) << g;
    }
    EXPECT_EQ(stop() & 0x7f, 0);
}

}  // namespace
}  // namespace e2e
