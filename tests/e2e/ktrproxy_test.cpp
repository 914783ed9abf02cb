// The repository-manager proxy end to end: a browser's request through the HTTP gateway to the
// real agent, which fetches the page from the stand-in repository server over TLS with the
// settings' login, rewrites it and answers; the stand-in's failure switches.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "foundation/hostinfo.h"
#include "foundation/smcfg.h"
#include "tests/e2e/daemonfixture.h"
#include "tests/support/mgmthost.h"
#include "tests/support/tempdir.h"
#include "tools/httpgw/gateway.h"

namespace e2e {
namespace {

using testsupport::readFile;

class KtrProxyE2e : public DaemonTest {
protected:
    void SetUp() override {
        work_ = std::make_unique<testsupport::TempDir>("kta-e2e-proxy");
        testsupport::MgmtHostOptions options;
        options.fixedPorts = true;  // the proxy always asks port 7443
        host_ = std::make_unique<testsupport::MgmtHost>(work_->path(), options);
        testsupport::writeFile(root_.under("/opt/qv/qvwrx/data/webapp-data/ktagent/clientca.pem"),
                               readFile(testsupport::MgmtHost::certsDir() + "/clientca.pem"));
        {
            SmCfg settings(nullptr);
            settings.setValue("softwareRepository", host_->address());
            settings.setValue("srLoginAccountName", "admin");
            settings.setValue("srLoginPassword", "secret");
            settings.setValue("usernamepassword", "yes");
            ASSERT_TRUE(settings.save()) << settings.getLastError();
        }
        // The largest answer body the agent takes.
        testsupport::writeFile(etc("ktagent.ini"), "[KTA]\nMaxDownloadMB=1\n");
        // The client library's connect and receive time-outs (60 s, 300 s) scaled to 1.2 s
        // and 6 s, its minimum-rate window (60 s) to 1.2 s.
        start({{"QVKTATIMESCALE", "0.02"}});
        config_.socketDir = etc("sm/cache/cgi");
        config_.pageRoots = {etc("sm")};
        config_.timeoutMs = 60000;
    }
    void TearDown() override { host_.reset(); }

    // Changes switches of the running stand-in.
    void configure(const std::string& query) {
        std::string out;
        OsUtil::runProcessOutput(
            {"/usr/bin/curl", "-s", "--cacert", testsupport::MgmtHost::certsDir() + "/clientca.pem",
             host_->httpsUrl("/_config?" + query)},
            out);
        ASSERT_EQ(out, "ok") << query;
    }

    // The gateway's whole HTTP response.
    std::string get(const std::string& target, const std::string& language = "") const {
        const httpgw::Gateway gateway(config_);
        httpgw::HttpRequest request{"GET", target, "HTTP/1.0", {}, ""};
        if (!language.empty()) request.headers.push_back({"Accept-Language", language});
        return gateway.handle(request);
    }

    static std::string body(const std::string& response) {
        const std::size_t end = response.find("\r\n\r\n");
        return end == std::string::npos ? "" : response.substr(end + 4);
    }

    // The request line and headers of the last request the stand-in received.
    std::string lastRequest() const {
        const auto all = host_->requests();
        return all.empty() ? "" : all.back();
    }

    std::unique_ptr<testsupport::TempDir> work_;
    std::unique_ptr<testsupport::MgmtHost> host_;
    httpgw::Config config_;
};

TEST_F(KtrProxyE2e, PagesComeThroughRewrittenAndTheirLinksLeadBack) {
    const std::string start = get("/ktagent/ktrproxy/cgi", "ja,en-us;q=0.5");
    ASSERT_EQ(start.compare(0, 15, "HTTP/1.0 200 OK"), 0) << start;
    EXPECT_NE(start.find("Content-type: text/html"), std::string::npos) << start;
    EXPECT_NE(lastRequest().find("GET /ktrepository/catalog HTTP/1."), std::string::npos)
        << lastRequest();
    EXPECT_NE(lastRequest().find("Accept-Language: ja,en-us;q=0.5\r\n"), std::string::npos)
        << lastRequest();
    const std::string page = body(start);
    for (const char* text :
         {"href=\"/ktagent/ktrproxy/cgi?__KTRLEGACYURI__=/KTRM/packages.htm\"",
          "href=\"/ktagent/ktrproxy/catalog?view=bundles\"", "href=\"pages/about.htm\"",
          "<link rel=\"stylesheet\" type=\"text/css\" href=\"/ktagent/dtxwh.css\">",
          "src=\"/ktagent/timedate.js\"></script><script type=\"text/vbscript\" "
          "src=\"/ktagent/timedate.vb\">",
          "<p id=\"clock\"><script type=\"text/javascript\" src=\"/ktagent/timedate.js\">",
          "id=\"sheet\" href=\"/ktagent/dtxwh.css\"", "src=\"/ktagent/img/iconCritical.png\"",
          "src=\"/ktagent/img/iconInform.png\"", "src=\"/ktagent/img/iconMajor.png\"",
          "src=\"/ktagent/img/iconMinor.png\"", "src=\"/ktagent/img/iconNormal.png\"",
          "src=\"/ktagent/img/iconUnknown.png\"", "Welcome to the ktagent manager",
          "href=\"/ktagent/ktrproxy/cgi\"", "href=\"/ktagent/help\""})
        EXPECT_NE(page.find(text), std::string::npos) << text << "\n" << page;
    EXPECT_EQ(page.find("ktrepository"), std::string::npos) << page;
    EXPECT_EQ(page.find("//"), std::string::npos) << page;

    // The marker goes back to the manager's own parameter, the other parameters with it.
    const std::string packages =
        body(get("/ktagent/ktrproxy/cgi?__KTRLEGACYURI__=/KTRM/packages.htm&sort=date"));
    EXPECT_NE(lastRequest().find(
                  "GET /ktrepository/catalog?legacyuri=/ktrepository/packages.htm&sort=date "),
              std::string::npos)
        << lastRequest();
    EXPECT_NE(lastRequest().find("Accept-Language: en-us\r\n"), std::string::npos) << lastRequest();
    EXPECT_NE(packages.find("Sorted by date."), std::string::npos) << packages;
    EXPECT_NE(packages.find("<img id=\"i15-unk\" src=\"/ktagent/img/iconUnknown.png\""),
              std::string::npos)
        << packages;
    EXPECT_NE(packages.find("href=\"/ktagent/ktrproxy/cgi?__KTRLEGACYURI__=/KTRM/packages.htm&amp;"
                            "sort=date\""),
              std::string::npos)
        << packages;

    // Pairs 19 to 21 on the way: "/ktrepository/img/...gif" ends as the agent's own icon.
    const std::string bundles = body(get("/ktagent/ktrproxy/catalog?view=bundles"));
    EXPECT_NE(bundles.find("src=\"/ktagent/img/iconNormal.png\""), std::string::npos) << bundles;
    EXPECT_NE(bundles.find("href=\"/ktagent/ktrproxy/catalog\""), std::string::npos) << bundles;
    EXPECT_NE(body(get("/ktagent/ktrproxy/pages/about.htm")).find("About the ktagent manager"),
              std::string::npos);
}

TEST_F(KtrProxyE2e, RepositoryFailuresAndBodiesWithNul) {
    struct Case {
        std::string answer, path, status, holds, lacks;
    };
    const Case cases[] = {
        // An error page of the manager is relayed, rewritten, as 200.
        {"503", "/ktagent/ktrproxy/cgi", "200", "The ktagent manager failed", "ktrepository"},
        // No answer at all: message 701 (the message page of a page request goes out as 200).
        {"nobody", "/ktagent/ktrproxy/cgi", "200", "Message 701", "ktagent manager"},
        // An answer without a body is no page either.
        {"empty", "/ktagent/ktrproxy/cgi", "200", "Message 701", "ktagent manager"},
        // The page is cut at its first NUL byte.
        {"ok", "/ktagent/ktrproxy/nul.htm", "200", "before the NUL", "after the NUL"},
        // Behind the login page: the client logs in once with the settings' account.
        {"ok&repomgr-login=1", "/ktagent/ktrproxy/cgi", "200", "Welcome to the ktagent manager",
         "Message"},
    };
    for (const Case& c : cases) {
        configure("reset=1&repomgr-login=0&repomgr-answer=" + c.answer);
        const std::string response = get(c.path);
        EXPECT_EQ(response.substr(9, 3), c.status) << c.answer << "\n" << response;
        EXPECT_NE(body(response).find(c.holds), std::string::npos) << c.answer << response;
        EXPECT_EQ(body(response).find(c.lacks), std::string::npos) << c.answer << response;
    }
}

// Answers the client library does not take whole: the message, no part of a page, nothing left
// in the agent's data folder, and the agent serves the next request.
TEST_F(KtrProxyE2e, HostileAnswersGiveTheMessageAndLeaveNothingBehind) {
    for (const char* kind :
         {"location-flood", "header-flood", "trickle-status", "trickle-body", "cut-body",
          "cut-head", "long-length", "negative-length", "endless", "nul-header"}) {
        configure(std::string("reset=1&repomgr-login=0&repomgr-answer=") + kind);
        const std::string response = get("/ktagent/ktrproxy/cgi");
        EXPECT_EQ(response.substr(9, 3), "200") << kind << "\n" << response;
        EXPECT_NE(body(response).find("Message 701"), std::string::npos) << kind << response;
        EXPECT_EQ(body(response).find("ktagent manager"), std::string::npos) << kind << response;
    }
    for (const auto& e :
         std::filesystem::directory_iterator(root_.under("/opt/qv/qvwrx/data/webapp-data/ktagent")))
        EXPECT_NE(e.path().extension(), ".tmp") << e.path();
    configure("repomgr-answer=ok");
    EXPECT_NE(body(get("/ktagent/ktrproxy/cgi")).find("Welcome to the ktagent manager"),
              std::string::npos);
}

// The agent's INI file bounds an answer's body (1 MiB here): a longer one is refused by its length.
TEST_F(KtrProxyE2e, AnswersOverTheDownloadBoundAreRefused) {
    const std::string folder = work_->sub("mgmthost-work/repository");
    std::filesystem::create_directories(folder);
    testsupport::writeFile(folder + "/whole.htm", std::string(1 << 20, 'a'));
    testsupport::writeFile(folder + "/over.htm", std::string((1 << 20) + 1, 'a'));
    EXPECT_EQ(body(get("/ktagent/ktrproxy/repository?file=whole.htm")), std::string(1 << 20, 'a'));
    EXPECT_NE(body(get("/ktagent/ktrproxy/repository?file=over.htm")).find("Message 701"),
              std::string::npos);
}

// The agent gives up on a repository that never answers by its client's own time-outs: the
// gateway, told to wait far longer, gets the agent's message rather than giving up itself.
TEST_F(KtrProxyE2e, SilentRepositoryEndsWithinTheClientTimeouts) {
    configure("repomgr-answer=hang");
    config_.timeoutMs = 600000;  // a guard, not a bound: the receive time-out is 6 s here
    const std::string response = get("/ktagent/ktrproxy/cgi");
    EXPECT_EQ(response.compare(0, 15, "HTTP/1.0 200 OK"), 0) << response;
    EXPECT_NE(body(response).find("Message 701"), std::string::npos) << response;
}

}  // namespace
}  // namespace e2e
