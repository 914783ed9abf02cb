// The repository's answer used whenever it comes, and requests at once sharing one build, through
// the real ktagent with the SNMP and repository stand-ins: a catalog answered later than any
// request waits is shown from the cache until it comes, then cached and shown by the next page
// and status query; pages and InstallPackages sent at once cost one component pass and one
// exchange, and every page shows the answer. A catalog not modified is taken from the cache
// however the repository frames its 304. An answer refused is shown like a late one; an answer of
// a repository no longer set is neither cached nor read; "clear" takes a build of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/hostinfo.h"
#include "foundation/smcfg.h"
#include "tests/e2e/hostilerepository.h"
#include "tests/support/mgmthost.h"
#include "tests/support/tempdir.h"

namespace e2e {
namespace {

using hostilerepository::HostileRepositoryTest;
using hostilerepository::kGuardMs;
using testsupport::readFile;

// The stand-in's offer: an update of the agent itself (installed 7.3.2-0), the overall status,
// the bundle InstallPackages expands (b.xml, with one package), and how long the answer is held.
std::string offer(const std::string& version, const std::string& status, int delayMs,
                  const std::string& package = "one-1.0-1.noarch.rpm") {
    return "{\"versions\": {\"qvkta\": [{\"category\": \"bundle\", \"value\": \"" + version +
           "\", \"package\": \"qvkta-" + version + ".noarch.rpm\", \"status\": \"1\"}]}, " +
           "\"status\": \"" + status +
           "\", \"allSoftware\": [{\"category\": \"c\", \"bundle\": \"b.xml\", \"packages\": "
           "[\"" +
           package + "\"]}], \"delayMs\": " + std::to_string(delayMs) + "}";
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

// Waits (polling, within the guard) until `done` holds.
bool waitUntil(const std::function<bool()>& done, int guardMs) {
    const auto guard = std::chrono::steady_clock::now() + std::chrono::milliseconds(guardMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > guard) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// The time a page says its cached catalog was read ("" when it says none).
std::string readAt(const std::string& html) {
    const std::string mark = "shown is its last answer, read at ";
    const std::size_t at = html.find(mark);
    if (at == std::string::npos) return "";
    const std::size_t from = at + mark.size();
    return html.substr(from, html.find(" UTC", from) - from);
}

using testsupport::modifiedNs;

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
    const long cachedAt = modifiedNs(cache);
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
    // Each on its own road: the page posts its saved document with its stamp, the query the
    // request document alone.
    EXPECT_EQ(catalogPosts() - postsBefore, 2);

    // The answer comes after both stopped waiting: read and cached all the same.
    ASSERT_TRUE(waitForFileHolding(cache, "stamp-2", kGuardMs)) << readFile(cache);
    EXPECT_NE(modifiedNs(cache), cachedAt);
    EXPECT_NE(readFile(cache).find("7.5.0-1"), std::string::npos);

    // The next page takes it (the repository answers its stamp 304), and so does the status
    // query, whose own answer is held as long again.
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
    // Nothing changes below: the page file is sent as it was, never rendered again.
    const long renderedAt = modifiedNs(first.body);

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
            EXPECT_EQ(shown.body, first.body);
            EXPECT_EQ(modifiedNs(shown.body), renderedAt) << "the page was rendered again";
            EXPECT_EQ(request(status(), {}, kGuardMs).headerValue("WebAppStatus"), "3");
        }
        // The pages asked with the cached catalog's stamp; each status query asked without one.
        int stamped = 0, unstamped = 0;
        const std::vector<std::string> requests = host_->requests();
        for (std::size_t r = postsBefore; r < requests.size(); ++r) {
            stamped += requests[r].rfind("POST /ktrepository/catalog?stamp=stamp-1 ", 0) == 0;
            unstamped += requests[r].rfind("POST /ktrepository/catalog ", 0) == 0;
        }
        EXPECT_GE(stamped, 1);
        EXPECT_EQ(unstamped, 2);
    }
    EXPECT_EQ(logText().find("HTTP_STATUS: 304"), std::string::npos) << logText();
}

// An answer refused (here cut short) is shown like a late one: the catalog cached last, the time
// it was read and why the new one was not taken. The time is renewed whenever the repository
// confirms the catalog (a 304, here to GetInventory), and the page says the new time.
TEST_F(HostileRepositoryTest, ARefusedAnswerShowsTheCatalogCachedLastAndWhenItWasRead) {
    testsupport::writeFile(work_->sub("offer.json"), offer("7.4.0-1", "1", 0));
    start({{"QVKTATIMESCALE", "0.1"}});
    ASSERT_TRUE(request(page(), {}, kGuardMs).prefixFlags & 1);

    configure("catalog-answer=cut-unframed");
    const cgifront::Reply refused = request(page(), {}, kGuardMs);
    ASSERT_TRUE(refused.prefixFlags & 1) << refused.header << refused.body;
    std::string html = readFile(refused.body);
    EXPECT_NE(html.find(offered("7.4.0-1")), std::string::npos) << html;
    EXPECT_NE(html.find("The repository's answer was not taken (answer cut short): shown is its "
                        "last answer, read at "),
              std::string::npos)
        << html;
    EXPECT_EQ(html.find("No repository answer"), std::string::npos);
    const std::string firstRead = readAt(html);
    ASSERT_EQ(firstRead.size(), 19u) << html;

    // A second later the repository confirms the catalog to another road.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    configure("catalog-answer=ok");
    const std::string call =
        "<method name=\"GetInventory\" type=\"call\"><caller taskid=\"INV\"/></method>";
    const cgifront::Reply inventory =
        request(postVars("/ktagent", "text/xml", call), {call}, kGuardMs);
    ASSERT_NE(inventory.body.find("result=\"1\""), std::string::npos) << inventory.body;
    std::string lastCall;
    for (const std::string& r : host_->requests())
        if (r.rfind("POST /ktrepository/catalog", 0) == 0) lastCall = r.substr(0, r.find("\r\n"));
    ASSERT_EQ(lastCall, "POST /ktrepository/catalog?stamp=stamp-1 HTTP/1.0");

    configure("catalog-answer=cut-unframed");
    const cgifront::Reply again = request(page(), {}, kGuardMs);
    ASSERT_TRUE(again.prefixFlags & 1) << again.header << again.body;
    html = readFile(again.body);
    EXPECT_GT(readAt(html), firstRead) << html;
    EXPECT_NE(html.find("not taken (answer cut short)"), std::string::npos) << html;
}

// The repository set changes while an exchange with the old one goes on: the old one's answer is
// not cached, and neither the page nor InstallPackages reads the old one's catalog for the new
// repository. InstallPackages expands its bundle from the new one's catalog once there is one,
// saying which (when it was read) while the new one's next answer is awaited.
TEST_F(HostileRepositoryTest, AnAnswerOfARepositoryNoLongerSetIsNeitherCachedNorRead) {
    const std::string offerA = work_->sub("offer.json");
    testsupport::writeFile(offerA, offer("7.4.0-1", "1", 0));
    testsupport::TempDir workB("kta-e2e-repob");
    testsupport::writeFile(workB.sub("offer.json"),
                           offer("7.5.0-1", "1", 15000, "two-2.0-1.noarch.rpm"));
    testsupport::MgmtHostOptions options;
    options.fixedPorts = true;
    options.extraArgs = {"--catalog-offer", workB.sub("offer.json")};
    testsupport::MgmtHost hostB(workB.path(), options);
    const auto configureB = [&](const std::string& query) {
        std::string out;
        OsUtil::runProcessOutput({"/usr/bin/curl", "-s", hostB.httpUrl("/_config?" + query)}, out);
        ASSERT_EQ(out, "ok") << query;
    };
    const auto posts = [](const testsupport::MgmtHost& host) {
        int n = 0;
        for (const std::string& r : host.requests())
            n += r.rfind("POST /ktrepository/catalog", 0) == 0;
        return n;
    };
    // The agent waits 10 s for the repository; both hold their answers 15 s.
    start({{"QVKTATIMESCALE", "0.1"}});
    const std::string cache = etc("sm/cache/srextinv.xml");
    ASSERT_TRUE(request(page(), {}, kGuardMs).prefixFlags & 1);
    const std::string cachedA = readFile(cache);
    ASSERT_NE(cachedA.find("7.4.0-1"), std::string::npos);

    // A new catalog of the first repository, held; the settings name the second meanwhile.
    configure("catalog-stamp=stamp-2");
    testsupport::writeFile(offerA, offer("7.4.1-1", "1", 15000));
    const int postedA = catalogPosts();
    cgifront::Reply awaited;
    std::thread held([&] { awaited = request(page(), {}, kGuardMs); });
    const bool asked = waitUntil([&] { return catalogPosts() > postedA; }, kGuardMs);
    {
        SmCfg settings(nullptr);
        settings.setValue("softwareRepository", hostB.address());
        EXPECT_TRUE(settings.save());
    }
    held.join();
    ASSERT_TRUE(asked);
    ASSERT_TRUE(awaited.prefixFlags & 1) << awaited.body;
    EXPECT_NE(readFile(awaited.body).find(offered("7.4.0-1")), std::string::npos)
        << "the page asked the first repository: its catalog stands in";
    ASSERT_TRUE(waitUntil(
        [&] { return logText().find("its answer is not cached") != std::string::npos; }, kGuardMs))
        << logText();
    EXPECT_EQ(readFile(cache), cachedA) << "the answer of a repository no longer set was cached";

    // The second repository holds its answer: the page shows no catalog, and InstallPackages
    // has none to expand its bundle from, saying so.
    cgifront::Reply shown, refused;
    std::thread pageThread([&] { shown = request(page(), {}, kGuardMs); });
    const std::string first = installCall("FIRSTB");
    refused = request(postVars("/ktagent", "text/xml", first), {first}, kGuardMs);
    pageThread.join();
    ASSERT_TRUE(shown.prefixFlags & 1) << shown.body;
    std::string html = readFile(shown.body);
    EXPECT_EQ(html.find("7.4.0-1"), std::string::npos) << html;
    EXPECT_NE(html.find("No repository answer"), std::string::npos) << html;
    EXPECT_EQ(refused.status(), 400) << refused.body;
    const std::string log = logText();
    const std::size_t at = log.find("<taskid>FIRSTB</taskid><msgid>212</msgid>");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_NE(log.find("No catalog of the repository " + hostB.address() +
                           " is at hand for the bundle b.xml.",
                       at),
              std::string::npos)
        << log.substr(at);

    // Its answer comes and is cached. Its next catalog is held again: InstallPackages expands
    // the bundle from the one cached, and says which.
    ASSERT_TRUE(waitForFileHolding(cache, "two-2.0-1.noarch.rpm", kGuardMs)) << readFile(cache);
    configureB("catalog-stamp=stamp-2");
    const int postedB = posts(hostB);
    const std::string second = installCall("SECONDB");
    const cgifront::Reply started =
        request(postVars("/ktagent", "text/xml", second), {second}, kGuardMs);
    EXPECT_EQ(started.status(), 202) << started.body;
    EXPECT_GT(posts(hostB), postedB);
    const std::string said = logText();
    const std::size_t which = said.find("<taskid>SECONDB</taskid><msgid>104</msgid>");
    ASSERT_NE(which, std::string::npos) << said;
    EXPECT_NE(said.find("The bundle b.xml was expanded from the catalog of the repository " +
                            hostB.address() + " read at ",
                        which),
              std::string::npos)
        << said.substr(which);
    // The task fetches the new repository's package, never the old one's.
    EXPECT_TRUE(waitUntil(
        [&] {
            for (const std::string& r : hostB.requests())
                if (r.find("file=two-2.0-1.noarch.rpm") != std::string::npos) return true;
            return false;
        },
        kGuardMs));
    for (const testsupport::MgmtHost* host : {host_.get(), &hostB})
        for (const std::string& r : host->requests())
            EXPECT_EQ(r.find("one-1.0-1.noarch.rpm"), std::string::npos) << r.substr(0, 200);
}

// A page that asks to read the host again ("clear") takes a build begun after it, never the one
// under way. A pass pauses 1 s between its probe readings at clock scale 1.
TEST_F(HostileRepositoryTest, ClearReadsTheHostAgainInsteadOfSharingTheBuildUnderWay) {
    start();
    ASSERT_TRUE(request(page(), {}, kGuardMs).prefixFlags & 1);
    const int readsBefore = agent_->probeReads();
    cgifront::Reply plain, cleared;
    std::thread first([&] { plain = request(page(), {}, kGuardMs); });
    ASSERT_TRUE(waitUntil([&] { return agent_->probeReads() > readsBefore; }, kGuardMs));
    cleared = request(page("clear=true"), {}, kGuardMs);
    first.join();
    EXPECT_TRUE(plain.prefixFlags & 1) << plain.body;
    EXPECT_TRUE(cleared.prefixFlags & 1) << cleared.body;
    EXPECT_EQ((agent_->probeReads() - readsBefore) / 2, 2) << "clear shared the build under way";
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
    // Clock scale 2: each component pass pauses 2 s between its probe readings, so that the
    // requests sent once the first build read its probe all come while that build goes on.
    start({{"QVKTATIMESCALE", "2"}});
    const int readsBefore = agent_->probeReads();
    constexpr int kPages = 5;
    std::vector<cgifront::Reply> pages(kPages);
    std::vector<std::thread> threads;
    threads.emplace_back([&] { pages[0] = request(page(), {}, kGuardMs); });
    ASSERT_TRUE(waitUntil([&] { return agent_->probeReads() > readsBefore; }, kGuardMs));
    for (int i = 1; i < kPages; ++i)
        threads.emplace_back([&, i] { pages[i] = request(page(), {}, kGuardMs); });
    cgifront::Reply install;
    threads.emplace_back([&] {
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
    // One build for all: every request came while the first build went on.
    EXPECT_EQ((agent_->probeReads() - readsBefore) / 2, 1);
    EXPECT_LE(catalogPosts(), 2) << "the requests shared the exchange";
}

}  // namespace
}  // namespace e2e
