// A repository that answers the catalog just above the client's minimum rate without end, and
// one whose catalog is valid but far past any real one, through the real ktagent and the
// stand-in: the status query, the inventory page and InstallPackages answer within their own
// bounds meanwhile, and the slow exchange ends at its deadline saying so (a catalog past the
// reader's bounds is refused in hostilerepository_cost_test.cpp, which bounds the memory it
// takes). Also the body bound of the agent's INI file, logged at the start when it cannot be
// read.
#include "tests/e2e/hostilerepository.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/hostinfo.h"
#include "foundation/smcfg.h"
#include "tests/e2e/daemonfixture.h"
#include "tests/support/tempdir.h"

namespace e2e {
namespace {

using hostilerepository::count;
using hostilerepository::HostileRepositoryTest;
using hostilerepository::kGuardMs;
using testsupport::readFile;

TEST_F(HostileRepositoryTest, ASlowCatalogHoldsUpNoRequest) {
    start({{"QVKTATIMESCALE", "0.05"}});
    // The repository answers: the page caches its catalog.
    const cgifront::Reply first = renderedPage();
    ASSERT_TRUE(first.prefixFlags & 1) << first.header << first.body;
    const std::string cached = readFile(etc("sm/cache/srextinv.xml"));
    ASSERT_NE(cached.find("b.xml"), std::string::npos);
    ASSERT_EQ(request(status(), {}, kGuardMs).headerValue("WebAppStatus"), "2");
    const int postsBefore = catalogPosts();

    // Now the catalog comes just above the minimum rate without end. Status queries, the page
    // and InstallPackages all come at once; each answers without waiting for the repository,
    // from the catalog cached before.
    configure("catalog-answer=slow-endless");
    constexpr int kQueries = 3;
    std::vector<std::string> statuses(kQueries);
    std::vector<std::thread> threads;
    for (int i = 0; i < kQueries; ++i)
        threads.emplace_back(
            [&, i] { statuses[i] = request(status(), {}, kGuardMs).headerValue("WebAppStatus"); });
    cgifront::Reply shown;
    threads.emplace_back([&] { shown = renderedPage("clear=true"); });
    cgifront::Reply install;
    threads.emplace_back([&] {
        const std::string body = installCall("SLOW1");
        install = request(postVars("/ktagent", "text/xml", body), {body}, kGuardMs);
    });
    for (std::thread& t : threads) t.join();
    // Every reply came while the repository was still sending.
    const std::pair<int, int> slow = hostile("slow-endless");
    EXPECT_GE(slow.first, 1);
    EXPECT_EQ(slow.second, 0) << "a request waited for the slow exchange to end";

    for (int i = 0; i < kQueries; ++i) EXPECT_EQ(statuses[i], "2") << i;
    ASSERT_TRUE(shown.prefixFlags & 1) << shown.header << shown.body;
    const std::string html = readFile(shown.body);
    EXPECT_EQ(html.find("No repository answer"), std::string::npos) << html;
    EXPECT_NE(html.find("The repository's answer is still awaited"), std::string::npos) << html;
    EXPECT_NE(html.find("The installed software is current."), std::string::npos) << html;
    // InstallPackages expands the bundle from the catalog cached before, which stays as it was.
    EXPECT_EQ(install.status(), 202) << install.body;
    EXPECT_NE(install.body.find("result=\"1\""), std::string::npos) << install.body;
    EXPECT_EQ(readFile(etc("sm/cache/srextinv.xml")), cached);
    // Requests that send the same call share its exchange: they post the inventory of the build
    // they share, the page's clearing of the stamps making a second call at most.
    EXPECT_LE(catalogPosts() - postsBefore, 2);
    // Each request said so.
    EXPECT_GE(count(logText(), "did not answer within"), 5u) << logText();

    // The exchanges end at their deadline, each saying why.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGuardMs);
    while (hostile("slow-endless").second < slow.first && std::chrono::steady_clock::now() < guard)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::pair<int, int> ended = hostile("slow-endless");
    EXPECT_EQ(ended.second, ended.first) << "the slow exchanges outlived their deadline";
    const std::string log = logText();
    EXPECT_GE(count(log, "HTTP_STATUS: 200, answer too slow"), 1u) << log;
}

// A version reply without a length that ends without close_notify, or with a reset, is cut
// short, never read: the catalog is not asked for on the strength of half a reply, and the call's
// event says why.
TEST_F(HostileRepositoryTest, AVersionReplyCutShortIsNeverUsed) {
    start({{"QVKTATIMESCALE", "0.05"}});
    const std::string said = "HTTP_STATUS: 200, answer cut short";
    for (const char* cut : {"cut-unframed", "reset-unframed"}) {
        SCOPED_TRACE(cut);
        const std::size_t before = count(logText(), said);
        configure(std::string("version-reply=") + cut);
        const cgifront::Reply shown = request(page("clear=true"), {}, kGuardMs);
        ASSERT_TRUE(shown.prefixFlags & 1) << shown.header << shown.body;
        // The exchange may outlast the page's wait: its own event then says why.
        const auto guard = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGuardMs);
        while (count(logText(), said) == before && std::chrono::steady_clock::now() < guard)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_GT(count(logText(), said), before) << logText();
        EXPECT_EQ(catalogPosts(), 0);
        EXPECT_GE(hostile(cut).first, 1);
    }
}

// A MaxDownloadMB that cannot be read is taken as the default, and said once at the start.
TEST_F(DaemonTest, AnUnreadableDownloadBoundIsLoggedAtTheStart) {
    const struct {
        const char* value;
        bool logged;
    } cases[] = {{"1", false}, {"2048", false}, {"", false},        {"abc", true},
                 {"0", true},  {"12x", true},   {"99999999", true}, {"-5", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        testsupport::writeFile(root_.under("/var/spool/daltrix/ktagent/log/ktagent.log"), "");
        testsupport::writeFile(etc("ktagent.ini"),
                               std::string("[KTA]\nMaxDownloadMB=") + c.value + "\n");
        start();  // the bound is read before the agent takes requests
        const std::string log = logText();
        EXPECT_EQ(count(log, "MaxDownloadMB"), c.logged ? 1u : 0u) << log;
        if (c.logged) {
            EXPECT_NE(log.find(std::string("MaxDownloadMB \"") + c.value + "\" in "),
                      std::string::npos)
                << log;
            EXPECT_NE(log.find("cannot be read: 2048 MiB is taken."), std::string::npos);
        }
        ASSERT_EQ(stop(), 0);
    }
}

}  // namespace
}  // namespace e2e
