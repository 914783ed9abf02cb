// The repository's answer used whenever it comes, and requests at once sharing one build, through
// the real ktagent with the SNMP and repository stand-ins: a catalog answered later than any
// request waits is shown from the cache until it comes, then cached and shown by the next page
// and status query; pages and InstallPackages sent at once cost one component pass and one
// exchange, and every page shows the answer. A catalog not modified is taken from the cache
// however the repository frames its 304.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/hostilerepository.h"

namespace e2e {
namespace {

using hostilerepository::HostileRepositoryTest;
using hostilerepository::kGuardMs;
using testsupport::readFile;

// The stand-in's offer: an update of the agent itself (installed 7.3.2-0), the overall status,
// the bundle InstallPackages expands, and how long the answer is held.
std::string offer(const std::string& version, const std::string& status, int delayMs) {
    return "{\"versions\": {\"qvkta\": [{\"category\": \"bundle\", \"value\": \"" + version +
           "\", \"package\": \"qvkta-" + version + ".noarch.rpm\", \"status\": \"1\"}]}, " +
           "\"status\": \"" + status +
           "\", \"allSoftware\": [{\"category\": \"c\", \"bundle\": \"b.xml\", \"packages\": "
           "[\"one-1.0-1.noarch.rpm\"]}], \"delayMs\": " +
           std::to_string(delayMs) + "}";
}

// The page's text of an offered version.
std::string offered(const std::string& version) {
    return "<div class=\"offered\">" + version + " (bundle, qvkta-" + version + ".noarch.rpm)";
}

// Waits (polling, within the guard) until the file holds `part`.
bool waitForFileHolding(const std::string& path, const std::string& part, int guardMs) {
    const auto guard = std::chrono::steady_clock::now() + std::chrono::milliseconds(guardMs);
    while (readFile(path).find(part) == std::string::npos) {
        if (std::chrono::steady_clock::now() > guard) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

long modified(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0
               ? static_cast<long>(st.st_mtim.tv_nsec + st.st_mtime * 1000000000L)
               : -1;
}

TEST_F(HostileRepositoryTest, AnAnswerLaterThanTheWaitIsShownOnceItComes) {
    const std::string offerFile = work_->sub("offer.json");
    testsupport::writeFile(offerFile, offer("7.4.0-1", "1", 0));
    // The agent waits 10 s for the repository (the floor of its scaled wait), its client 30 s
    // for the first byte of an answer.
    start({{"QVKTATIMESCALE", "0.1"}});
    const std::string cache = etc("sm/cache/srextinv.xml");
    const cgifront::Reply first = request(page(), {}, kGuardMs);
    ASSERT_TRUE(first.prefixFlags & 1) << first.header << first.body;
    ASSERT_NE(readFile(first.body).find(offered("7.4.0-1")), std::string::npos);
    ASSERT_EQ(request(status(), {}, kGuardMs).headerValue("WebAppStatus"), "3");
    const long cachedAt = modified(cache);
    const int postsBefore = catalogPosts();

    // A new catalog, answered 15 s after it is asked for: a page and a status query that come
    // meanwhile answer from the catalog cached before, saying that the answer is awaited.
    configure("catalog-stamp=stamp-2");
    testsupport::writeFile(offerFile, offer("7.5.0-1", "2", 15000));
    cgifront::Reply shown;
    std::string verdict;
    std::thread query(
        [&] { verdict = request(status(), {}, kGuardMs).headerValue("WebAppStatus"); });
    shown = request(page(), {}, kGuardMs);
    query.join();
    ASSERT_TRUE(shown.prefixFlags & 1) << shown.header << shown.body;
    std::string html = readFile(shown.body);
    EXPECT_NE(html.find(offered("7.4.0-1")), std::string::npos) << html;
    EXPECT_NE(html.find("The repository's answer is still awaited: shown is its last answer, "
                        "read at "),
              std::string::npos)
        << html;
    EXPECT_EQ(html.find("No repository answer"), std::string::npos);
    EXPECT_EQ(verdict, "3") << "the status of the catalog cached before";
    EXPECT_EQ(catalogPosts() - postsBefore, 1) << "the page and the query shared the exchange";

    // The answer comes after both stopped waiting: read and cached all the same.
    ASSERT_TRUE(waitForFileHolding(cache, "stamp-2", kGuardMs)) << readFile(cache);
    EXPECT_NE(modified(cache), cachedAt);
    EXPECT_NE(readFile(cache).find("7.5.0-1"), std::string::npos);

    // The next page and status query take it (the repository answers their stamp 304).
    const cgifront::Reply next = request(page(), {}, kGuardMs);
    ASSERT_TRUE(next.prefixFlags & 1) << next.header << next.body;
    html = readFile(next.body);
    EXPECT_NE(html.find(offered("7.5.0-1")), std::string::npos) << html;
    EXPECT_EQ(html.find("still awaited"), std::string::npos) << html;
    EXPECT_EQ(request(status(), {}, kGuardMs).headerValue("WebAppStatus"), "4");
}

// The repository answers the stamp of a catalog it has not changed 304 as many servers do:
// without a length, ending the connection without close_notify, keeping it open, or with
// close_notify. Each time the page shows the cached catalog's offers and the status query its
// status, and no answer is refused.
TEST_F(HostileRepositoryTest, ANotModifiedAnswerWithoutALengthKeepsTheCachedCatalog) {
    testsupport::writeFile(work_->sub("offer.json"), offer("7.4.0-1", "1", 0));
    start({{"QVKTATIMESCALE", "0.1"}});
    const cgifront::Reply first = request(page(), {}, kGuardMs);
    ASSERT_TRUE(first.prefixFlags & 1) << first.header << first.body;
    ASSERT_NE(readFile(first.body).find(offered("7.4.0-1")), std::string::npos);
    ASSERT_EQ(request(status(), {}, kGuardMs).headerValue("WebAppStatus"), "3");

    for (const char* end : {"bare-close", "keep-open", "close-notify"}) {
        SCOPED_TRACE(end);
        configure(std::string("bodiless-length=none&bodiless-end=") + end);
        const std::size_t postsBefore = host_->requests().size();
        for (int i = 0; i < 2; ++i) {
            const cgifront::Reply shown = request(page(), {}, kGuardMs);
            ASSERT_TRUE(shown.prefixFlags & 1) << shown.header << shown.body;
            const std::string html = readFile(shown.body);
            EXPECT_NE(html.find(offered("7.4.0-1")), std::string::npos) << html;
            EXPECT_EQ(html.find("No repository answer"), std::string::npos) << html;
            EXPECT_EQ(html.find("still awaited"), std::string::npos) << html;
            EXPECT_EQ(request(status(), {}, kGuardMs).headerValue("WebAppStatus"), "3");
        }
        // The repository was asked with the cached catalog's stamp.
        int stamped = 0;
        const std::vector<std::string> requests = host_->requests();
        for (std::size_t r = postsBefore; r < requests.size(); ++r)
            stamped += requests[r].rfind("POST /ktrepository/catalog?stamp=stamp-1 ", 0) == 0;
        EXPECT_GE(stamped, 1);
    }
    EXPECT_EQ(logText().find("HTTP_STATUS: 304"), std::string::npos) << logText();
}

TEST_F(HostileRepositoryTest, TheCachedCatalogIsRenderedWithinTheBoundsOfAnAnswer) {
    const std::string offerFile = work_->sub("offer.json");
    testsupport::writeFile(offerFile, offer("7.4.0-1", "1", 0));
    start({{"QVKTATIMESCALE", "0.1"}});
    const std::string cache = etc("sm/cache/srextinv.xml");
    ASSERT_TRUE(request(page(), {}, kGuardMs).prefixFlags & 1);

    // The cache grown past the nodes an answer may hold (2^18), its catalog answered later than
    // the page waits: the page that stands in with the cache refuses it as the answer's reader
    // would have, instead of building its tree without bound.
    std::string grown = readFile(cache);
    const std::size_t end = grown.rfind("</");
    ASSERT_NE(end, std::string::npos);
    std::string filler;
    for (int i = 0; i < 300000; ++i) filler += "<x/>";
    grown.insert(end, filler);
    testsupport::writeFile(cache, grown);
    configure("catalog-stamp=stamp-2");
    testsupport::writeFile(offerFile, offer("7.5.0-1", "2", 15000));
    const cgifront::Reply refused = request(page(), {}, kGuardMs);
    EXPECT_FALSE(refused.prefixFlags & 1) << refused.body;
    EXPECT_NE(refused.body.find("The page could not be generated."), std::string::npos)
        << refused.body;

    // The answer, once come and cached, renders again.
    ASSERT_TRUE(waitForFileHolding(cache, "stamp-2", kGuardMs));
    const cgifront::Reply next = request(page(), {}, kGuardMs);
    ASSERT_TRUE(next.prefixFlags & 1) << next.header << next.body;
    EXPECT_NE(readFile(next.body).find(offered("7.5.0-1")), std::string::npos);
}

// A catalog of items that the answer's reader takes, near its node bound: the page, which reads
// the cached file within the same bounds, shows it.
TEST_F(HostileRepositoryTest, ACatalogNearTheNodeBoundIsShownByThePage) {
    start({{"QVKTATIMESCALE", "0.1"}});
    // 17 nodes an item (15 in its entry, 2 in its bundle's list): some 100 below 2^18.
    configure("catalog-answer=items&shape-count=15415");
    // The first page asks for it; a loaded machine may read it after that page's wait.
    ASSERT_TRUE(request(page(), {}, kGuardMs).prefixFlags & 1);
    ASSERT_TRUE(waitForFileHolding(etc("sm/cache/srextinv.xml"), "pkg015414", kGuardMs));
    const cgifront::Reply shown = request(page(), {}, kGuardMs);
    ASSERT_TRUE(shown.prefixFlags & 1) << shown.header << shown.body;
    const std::string html = readFile(shown.body);
    EXPECT_EQ(html.find("No repository answer"), std::string::npos) << html.substr(0, 2000);
    EXPECT_NE(html.find("pkg015414"), std::string::npos) << html.substr(0, 2000);
    EXPECT_EQ(logText().find("too many"), std::string::npos) << logText();
}

TEST_F(HostileRepositoryTest, RequestsAtOnceShareOneBuildAndOneAnswer) {
    testsupport::writeFile(work_->sub("offer.json"), offer("7.4.0-1", "1", 5000));
    // Clock scale 1: each component pass pauses 1 s between its probe readings, so that the
    // requests sent at once all come while the first build goes on.
    start();
    const int passesBefore = agent_->passes();
    constexpr int kPages = 5;
    std::vector<cgifront::Reply> pages(kPages);
    std::vector<std::thread> threads;
    for (int i = 0; i < kPages; ++i)
        threads.emplace_back([&, i] { pages[i] = request(page(), {}, kGuardMs); });
    cgifront::Reply install;
    threads.emplace_back([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const std::string body = installCall("ATONCE");
        install = request(postVars("/ktagent", "text/xml", body), {body}, kGuardMs);
    });
    for (std::thread& t : threads) t.join();

    for (int i = 0; i < kPages; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(pages[i].prefixFlags & 1) << pages[i].header << pages[i].body;
        const std::string html = readFile(pages[i].body);
        EXPECT_NE(html.find("Updates are available."), std::string::npos) << html;
        EXPECT_NE(html.find(offered("7.4.0-1")), std::string::npos) << html;
        EXPECT_EQ(html.find("still awaited"), std::string::npos);
    }
    EXPECT_EQ(install.status(), 202) << install.body;
    // One build for all (a build each made 12 passes, two per request): at most one more for a
    // request that came just as the first ended.
    EXPECT_LE(agent_->passes() - passesBefore, 2);
    EXPECT_GE(agent_->passes() - passesBefore, 1);
    EXPECT_LE(catalogPosts(), 2) << "the requests shared the exchange";
}

}  // namespace
}  // namespace e2e
