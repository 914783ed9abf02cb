// The outbound login against the management-host stand-in: every login state a peer can bring
// about, the single-sign-on token, and logins of several threads at once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "agent/core/clientconstants.h"
#include "agent/core/obelclient.h"
#include "agent/core/ssotoken.h"
#include "foundation/hostinfo.h"
#include "foundation/strutil.h"
#include "tests/agent/client/clientfixture.h"
#include "tests/support/nofileaccessoverride.h"
#include "tests/support/tempdir.h"

namespace fs = std::filesystem;
using clienttest::ClientTest;

namespace {

struct LoginCase {
    const char* name;
    const char* switches;
    const char* user;
    const char* password;
    int state;
    int finalStatus;
};

// Runs `openssl` with the arguments and stdin text; its exit status.
int openssl(const std::vector<std::string>& args, const std::string& input,
            std::string* output = nullptr) {
    testsupport::TempDir dir("openssl");
    testsupport::writeFile(dir.sub("in"), input);
    std::string cmd = "openssl";
    for (const auto& a : args) cmd += " '" + a + "'";
    cmd += " < '" + dir.sub("in") + "' > '" + dir.sub("out") + "' 2>/dev/null";
    int rc = std::system(cmd.c_str());
    if (output) *output = testsupport::readFile(dir.sub("out"));
    return WEXITSTATUS(rc);
}

std::string unhex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

}  // namespace

// Callers read the login state as a number: each code is the one the state table gives.
TEST(LoginStates, CodesAreFixed) {
    const std::pair<int, int> codes[] = {
        {obel::kLoginNotTried, -1},        {obel::kLoginBusy, 0},
        {obel::kLoginNoUser, 1},           {obel::kLoginBadUrl, 2},
        {obel::kLoginStatusPage, 3},       {obel::kLoginUnknownKind, 4},
        {obel::kLoginDoneKind1, 10},       {obel::kLoginFailedKind1, 11},
        {obel::kLoginFailedKind1User, 12}, {obel::kLoginDoneKind2, 20},
        {obel::kLoginFailedKind2, 21},     {obel::kLoginDoneUnknownKind, 30},
        {obel::kLoginSsoNoKeyFile, 40},    {obel::kLoginSsoKeyUnreadable, 41},
        {obel::kLoginSsoNoPrivateKey, 42}, {obel::kLoginSsoSignFailed, 43},
        {obel::kLoginSsoNoKey, 44},
    };
    for (const auto& [constant, code] : codes) EXPECT_EQ(constant, code);
}

// Account login: each state that the status page and the web login can lead to.
TEST_F(ClientTest, AccountLoginStates) {
    const LoginCase cases[] = {
        {"kind 1, listed user in capitals", "server-kind=1&user=ADMINISTRATOR", "ADMINISTRATOR",
         "secret", obel::kLoginDoneKind1, 200},
        {"kind 1, unlisted user logs in", "server-kind=1", "admin", "secret", obel::kLoginDoneKind1,
         200},
        {"kind 1, wrong password", "server-kind=1&user=operator", "operator", "wrong",
         obel::kLoginFailedKind1, 401},
        {"kind 1, unlisted user fails", "server-kind=1", "admin", "wrong",
         obel::kLoginFailedKind1User, 401},
        {"kind 2", "server-kind=2&server-version=4.2", "admin", "secret", obel::kLoginDoneKind2,
         200},
        {"kind 2, wrong password", "server-kind=2", "admin", "wrong", obel::kLoginFailedKind2, 401},
        {"no kind line", "server-kind=none", "admin", "secret", obel::kLoginDoneUnknownKind, 200},
        {"other kind", "server-kind=other", "admin", "secret", obel::kLoginDoneUnknownKind, 200},
        {"other kind, wrong password", "server-kind=other", "admin", "wrong",
         obel::kLoginUnknownKind, 401},
        {"status page 500", "status-page-status=500", "admin", "secret", obel::kLoginStatusPage,
         401},
        {"login page 404", "login-page-status=404", "admin", "secret", obel::kLoginFailedKind2,
         401},
    };
    startHost();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        configure(c.switches);
        ObelClientGet client;
        client.SetCredentials(c.user, c.password);
        client.SetLoginMode("YES");
        client.SetUrl(url("/protected?deny=401"));
        client.Execute();
        EXPECT_EQ(client.GetLoginState(), c.state);
        EXPECT_EQ(client.GetStatus(), c.finalStatus);
        EXPECT_EQ(requestsTo("/protected").size(), 2u);
        EXPECT_EQ(requestsTo("/proxy/jystatusreport").size(), 1u);
    }
}

TEST_F(ClientTest, LoginsThatEndBeforeAnyRequest) {
    startHost();
    {  // account login without a user name: the retry goes out without a cookie
        ObelClientGet client;
        client.SetLoginMode("yes");
        client.SetUrl(url("/protected?deny=401"));
        client.Execute();
        EXPECT_EQ(client.GetLoginState(), obel::kLoginNoUser);
        EXPECT_EQ(client.GetStatus(), 401);
        EXPECT_EQ(requests().size(), 2u);
        EXPECT_EQ(requestsTo("/protected")[1].header("Cookie"), "");
    }
    for (const char* bad : {"", "https://host:7443", "https:///path", "https://:7443/x"}) {
        ObelClientGet client;
        client.SetCredentials("admin", "secret");
        client.SetLoginMode("yes");
        client.SetUrl(bad);
        client.Login();
        EXPECT_EQ(client.GetLoginState(), obel::kLoginBadUrl) << bad;
    }
    EXPECT_EQ(requests().size(), 2u);
}

TEST_F(ClientTest, AClientLogsInOnlyOnce) {
    startHost();
    ObelClientGet client;
    client.SetCredentials("admin", "wrong");
    client.SetLoginMode("yes");
    client.SetUrl(url("/protected?deny=401"));
    client.Login();
    EXPECT_EQ(client.GetLoginState(), obel::kLoginFailedKind2);
    const auto sent = requests().size();
    client.Login();
    client.Execute();  // asks for a login again: no second login, one retry
    EXPECT_EQ(client.GetLoginState(), obel::kLoginFailedKind2);
    EXPECT_EQ(requests().size(), sent + 2);
    EXPECT_EQ(requestsTo("/proxy/jystatusreport").size(), 1u);
}

// The token is the RSA-SHA1 signature of the exact text, as openssl makes it, in lower-case hex.
TEST_F(ClientTest, SingleSignOnTokenIsTheExactSignature) {
    startHost();
    installSsoKey("sso.key");
    for (bool newline : {true, false}) {
        SCOPED_TRACE(newline ? "key with line end" : "key without line end");
        configure(newline ? "" : "getkey-no-newline=1");
        ObelClientGet client;
        client.SetCredentials("admin", "secret");
        client.SetLoginMode("no");
        client.SetUrl(url("/protected?deny=login"));
        client.Execute();
        EXPECT_EQ(client.GetLoginState(), obel::kLoginDoneKind2);
        EXPECT_EQ(client.GetStatus(), 200);

        auto sso = requestsTo("/proxy/SSO");
        ASSERT_EQ(sso.size(), 1u);
        const std::string key = sso[0].query("KEY");
        const std::string localHost = OsUtil::getHostName().str();
        EXPECT_EQ(key.size(), newline ? 10u : 9u);
        EXPECT_EQ(key.back() == '\n', newline);
        EXPECT_EQ(client.GetSsoKeyText().str(), key);
        EXPECT_EQ(sso[0].query("JY"), localHost);
        EXPECT_EQ(sso[0].query("UN"), "KTAUSER");
        EXPECT_EQ(sso[0].query("UA"), "4");
        EXPECT_EQ(sso[0].query("URL"), "https://" + host_->address() + ":7443/ktrepository");
        const std::string token = sso[0].query("TKN");
        EXPECT_EQ(token, client.GetSsoToken());
        EXPECT_EQ(token, OsUtil::toLowerCase(token));

        const std::string text =
            key + ":" + localHost + ":KTAUSER:4:https://" + host_->address() + ":7443/ktrepository";
        EXPECT_EQ(SsoSignedText(key, localHost, host_->address()), text);
        testsupport::TempDir dir("sig");
        testsupport::writeFile(dir.sub("sig.bin"), unhex(token));
        EXPECT_EQ(
            openssl({"dgst", "-sha1", "-verify", testsupport::MgmtHost::certsDir() + "/sso-pub.pem",
                     "-signature", dir.sub("sig.bin")},
                    text),
            0);
        std::string expected;
        ASSERT_EQ(openssl({"dgst", "-sha1", "-sign", ssoKeyPath()}, text, &expected), 0);
        EXPECT_EQ(unhex(token), expected);
    }
}

// After the sign-on with the host key the login form still checks the account and password: only
// the right ones log in, though the sign-on's own session lets the request through.
TEST_F(ClientTest, SingleSignOnLeavesTheLoginFormToCheckTheAccount) {
    startHost();
    installSsoKey("sso.key");
    const struct {
        const char* user;
        const char* password;
        int state;
    } cases[] = {
        {"admin", "secret", obel::kLoginDoneKind2},
        {"admin", "wrong", obel::kLoginFailedKind2},
        {"nobody", "x", obel::kLoginFailedKind2},
        {nullptr, nullptr, obel::kLoginFailedKind2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user ? std::string(c.user) + "/" + c.password : "no account");
        configure("");
        ObelClientGet client;
        if (c.user) client.SetCredentials(c.user, c.password);
        client.SetLoginMode("no");
        client.SetUrl(url("/protected?deny=login"));
        client.Execute();
        EXPECT_EQ(client.GetLoginState(), c.state);
        EXPECT_EQ(client.GetStatus(), 200);
        EXPECT_EQ(requestsTo("/proxy/SSO").size(), 1u);
        EXPECT_FALSE(requestsTo("/proxy/ssllogin").empty());
    }
}

TEST_F(ClientTest, SingleSignOnFailures) {
    struct Case {
        const char* name;
        const char* keyFile;  // from the certificate folder; "" none, "garbage", "dir"
        const char* switches;
        int state;
        bool keyRequested;
        std::size_t ssoRequests;  // a refused token (403) is sent again by the request's retry
    } cases[] = {
        {"no key file", "", "", obel::kLoginSsoNoKeyFile, false, 0},
        {"key file is a folder", "dir", "", obel::kLoginSsoNoKeyFile, false, 0},
        {"no private key in it", "garbage", "", obel::kLoginSsoNoPrivateKey, false, 0},
        {"public key only", "sso-pub.pem", "", obel::kLoginSsoNoPrivateKey, false, 0},
        {"key too small to sign", "sso-small.key", "", obel::kLoginSsoSignFailed, true, 0},
        {"no key from the repository", "sso.key", "getkey-status=404", obel::kLoginSsoNoKey, true,
         0},
        {"token of another key", "server.key", "", obel::kLoginStatusPage, true, 2},
        {"status 500 after sign-on", "sso.key", "status-page-status=500", obel::kLoginStatusPage,
         true, 1},
    };
    startHost();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        configure(c.switches);
        fs::remove_all(ssoKeyPath());
        const std::string kf = c.keyFile;
        if (kf == "dir") {
            fs::create_directories(ssoKeyPath());
        } else if (kf == "garbage") {
            testsupport::writeFile(ssoKeyPath(), "-----BEGIN RSA PRIVATE KEY-----\nnot a key\n");
        } else if (!kf.empty()) {
            installSsoKey(kf);
        }
        ObelClientGet client;
        client.SetUrl(url("/protected?deny=403"));
        client.Execute();
        EXPECT_EQ(client.GetLoginState(), c.state);
        EXPECT_EQ(client.GetStatus(), 403);
        EXPECT_EQ(requestsTo("/Proxy/GetKey").size(), c.keyRequested ? 1u : 0u);
        // A token goes out only when it was made.
        EXPECT_EQ(requestsTo("/proxy/SSO").size(), c.ssoRequests);
        EXPECT_TRUE(requestsTo("/proxy/jystatusreport").empty());
        EXPECT_EQ(client.GetSsoToken().empty(), c.ssoRequests == 0);
    }
}

TEST_F(ClientTest, SingleSignOnKeyFileThatCannotBeOpened) {
    startHost();
    installSsoKey("sso.key");
    ASSERT_EQ(chmod(ssoKeyPath().c_str(), 0), 0);
    testsupport::NoFileAccessOverride noOverride;
    if (geteuid() == 0 && !noOverride.active()) GTEST_SKIP() << "cannot drop root's file access";
    ObelClientGet client;
    client.SetUrl(url("/protected?deny=401"));
    client.Execute();
    EXPECT_EQ(client.GetLoginState(), obel::kLoginSsoKeyUnreadable);
    EXPECT_TRUE(requestsTo("/Proxy/GetKey").empty());
}

// A second thread that needs a login while one runs waits for it instead of failing.
TEST_F(ClientTest, ConcurrentLoginsBothSucceed) {
    startHost({"--status-page-delay-ms", "300"});
    constexpr int kThreads = 3;
    int states[kThreads] = {};
    int statuses[kThreads] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ObelClientGet client;
            client.SetCredentials("admin", "secret");
            client.SetLoginMode("yes");
            client.SetUrl(url("/protected?deny=401&n=" + std::to_string(i)));
            client.Execute();
            states[i] = client.GetLoginState();
            statuses[i] = client.GetStatus();
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(states[i], obel::kLoginDoneKind2) << i;
        EXPECT_EQ(statuses[i], 200) << i;
    }
}

// A status page that never answers ends the login with the library's receive time-out.
TEST_F(ClientTest, HangingLoginIsBounded) {
    startHost({"--status-page-hang"});
    ObelClientGet client;
    client.SetCredentials("admin", "secret");
    client.SetLoginMode("yes");
    client.SetUrl(url("/protected?deny=401"));
    // The test's receive time-out ends it; the guard, far above that and far below the library's
    // default of 300 s, only tells that time-out from the default.
    auto done = std::async(std::launch::async, [&] { client.Execute(); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(120)), std::future_status::ready)
        << "the login still waited for the status page";
    done.get();
    EXPECT_EQ(client.GetLoginState(), obel::kLoginStatusPage);
    EXPECT_EQ(client.GetStatus(), 401);
}

TEST(HexEncodeTest, UpperCasePairsInOrder) {
    const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
    EXPECT_EQ(HexEncode(bytes, sizeof bytes), "000FA0FF5C");
    EXPECT_EQ(HexEncode(bytes, 0), "");
}
