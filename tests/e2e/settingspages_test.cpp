// The settings wizard through the real daemon against the repository stand-in over TLS: the
// login check of page 2 with the right and a wrong password and its failures, the bundle list it
// imports, the password a check keeps for its user until that user's save, the logout time
// limit, and GETs that change nothing.
#include <memory>
#include <string>

#include "foundation/hostinfo.h"
#include "foundation/smcfg.h"
#include "tests/e2e/daemonfixture.h"
#include "tests/support/mgmthost.h"
#include "tests/support/tempdir.h"

namespace e2e {
namespace {

using testsupport::readFile;

const char kForm[] = "application/x-www-form-urlencoded";

std::string stored(const char* key) { return SmCfg(nullptr).getValue(key).str(); }

class SettingsPagesTest : public DaemonTest {
protected:
    void SetUp() override {
        work_ = std::make_unique<testsupport::TempDir>("kta-e2e-settings");
        testsupport::writeFile(
            work_->sub("offer.json"),
            "{\"allSoftware\": [{\"category\": \"Tools\", \"bundle\": \"tools7.xml\", "
            "\"packages\": [\"a.rpm\"]}, {\"category\": \"Base\", \"bundle\": \"base2.xml\", "
            "\"packages\": [\"b.rpm\"]}]}");
        testsupport::MgmtHostOptions options;
        options.fixedPorts = true;
        options.extraArgs = {"--catalog-offer", work_->sub("offer.json")};
        host_ = std::make_unique<testsupport::MgmtHost>(work_->path(), options);
        testsupport::writeFile(root_.under("/opt/qv/qvwrx/data/webapp-data/ktagent/clientca.pem"),
                               readFile(testsupport::MgmtHost::certsDir() + "/clientca.pem"));
        // The inventory meets no host agent: its waits, the client's time-outs and the logout
        // limit (3 s) scaled down.
        ASSERT_NO_FATAL_FAILURE(start({{"QVKTATIMESCALE", "0.05"}}));
        ASSERT_NO_FATAL_FAILURE(configure(""));
        // The login by account name and password (the repository asks for a login).
        SmCfg settings(nullptr);
        settings.setValue("usernamepassword", "yes");
        ASSERT_TRUE(settings.save());
    }
    void TearDown() override { host_.reset(); }

    void configure(const std::string& query) {
        std::string out;
        OsUtil::runProcessOutput(
            {"/usr/bin/curl", "-s", "--cacert", testsupport::MgmtHost::certsDir() + "/clientca.pem",
             host_->httpsUrl("/_config?reset=1&" + query)},
            out);
        ASSERT_EQ(out, "ok");
    }

    cgifront::Reply post(const std::string& body, const std::string& user = "alice") {
        Vars vars = postVars("/ktagent/configui", kForm, body);
        vars.push_back({"HTTP_USERLEVEL", "4"});
        vars.push_back({"HTTP_QVWRX_USER", user});
        return request(vars, {body}, 60000);
    }
    cgifront::Reply get(const std::string& path, const std::string& query) {
        Vars vars = getVars(path, query);
        vars.push_back({"HTTP_USERLEVEL", "4"});
        vars.push_back({"HTTP_QVWRX_USER", "alice"});
        return request(vars, {}, 60000);
    }

    // The first page's form, as the page posts it, with a password typed.
    cgifront::Reply check(const std::string& password, const std::string& user = "alice",
                          const std::string& account = "admin") {
        return post("page=2&linkLogSettings=&softwareRepository=" + host_->address() +
                        "&srLoginAccountName=" + account + "&srLoginPassword=" + password,
                    user);
    }
    // The options page's form, as the page posts it: no password field.
    cgifront::Reply save(const std::string& user) {
        return post("page=3&linkLogSettings=&softwareRepository=" + host_->address() +
                        "&srLoginAccountName=admin&referenceBundlekit=base2.xml"
                        "&versionsMatchSP=yes&mandatorySP=",
                    user);
    }

    std::size_t requestsWith(const std::string& text) const {
        std::size_t n = 0;
        for (const std::string& r : host_->requests()) n += r.find(text) != std::string::npos;
        return n;
    }

    std::string refused() const {
        return "The repository " + host_->address() +
               " cannot be resolved or refused the connection.";
    }

    std::unique_ptr<testsupport::TempDir> work_;
    std::unique_ptr<testsupport::MgmtHost> host_;
};

TEST_F(SettingsPagesTest, UnreachableRepositoryShowsAndLogs952) {
    configure("status-page-status=500");
    const std::string before = readFile(etc("ktagent.conf"));
    const cgifront::Reply r = check("secret");
    EXPECT_NE(r.body.find("<p class=\"error\">" + refused() + "</p>"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("name=\"page\" value=\"2\""), std::string::npos);  // the first page
    const std::string log = logText();
    const std::size_t entry = log.rfind("<entry ", log.find("<msgid>952</msgid>"));
    ASSERT_NE(log.find("<msgid>952</msgid>"), std::string::npos) << log;
    const std::string rest = log.substr(entry, log.find("</entry>", entry) - entry);
    EXPECT_NE(rest.find("<userId>alice</userId>"), std::string::npos) << rest;
    EXPECT_NE(rest.find(refused()), std::string::npos) << rest;
    EXPECT_EQ(log.find("secret"), std::string::npos);
    EXPECT_EQ(readFile(etc("ktagent.conf")), before);
}

TEST_F(SettingsPagesTest, RefusedLoginShows953WithoutAnEntry) {
    const cgifront::Reply r = check("wrong");
    EXPECT_NE(r.body.find("The check of the repository " + host_->address() + " failed."),
              std::string::npos)
        << r.body;
    EXPECT_EQ(logText().find("<msgid>952</msgid>"), std::string::npos);
    EXPECT_EQ(logText().find("<msgid>953</msgid>"), std::string::npos);
}

// The login by account, as the tests above use it, and the sandbox's: the host key installed
// and no login mode set, so the agent signs on with the key before the login form.
class SettingsLoginTest : public SettingsPagesTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        SettingsPagesTest::SetUp();
        if (!keySignOn()) return;
        testsupport::writeFile(root_.under("/etc/opt/qv/sslshare/file.pem"),
                               readFile(testsupport::MgmtHost::certsDir() + "/sso.key"));
        SmCfg settings(nullptr);
        settings.setValue("usernamepassword", "");
        ASSERT_TRUE(settings.save());
    }
    bool keySignOn() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(LoginModes, SettingsLoginTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "HostKeySignOn" : "AccountLogin";
                         });

// Each check ends the session of the one before and tests the account and password typed, so a
// wrong password after a right one is refused, with or without the host key's sign-on. Without
// an account the key's sign-on alone passes, where there is one.
TEST_P(SettingsLoginTest, EachCheckLogsInWithThePasswordTyped) {
    const struct {
        const char* account;
        const char* password;
        bool passes;
    } checks[] = {{"admin", "secret", true}, {"admin", "wrong", false}, {"admin", "secret", true},
                  {"nobody", "x", false},    {"admin", "secret", true}, {"", "", keySignOn()}};
    for (const auto& c : checks) {
        SCOPED_TRACE(std::string(c.account) + "/" + c.password);
        const std::size_t logins = requestsWith("POST /proxy/ssllogin");
        const std::size_t signOns = requestsWith("GET /proxy/SSO");
        const cgifront::Reply r = check(c.password, "alice", c.account);
        if (*c.account) {
            EXPECT_GT(requestsWith("POST /proxy/ssllogin"), logins);
        } else if (keySignOn()) {
            EXPECT_GT(requestsWith("GET /proxy/SSO"), signOns);
        }
        if (c.passes) {
            EXPECT_EQ(r.body.find("class=\"error\""), std::string::npos) << r.body;
            EXPECT_NE(r.body.find("<option value=\"tools7.xml\">"), std::string::npos) << r.body;
        } else {
            EXPECT_NE(r.body.find("The check of the repository " + host_->address() + " failed."),
                      std::string::npos)
                << r.body;
            EXPECT_EQ(r.body.find("tools7.xml"), std::string::npos);
        }
    }
}

TEST_F(SettingsPagesTest, GoodCheckOffersTheRepositorysBundles) {
    const cgifront::Reply r = check("secret");
    EXPECT_EQ(r.body.find("class=\"error\""), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("<select id=\"referenceBundlekit\" name=\"referenceBundlekit\">"
                          "<option value=\"\">(none)</option>"
                          "<option value=\"tools7.xml\">tools7.xml</option>"),
              std::string::npos)
        << r.body;
    EXPECT_EQ(r.body.find("base2.xml"), std::string::npos);  // the first bundle list only
    // The password typed is never rendered.
    EXPECT_EQ(r.body.find("secret"), std::string::npos);
}

TEST_F(SettingsPagesTest, CheckedPasswordIsSavedByItsUserOnly) {
    ASSERT_EQ(stored("srLoginPassword"), "");
    check("secret", "alice");
    // Another user's save leaves the password alice typed out.
    const cgifront::Reply bob = save("bob");
    EXPECT_NE(bob.body.find("The settings were saved."), std::string::npos) << bob.body;
    EXPECT_EQ(stored("srLoginPassword"), "");
    EXPECT_EQ(stored("referenceBundlekit"), "base2.xml");
    // Alice's save stores it, and then forgets it.
    EXPECT_NE(save("alice").body.find("The settings were saved."), std::string::npos);
    EXPECT_EQ(stored("srLoginPassword"), "secret");
    EXPECT_EQ(stored("softwareRepository"), host_->address());
    {
        SmCfg settings(nullptr);
        settings.setValue("srLoginPassword", "changed");
        ASSERT_TRUE(settings.save());
    }
    save("alice");
    EXPECT_EQ(stored("srLoginPassword"), "changed");
}

TEST_F(SettingsPagesTest, LogoutPastTheLimitEndsTheCheckWith952) {
    check("secret");  // a login the next check ends first
    ASSERT_EQ(logText().find("<msgid>952</msgid>"), std::string::npos);
    // 5 s against the limit of 60 s scaled to 3 s; the client waits 15 s for an answer.
    configure("logout-delay-ms=5000");
    const std::size_t logins = requestsWith("POST /proxy/ssllogin");
    const std::size_t posts = requestsWith("POST /ktrepository/catalog");
    const cgifront::Reply r = check("secret");
    EXPECT_NE(r.body.find(refused()), std::string::npos) << r.body;
    EXPECT_NE(logText().find("<msgid>952</msgid>"), std::string::npos);
    EXPECT_EQ(requestsWith("GET /dtxlogout.htm"), 1u);
    // The repository is not asked.
    EXPECT_EQ(requestsWith("POST /proxy/ssllogin"), logins);
    EXPECT_EQ(requestsWith("POST /ktrepository/catalog"), posts);
}

TEST_F(SettingsPagesTest, GetsShowPagesAndChangeNothing) {
    {
        SmCfg settings(nullptr);
        settings.setValue("softwareRepository", host_->address());
        settings.setValue("srLoginAccountName", "admin");
        ASSERT_TRUE(settings.save());
    }
    check("secret");  // a password kept for alice
    const std::string settingsBefore = readFile(etc("ktagent.conf"));
    const std::size_t requestsBefore = host_->requests().size();
    const std::size_t logBefore = logText().size();
    const std::size_t syslogBefore = syslogText().size();

    for (const char* page : {"page=2", "page=3", "page=4", "page=9"}) {
        SCOPED_TRACE(page);
        const cgifront::Reply r = get("/ktagent/configui", page);
        EXPECT_NE(r.body.find("name=\"page\" value=\"3\""), std::string::npos) << r.body;
        EXPECT_EQ(r.body.find("The settings were saved."), std::string::npos);
        EXPECT_EQ(r.body.find("class=\"error\""), std::string::npos);
    }
    const cgifront::Reply install = get("/ktagent/install2", "");
    EXPECT_NE(install.body.find("Event log"), std::string::npos) << install.body;

    EXPECT_TRUE(readFile(etc("ktagent.conf")) == settingsBefore);
    EXPECT_EQ(host_->requests().size(), requestsBefore);
    EXPECT_EQ(logText().size(), logBefore) << logText().substr(logBefore);
    EXPECT_EQ(syslogText().size(), syslogBefore) << syslogText();
    // The posted form still saves, with the password kept for alice.
    EXPECT_NE(save("alice").body.find("The settings were saved."), std::string::npos);
    EXPECT_EQ(stored("srLoginPassword"), "secret");
}

}  // namespace
}  // namespace e2e
