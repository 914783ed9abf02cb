// The status query end to end: the real ktagent builds its inventory (no host agents answer),
// asks the repository stand-in over TLS and maps the answer's status.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "foundation/hostinfo.h"
#include "foundation/smcfg.h"
#include "tests/e2e/daemonfixture.h"
#include "tests/support/json.h"
#include "tests/support/mgmthost.h"
#include "tests/support/tempdir.h"

namespace {

using e2e::DaemonTest;

int catalogPosts(const testsupport::MgmtHost& host) {
    int posts = 0;
    for (const std::string& r : host.requests())
        if (r.rfind("POST /ktrepository/catalog ", 0) == 0) ++posts;
    return posts;
}

// Catalog answers the stand-in made from its offer file so far.
int offersRead(const testsupport::MgmtHost& host) {
    std::string out;
    OsUtil::runProcessOutput({"/usr/bin/curl", "-s", host.httpUrl("/_catalog")}, out);
    return static_cast<int>(testsupport::Json::parse(out)["offersRead"].number);
}

TEST_F(DaemonTest, StatusQueryReportsTheRepositorysVerdict) {
    testsupport::TempDir work("kta-e2e-repo");
    const std::string offer = work.sub("offer.json");
    testsupport::writeFile(offer, "{}");
    testsupport::MgmtHostOptions options;
    options.fixedPorts = true;
    options.extraArgs = {"--catalog-offer", offer};
    testsupport::MgmtHost host(work.path(), options);
    testsupport::writeFile(
        root_.under("/opt/qv/qvwrx/data/webapp-data/ktagent/clientca.pem"),
        testsupport::readFile(testsupport::MgmtHost::certsDir() + "/clientca.pem"));
    // Waits of the silent host agents scaled down.
    start({{"QVKTATIMESCALE", "0.05"}});
    const e2e::Vars status = e2e::getVars("/ktagent/x", "getdwpstatus");

    // No repository: status 1, and nothing is asked.
    EXPECT_EQ(request(status).headerValue("WebAppStatus"), "1");
    EXPECT_TRUE(host.requests().empty());

    {
        SmCfg settings(nullptr);
        settings.setValue("softwareRepository", host.address());
        settings.setValue("srLoginAccountName", "admin");
        settings.setValue("srLoginPassword", "secret");
        settings.setValue("usernamepassword", "yes");
        ASSERT_TRUE(settings.save()) << settings.getLastError();
    }
    const struct {
        const char* answerStatus;
        const char* reported;
    } cases[] = {{"0", "2"}, {"1", "3"}, {"2", "4"}, {"x", "1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answerStatus);
        testsupport::writeFile(offer, std::string("{\"status\": \"") + c.answerStatus + "\"}");
        EXPECT_EQ(request(status).headerValue("WebAppStatus"), c.reported);
    }
    bool posted = false;
    for (const std::string& r : host.requests())
        posted = posted || r.rfind("POST /ktrepository/catalog ", 0) == 0;
    EXPECT_TRUE(posted);
    EXPECT_EQ(logText().find("secret"), std::string::npos);
}

}  // namespace

// Queries that come while a rebuild waits for the repository share the next exchange, which
// begins after them: the repository's answer changes between the two, so an answer from the
// earlier exchange would show the old verdict.
TEST_F(DaemonTest, StatusQueriesDuringARebuildShareTheNextOne) {
    testsupport::TempDir work("kta-e2e-repo");
    const std::string offer = work.sub("offer.json");
    testsupport::writeFile(offer, "{\"status\": \"0\", \"delayMs\": 1000}");
    testsupport::MgmtHostOptions options;
    options.fixedPorts = true;
    options.extraArgs = {"--catalog-offer", offer};
    testsupport::MgmtHost host(work.path(), options);
    testsupport::writeFile(
        root_.under("/opt/qv/qvwrx/data/webapp-data/ktagent/clientca.pem"),
        testsupport::readFile(testsupport::MgmtHost::certsDir() + "/clientca.pem"));
    {
        SmCfg settings(nullptr);
        settings.setValue("softwareRepository", host.address());
        settings.setValue("srLoginAccountName", "admin");
        settings.setValue("srLoginPassword", "secret");
        settings.setValue("usernamepassword", "yes");
        ASSERT_TRUE(settings.save()) << settings.getLastError();
    }
    start({{"QVKTATIMESCALE", "0.05"}});
    const e2e::Vars status = e2e::getVars("/ktagent/x", "getdwpstatus");

    // One query alone: one rebuild of its own.
    EXPECT_EQ(request(status, {}, 60000).headerValue("WebAppStatus"), "2");
    ASSERT_EQ(catalogPosts(host), 1);

    // A rebuild held in the repository's answer for a while; queries come meanwhile. Each waits
    // for the repository at most its own 10 s (the floor of the agent's wait): the held answer
    // and the next one come well within it.
    // The offer changes once the held answer was made from it (the stand-in records a request
    // before it reads the offer).
    testsupport::writeFile(offer, "{\"status\": \"0\", \"delayMs\": 3000}");
    std::string first;
    std::thread lead([&] { first = request(status, {}, 60000).headerValue("WebAppStatus"); });
    for (int i = 0; i < 3000 && offersRead(host) < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (offersRead(host) != 2) {
        lead.join();
        FAIL() << "the held rebuild never asked the repository";
    }
    testsupport::writeFile(offer, "{\"status\": \"1\", \"delayMs\": 1000}");

    constexpr int kQueries = 4;
    std::vector<std::string> answers(kQueries);
    std::vector<std::thread> queries;
    for (int i = 0; i < kQueries; ++i) {
        queries.emplace_back(
            [&, i] { answers[i] = request(status, {}, 120000).headerValue("WebAppStatus"); });
    }
    for (std::thread& q : queries) q.join();
    lead.join();

    EXPECT_EQ(first, "2");
    for (int i = 0; i < kQueries; ++i)
        EXPECT_EQ(answers[i], "3") << "query " << i << " got the rebuild begun before it";
    // The held rebuild and one more for all four: a rebuild each would ask four more times.
    EXPECT_EQ(catalogPosts(host), 3) << "the queries shared one rebuild";
}
