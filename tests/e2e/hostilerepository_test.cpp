// A repository that answers the catalog just above the client's minimum rate without end, and
// one whose catalog is valid but far past any real one, through the real ktagent and the
// stand-in: the status query, the inventory page and InstallPackages answer within their own
// bounds meanwhile, the slow exchange ends at its deadline saying so, and a catalog past the
// reader's bounds is refused with the old cache kept. Also the body bound of the agent's INI file,
// logged at the start when it cannot be read.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/hostinfo.h"
#include "foundation/outsidexml.h"
#include "foundation/smcfg.h"
#include "tests/e2e/daemonfixture.h"
#include "tests/support/growth.h"
#include "tests/support/json.h"
#include "tests/support/mgmthost.h"
#include "tests/support/snmpagent.h"
#include "tests/support/tempdir.h"

namespace e2e {
namespace {

using testsupport::readFile;

// The bundle the catalog offers, expanded from the cache by InstallPackages.
constexpr char kOffer[] =
    "{\"status\": \"0\", \"allSoftware\": [{\"category\": \"c\", \"bundle\": \"b.xml\", "
    "\"packages\": [\"one-1.0-1.noarch.rpm\"]}]}";

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

class HostileRepositoryTest : public DaemonTest {
protected:
    void SetUp() override {
        testsupport::SnmpAgent::port();  // the daemon inherits the test port
        agent_ = std::make_unique<testsupport::SnmpAgent>(testsupport::SnmpRows::typical());
        ASSERT_TRUE(agent_->started());
        work_ = std::make_unique<testsupport::TempDir>("kta-e2e-repowait");
        testsupport::writeFile(work_->sub("offer.json"), kOffer);
        testsupport::MgmtHostOptions options;
        options.fixedPorts = true;
        options.extraArgs = {"--catalog-offer", work_->sub("offer.json"), "--huge-catalog-mb",
                             "100"};
        host_ = std::make_unique<testsupport::MgmtHost>(work_->path(), options);
        testsupport::writeFile(root_.under("/opt/qv/qvwrx/data/webapp-data/ktagent/clientca.pem"),
                               readFile(testsupport::MgmtHost::certsDir() + "/clientca.pem"));
        SmCfg settings(nullptr);
        settings.setValue("softwareRepository", host_->address());
        settings.setValue("srLoginAccountName", "admin");
        settings.setValue("srLoginPassword", "secret");
        settings.setValue("usernamepassword", "yes");
        ASSERT_TRUE(settings.save()) << settings.getLastError();
    }
    void TearDown() override {
        if (pid_ > 0) stop();
        host_.reset();
    }

    // Changes switches of the running stand-in.
    void configure(const std::string& query) {
        std::string out;
        OsUtil::runProcessOutput({"/usr/bin/curl", "-s", host_->httpUrl("/_config?" + query)}, out);
        ASSERT_EQ(out, "ok") << query;
    }
    // Hostile answers of a kind the stand-in began and ended so far.
    std::pair<int, int> hostile(const std::string& kind) {
        std::string out;
        OsUtil::runProcessOutput({"/usr/bin/curl", "-s", host_->httpUrl("/_hostile")}, out);
        const testsupport::Json counts = testsupport::Json::parse(out);
        return {static_cast<int>(counts[kind]["begun"].number),
                static_cast<int>(counts[kind]["ended"].number)};
    }
    int catalogPosts() const {
        int posts = 0;
        for (const std::string& r : host_->requests())
            posts += r.rfind("POST /ktrepository/catalog", 0) == 0;
        return posts;
    }

    Vars page(const std::string& query = "") const {
        return getVars("/ktagent/inventory", query, kReadWriteRights);
    }
    Vars status() const { return getVars("/ktagent/x", "getdwpstatus"); }
    std::string installCall(const std::string& task) const {
        return "<method name=\"InstallPackages\" type=\"call\"><caller taskid=\"" + task +
               "\"/><bundle fileName=\"b.xml\"/></method>";
    }

    std::unique_ptr<testsupport::SnmpAgent> agent_;
    std::unique_ptr<testsupport::TempDir> work_;
    std::unique_ptr<testsupport::MgmtHost> host_;
};

// A generous guard for a reply: no bound of the agent's comes near it.
constexpr int kGuardMs = 240000;

TEST_F(HostileRepositoryTest, ASlowCatalogHoldsUpNoRequest) {
    start({{"QVKTATIMESCALE", "0.05"}});
    // The repository answers: the page caches its catalog.
    const cgifront::Reply first = request(page(), {}, kGuardMs);
    ASSERT_TRUE(first.prefixFlags & 1) << first.header << first.body;
    const std::string cached = readFile(etc("sm/cache/srextinv.xml"));
    ASSERT_NE(cached.find("b.xml"), std::string::npos);
    ASSERT_EQ(request(status(), {}, kGuardMs).headerValue("WebAppStatus"), "2");
    const int postsBefore = catalogPosts();

    // Now the catalog comes just above the minimum rate without end. Status queries, the page
    // and InstallPackages all come at once; each answers without the repository.
    configure("catalog-answer=slow-endless");
    constexpr int kQueries = 3;
    std::vector<std::string> statuses(kQueries);
    std::vector<std::thread> threads;
    for (int i = 0; i < kQueries; ++i)
        threads.emplace_back(
            [&, i] { statuses[i] = request(status(), {}, kGuardMs).headerValue("WebAppStatus"); });
    cgifront::Reply shown;
    threads.emplace_back([&] { shown = request(page("clear=true"), {}, kGuardMs); });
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

    for (int i = 0; i < kQueries; ++i) EXPECT_EQ(statuses[i], "1") << i;
    ASSERT_TRUE(shown.prefixFlags & 1) << shown.header << shown.body;
    EXPECT_NE(readFile(shown.body).find("No repository answer"), std::string::npos);
    // InstallPackages expands the bundle from the catalog cached before, which stays as it was.
    EXPECT_EQ(install.status(), 202) << install.body;
    EXPECT_NE(install.body.find("result=\"1\""), std::string::npos) << install.body;
    EXPECT_EQ(readFile(etc("sm/cache/srextinv.xml")), cached);
    // Requests that send the same call share its exchange: the queries and InstallPackages
    // post the same inventory, the page its own.
    EXPECT_LE(catalogPosts() - postsBefore, 3);
    // The page, InstallPackages and the query that ran the status rebuild each said so.
    EXPECT_GE(count(logText(), "did not answer within"), 3u) << logText();

    // The exchanges end at their deadline, each saying why.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGuardMs);
    while (hostile("slow-endless").second < slow.first && std::chrono::steady_clock::now() < guard)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::pair<int, int> ended = hostile("slow-endless");
    EXPECT_EQ(ended.second, ended.first) << "the slow exchanges outlived their deadline";
    const std::string log = logText();
    EXPECT_GE(count(log, "HTTP_STATUS: 200, answer too slow"), 1u) << log;
}

// A well-formed catalog of 100 MB (about 1.4 million items): refused as unreadable with the
// agent's peak memory bounded, the cached catalog kept, the next answer read as ever.
TEST_F(HostileRepositoryTest, ACatalogPastTheReadersBoundsIsRefused) {
    // The page waits a minute for the repository (its 20 s scaled): long enough for the 100 MB
    // to come on a loaded machine, so that they are read, not left to the exchange alone.
    start({{"QVKTATIMESCALE", "3"}});
    const cgifront::Reply first = request(page(), {}, kGuardMs);
    ASSERT_TRUE(first.prefixFlags & 1) << first.header << first.body;
    const std::string cached = readFile(etc("sm/cache/srextinv.xml"));
    ASSERT_FALSE(cached.empty());

    configure("catalog-answer=huge");
    cgifront::Reply shown;
    const long grown = testsupport::peakGrowthKiB(
        pid_, [&] { shown = request(page("clear=true"), {}, kGuardMs); });
    ASSERT_TRUE(shown.prefixFlags & 1) << shown.header << shown.body;
    EXPECT_NE(readFile(shown.body).find("No repository answer"), std::string::npos);
    EXPECT_EQ(readFile(etc("sm/cache/srextinv.xml")), cached);
    const std::string log = logText();
    EXPECT_NE(log.find("<msgid>703</msgid>"), std::string::npos) << log;
    EXPECT_NE(log.find("more than " + std::to_string(Xml::kMaxPeerNodes) + " nodes"),
              std::string::npos)
        << log;
    // The agent took 2.85 GB for this catalog when its tree had no bound.
    ASSERT_GE(grown, 0);
    if (!testsupport::kSanitized) {
        EXPECT_LT(grown, 512 * 1024) << "KiB";
    }

    configure("catalog-answer=ok");
    const cgifront::Reply again = request(page("clear=true"), {}, kGuardMs);
    ASSERT_TRUE(again.prefixFlags & 1);
    EXPECT_EQ(readFile(again.body).find("No repository answer"), std::string::npos);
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
