// Web login and logout against the stand-in on the management host's own ports.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "corlink/packet.h"
#include "tests/corlink/exchange/corlink_fixture.h"

namespace corlinktest {
namespace {

using testsupport::MgmtHost;
using testsupport::MgmtHostOptions;

// The request line of a recorded request, and whether it came over TLS.
std::string requestLine(const std::string& request) {
    return request.substr(0, request.find("\r\n"));
}

MgmtHostOptions fixed(MgmtHostOptions o = {}) {
    o.fixedPorts = true;
    return o;
}

class CorlinkLogin : public CorlinkTest {
protected:
    int login(const std::string& host, const char* user, const char* password, char* buf,
              uint32_t* len) {
        return ZAPHRemoteObelLogin(handle_, host.c_str(), user, password, buf, len);
    }
};

TEST_F(CorlinkLogin, FirstContactLogsInWithEncodedCredentials) {
    MgmtHostOptions o;
    o.user = "ad&min=1";
    o.password = "p&w=d x";
    MgmtHost host(dir_.path(), fixed(o));
    char cookie[64];
    std::memset(cookie, 'x', sizeof cookie);
    uint32_t len = sizeof cookie;
    EXPECT_EQ(login(host.address(), o.user.c_str(), o.password.c_str(), cookie, &len),
              ZRL_NO_ERROR);
    EXPECT_EQ(std::string(cookie).rfind("Daltrix-ZAPQ=sess", 0), 0u) << cookie;
    EXPECT_EQ(cookie[sizeof cookie - 1], '\0');  // the rest of the buffer is zeroed

    auto requests = host.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requestLine(requests[0]), "GET /dtxlogin.htm HTTP/1.0");
    EXPECT_EQ(requests[0].find("Cookie:"), std::string::npos);
    EXPECT_NE(requests[1].find("\r\nCookie: Daltrix-ZAPQ=page"), std::string::npos);
    EXPECT_EQ(requestLine(requests[2]), "POST /proxy/ssllogin HTTP/1.0");
    const std::string body = "user=ad%26min%3D1&password=p%26w%3Dd+x&redirecturl=/";
    EXPECT_EQ(requests[2].substr(requests[2].size() - body.size()), body);
    EXPECT_NE(requests[2].find("Content-Length: " + std::to_string(body.size())),
              std::string::npos);
}

TEST_F(CorlinkLogin, RefusedLoginIsTriedTwice) {
    MgmtHost host(dir_.path(), fixed());
    char cookie[64];
    uint32_t len = sizeof cookie;
    auto lines = [&host] {
        std::vector<std::string> out;
        for (const auto& r : host.requests()) out.push_back(requestLine(r));
        return out;
    };
    const std::string page = "GET /dtxlogin.htm HTTP/1.0", form = "POST /proxy/ssllogin HTTP/1.0";
    // First contact: the first page request carries no cookie yet, so the second attempt is
    // the one that posts the form.
    EXPECT_EQ(login(host.address(), "admin", "wrong", cookie, &len), ZRL_LOGIN_RESPONSE_ERROR);
    EXPECT_EQ(lines(), (std::vector<std::string>{page, page, form}));
    // With the page cookie stored both attempts post the form.
    EXPECT_EQ(login(host.address(), "admin", "wrong", cookie, &len), ZRL_LOGIN_RESPONSE_ERROR);
    EXPECT_EQ(lines(), (std::vector<std::string>{page, page, form, page, form, page, form}));
}

// A login or logout never talks to a server whose certificate is refused: the handshake is as
// far as it gets (no request, so no cookie, form or password reaches it), and the handle tells
// why its last exchange ended.
TEST_F(CorlinkLogin, ARefusedCertificateEndsTheLoginBeforeAnyRequest) {
    const struct {
        const char* cert;
        int error;
    } cases[] = {
        {"expired", ZCE_CERT_EXPIRED},
        {"unknownca", ZCE_CERT_UNKNOWN_CA},
        {"wrongname", ZCE_CERT_WRONG_NAME},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cert);
        MgmtHostOptions o;
        o.extraArgs = {"--https-cert", c.cert};
        testsupport::TempDir work("corlink-login");
        MgmtHost host(work.path(), fixed(o));
        char cookie[64];
        uint32_t len = sizeof cookie;
        EXPECT_EQ(login(host.address(), "admin", "secret", cookie, &len), ZRL_GENERIC_ERROR);
        EXPECT_EQ(ZAPHClientError(handle_), c.error);
        EXPECT_EQ(ZAPHRemoteObelLogout(handle_, host.address().c_str()), ZRL_GENERIC_ERROR);
        EXPECT_EQ(ZAPHClientError(handle_), c.error);
        EXPECT_TRUE(host.requests().empty());
    }
}

// Servers and proxies write header names in any case: the login reads the server's version, the
// cookie and the success header all the same. A version 4 server is logged out over TLS.
TEST_F(CorlinkLogin, HeaderNamesInAnyCase) {
    const struct {
        const char* headerCase;
        const char* version;
        const char* logout;  // the end of the logout request's record name
    } cases[] = {{"lower", "3.9", "-http.req"},
                 {"upper", "3.9", "-http.req"},
                 {"lower", "4.0", "-https.req"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.headerCase) + " " + c.version);
        testsupport::TempDir work;
        MgmtHostOptions o;
        o.serverVersion = c.version;
        o.extraArgs = {"--header-case", c.headerCase};
        MgmtHost host(work.path(), fixed(o));
        char cookie[64];
        uint32_t len = sizeof cookie;
        EXPECT_EQ(login(host.address(), "admin", "wrong", cookie, &len), ZRL_LOGIN_RESPONSE_ERROR);
        len = sizeof cookie;
        ASSERT_EQ(login(host.address(), "admin", "secret", cookie, &len), ZRL_NO_ERROR);
        EXPECT_EQ(std::string(cookie).rfind("Daltrix-ZAPQ=sess", 0), 0u) << cookie;
        EXPECT_EQ(ZAPHRemoteObelLogout(handle_, host.address().c_str()), 0);
        EXPECT_EQ(requestLine(host.requests().back()), "GET /dtxlogout.htm HTTP/1.0");
        const std::string name = host.requestNames().back();
        EXPECT_EQ(name.substr(name.size() - std::strlen(c.logout)), c.logout);
    }
}

// A login answer whose many Set-Cookie lines each name the login cookie: the login keeps the
// last, and the handle's pool holds one copy, not one per line.
TEST_F(CorlinkLogin, RepeatedLoginCookieLinesKeepOneCopy) {
    auto poolBytes = [this] {
        size_t n = 0;
        for (const PoolBuf* b = handle_->poolList; b; b = b->next) n += b->size;
        return n;
    };
    size_t grown[2];
    const char* lines[2] = {"0", "40"};
    for (int i = 0; i < 2; ++i) {
        testsupport::TempDir work;
        MgmtHostOptions o;
        o.extraArgs = {"--login-cookie-lines", lines[i]};
        MgmtHost host(work.path(), fixed(o));
        char cookie[64];
        uint32_t len = sizeof cookie;
        const size_t before = poolBytes();
        ASSERT_EQ(login(host.address(), "admin", "secret", cookie, &len), ZRL_NO_ERROR);
        EXPECT_EQ(std::string(cookie).rfind("Daltrix-ZAPQ=sess", 0), 0u) << cookie;
        grown[i] = poolBytes() - before;
    }
    EXPECT_LT(grown[1], grown[0] + 8 * 1024) << grown[0] << " " << grown[1];
}

TEST_F(CorlinkLogin, CookieBufferLength) {
    MgmtHost host(dir_.path(), fixed());
    char cookie[64];
    uint32_t len = 4;
    ASSERT_EQ(login(host.address(), "admin", "secret", cookie, &len), ZRL_BUFFER_TOO_SHORT);
    const uint32_t needed = len;
    EXPECT_EQ(needed, std::strlen("Daltrix-ZAPQ=sess12345678"));
    len = needed;
    EXPECT_EQ(login(host.address(), "admin", "secret", cookie, &len), ZRL_BUFFER_TOO_SHORT);
    EXPECT_EQ(len, needed);
    len = needed + 1;
    EXPECT_EQ(login(host.address(), "admin", "secret", cookie, &len), ZRL_NO_ERROR);
    EXPECT_EQ(std::strlen(cookie), needed);
}

TEST_F(CorlinkLogin, FailuresAndTheirResults) {
    {
        MgmtHostOptions o;
        o.loginPageStatus = 500;
        MgmtHost host(dir_.path(), fixed(o));
        char cookie[64];
        uint32_t len = sizeof cookie;
        EXPECT_EQ(login(host.address(), "admin", "secret", cookie, &len), ZRL_LOGIN_HTM_ERROR);
        EXPECT_EQ(host.requests().size(), 1u);  // no second attempt
    }
    {
        MgmtHostOptions o;
        o.loginNoCookie = true;
        testsupport::TempDir other;
        MgmtHost host(other.path(), fixed(o));
        char cookie[64];
        uint32_t len = sizeof cookie;
        EXPECT_EQ(login(host.address(), "admin", "secret", cookie, &len), ZRL_NULL_COOKIE);
        EXPECT_EQ(host.requests().size(), 3u);
    }
    {
        MgmtHostOptions o;
        o.loginPageNoCookie = true;
        testsupport::TempDir other;
        MgmtHost host(other.path(), fixed(o));
        char cookie[64];
        uint32_t len = sizeof cookie;
        EXPECT_EQ(login(host.address(), "admin", "secret", cookie, &len), ZRL_NULL_COOKIE);
        EXPECT_EQ(host.requests().size(), 2u);  // two page requests, no form
    }
}

TEST_F(CorlinkLogin, ArgumentChecks) {
    char cookie[64];
    uint32_t len = sizeof cookie;
    EXPECT_EQ(ZAPHRemoteObelLogin(nullptr, "h", "u", "p", cookie, &len), ZRL_NULL_PARAMETERS);
    EXPECT_EQ(login("127.0.0.1", nullptr, "p", cookie, &len), ZRL_NULL_PARAMETERS);
    EXPECT_EQ(login("127.0.0.1", "u", nullptr, cookie, &len), ZRL_NULL_PARAMETERS);
    EXPECT_EQ(ZAPHRemoteObelLogout(nullptr, "h"), ZRL_NULL_PARAMETERS);
    // 200 + 60 encoded characters are too many; nothing is sent.
    std::string user(200, 'u'), password(20, '&');
    EXPECT_EQ(login("127.0.0.1", user.c_str(), password.c_str(), cookie, &len),
              ZRL_UID_PWD_TOO_LONG);
    // Nothing answers on this address: the page request never completes.
    EXPECT_EQ(login("127.254.254.254", "u", "p", cookie, &len), ZRL_GENERIC_ERROR);
}

TEST_F(CorlinkLogin, LogoutFollowsTheServerVersion) {
    const struct {
        const char* version;
        const char* record;  // the logout request's record name
    } cases[] = {{"4.0", "0005-https.req"}, {"3.9", "0005-http.req"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        testsupport::TempDir work;
        MgmtHostOptions o;
        o.serverVersion = c.version;
        MgmtHost host(work.path(), fixed(o));
        char cookie[64];
        uint32_t len = sizeof cookie;
        ASSERT_EQ(login(host.address(), "admin", "secret", cookie, &len), ZRL_NO_ERROR);
        EXPECT_EQ(ZAPHRemoteObelLogout(handle_, host.address().c_str()), 0);
        auto requests = host.requests();
        ASSERT_EQ(requests.size(), 5u);
        EXPECT_EQ(requestLine(requests[3]), "GET /dtxlogin.htm HTTP/1.0");
        EXPECT_EQ(requestLine(requests[4]), "GET /dtxlogout.htm HTTP/1.0");
        EXPECT_EQ(host.requestNames().back(), c.record);
    }
}

TEST_F(CorlinkLogin, LogoutRetriesAndNothingToDo) {
    MgmtHostOptions o;
    o.logoutStatus = 500;
    MgmtHost host(dir_.path(), fixed(o));
    // Not logged in: the page sets its cookie but none was sent, so there is nothing to do.
    EXPECT_EQ(ZAPHRemoteObelLogout(handle_, host.address().c_str()), 0);
    EXPECT_EQ(host.requests().size(), 1u);
    EXPECT_EQ(ZAPHRemoteObelLogout(handle_, host.address().c_str()), ZRL_LOGIN_HTM_ERROR);
    auto requests = host.requests();
    ASSERT_EQ(requests.size(), 5u);
    for (int i = 2; i < 5; ++i) EXPECT_EQ(requestLine(requests[i]), "GET /dtxlogout.htm HTTP/1.0");
}

}  // namespace
}  // namespace corlinktest
