// The real ktagent against a repository stand-in whose catalog answers turn hostile on demand
// (endless, slow, past the reader's bounds), with a host SNMP agent, for the hostile-repository
// tests and their cost tests. Used from the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "foundation/hostinfo.h"
#include "foundation/smcfg.h"
#include "tests/e2e/daemonfixture.h"
#include "tests/support/json.h"
#include "tests/support/mgmthost.h"
#include "tests/support/snmpagent.h"
#include "tests/support/tempdir.h"

namespace e2e {
namespace hostilerepository {

using testsupport::readFile;

// The bundle the catalog offers, expanded from the cache by InstallPackages.
inline constexpr char kOffer[] =
    "{\"status\": \"0\", \"allSoftware\": [{\"category\": \"c\", \"bundle\": \"b.xml\", "
    "\"packages\": [\"one-1.0-1.noarch.rpm\"]}]}";

inline std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// A generous guard for a reply: no bound of the agent's comes near it.
inline constexpr int kGuardMs = 240000;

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
    // The page as a browser ends with it: the wait page (message 910: the host's agents answered
    // a loaded machine's build too late) asks again, as its link does, at most its six times.
    cgifront::Reply renderedPage(const std::string& query = "") {
        cgifront::Reply r = request(page(query), {}, kGuardMs);
        for (int i = 0; i < 6 && !(r.prefixFlags & 1) &&
                        r.body.find("Message 910") != std::string::npos;
             ++i)
            r = request(page(query), {}, kGuardMs);
        return r;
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

}  // namespace hostilerepository
}  // namespace e2e
