// The status query end to end: the real ktagent builds its inventory (no host agents answer),
// asks the repository stand-in over TLS and maps the answer's status.
#include <gtest/gtest.h>

#include "foundation/smcfg.h"
#include "tests/e2e/daemonfixture.h"
#include "tests/support/mgmthost.h"
#include "tests/support/tempdir.h"

namespace {

using e2e::DaemonTest;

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
