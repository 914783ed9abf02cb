// The outbound client against the management-host stand-in over TLS: exchanges, headers, body
// files and the one retry after a login.
#include "agent/core/obelclient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "agent/core/clientconstants.h"
#include "foundation/clock.h"
#include "tests/agent/client/clientfixture.h"
#include "tests/support/hostileserver.h"
#include "tests/support/scaledtime.h"
#include "tests/support/tempdir.h"

namespace fs = std::filesystem;
using clienttest::ClientTest;
using testsupport::ScaledTime;

TEST(UrlEncodeQueryTest, EncodesOnlyTheQuery) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {nullptr, ""},
        {"", ""},
        {"https://h:7443/a b", "https://h:7443/a b"},
        {"https://h:7443/x?a b&c=d%20+e", "https://h:7443/x?a+b&c=d%20+e"},
        {"https://h:7443/x?k=\n\x01\x7f", "https://h:7443/x?k=%0a%01\x7f"},
        {"https://h\xff:7443/x?v=\xff\xe9", "https://h\xff:7443/x?v=%ff%e9"},
        {"/p?a?b", "/p?a?b"},
    };
    for (const auto& c : cases) EXPECT_EQ(UrlEncodeQuery(c.in), c.out) << (c.in ? c.in : "null");
}

TEST(HdrMapTest, NamesIgnoreCaseAndTextKeepsMapOrder) {
    ObelClient::HdrMap map;
    map.entries["Content-Type"] = "text/xml";
    map.entries["content-type"] = "text/plain";
    map.entries["Accept"] = "*/*";
    ASSERT_EQ(map.entries.size(), 2u);
    EXPECT_EQ(map.ToString(), "Accept: */*\r\nContent-Type: text/plain\r\n");
    ObelClient::HdrMap copy;
    copy = map;
    EXPECT_EQ(copy.ToString(), map.ToString());
}

TEST_F(ClientTest, GetAnswered200NeverLogsInAndDeletesItsBodyFile) {
    startHost();
    std::string bodyFile;
    {
        ObelClientGet client;
        client.SetUrl(url("/echo?say=hello world"));
        client.Execute();
        EXPECT_EQ(client.GetStatus(), 200);
        EXPECT_EQ(client.GetLoginState(), obel::kLoginNotTried);
        EXPECT_EQ(client.GetResponseHeaders().entries.at("status"), "200");
        EXPECT_EQ(client.GetResponseHeaders().entries.at("content-type"), "text/plain");
        bodyFile = client.GetFileName();
        ASSERT_FALSE(bodyFile.empty());
        EXPECT_NE(testsupport::readFile(bodyFile).find("GET /echo?say=hello+world HTTP/1.0"),
                  std::string::npos);
    }
    EXPECT_FALSE(fs::exists(bodyFile));
    EXPECT_EQ(requests().size(), 1u);
}

TEST_F(ClientTest, KeepFileDecidesWhetherTheBodyOutlivesTheClient) {
    startHost();
    testsupport::TempDir out("kept");
    const std::string kept = out.sub("kept.bin");
    {
        ObelClientGet client;
        client.SetUrl(url("/bytes?size=5000"));
        client.Execute();
        ASSERT_EQ(client.GetStatus(), 200);
        EXPECT_TRUE(client.KeepFile(true, kept.c_str()));
        EXPECT_EQ(client.GetFileName(), kept);
    }
    EXPECT_EQ(fs::file_size(kept), 5000u);

    std::string cacheFile;
    {
        ObelClientGet client;
        client.KeepFile(true, nullptr);  // before the exchange: the newest body is kept
        client.SetUrl(url("/bytes?size=10"));
        client.Execute();
        cacheFile = client.GetFileName();
        ASSERT_FALSE(cacheFile.empty());
    }
    EXPECT_TRUE(fs::exists(cacheFile));
    fs::remove(cacheFile);

    {
        ObelClientGet client;
        client.SetUrl(url("/bytes?size=10"));
        client.Execute();
        client.KeepFile(true, nullptr);
        cacheFile = client.GetFileName();
        client.KeepFile(false, nullptr);
        EXPECT_EQ(client.GetFileName(), cacheFile);
    }
    EXPECT_FALSE(fs::exists(cacheFile));

    {  // a body that cannot be moved to the kept name is still deleted with the client
        testsupport::writeFile(out.sub("plain"), "x");
        ObelClientGet client;
        client.SetUrl(url("/bytes?size=10"));
        client.Execute();
        EXPECT_FALSE(client.KeepFile(true, out.sub("plain/kept.bin").c_str()));
    }
    EXPECT_TRUE(clienttest::cacheFiles().empty());
}

TEST_F(ClientTest, ClientHeadersReplaceTheLibrarysOrFollowThem) {
    startHost();
    ObelClientGet client;
    ObelClient::HdrMap headers;
    headers.entries["accept"] = "text/xml";
    headers.entries["X-Agent-Extra"] = "one two";
    client.SetRequestHeaders(headers);
    client.SetUrl(url("/echo"));
    client.Execute();
    ASSERT_EQ(client.GetStatus(), 200);
    auto rs = requests();
    ASSERT_EQ(rs.size(), 1u);
    // The library's own header carries the client's value, once; the extra header follows it.
    EXPECT_EQ(rs[0].headers.size(), 2u);
    EXPECT_EQ(rs[0].headers[0], "Accept: text/xml");
    EXPECT_EQ(rs[0].headers[1], "X-Agent-Extra: one two");
}

TEST_F(ClientTest, PostContentTypeComesFromTheHeadersOrTheContentKind) {
    startHost();
    struct Case {
        int kind;
        const char* header;
        const char* sent;
    } cases[] = {
        {obel::kContentXml, nullptr, "text/xml"},
        {obel::kContentHtml, nullptr, "text/html"},
        {7, nullptr, "application/octet-stream"},
        {obel::kContentXml, "application/x-www-form-urlencoded",
         "application/x-www-form-urlencoded"},
    };
    for (const auto& c : cases) {
        ObelClientPost client;
        if (c.header) {
            ObelClient::HdrMap headers;
            headers.entries["CONTENT-TYPE"] = c.header;
            client.SetRequestHeaders(headers);
        }
        client.SetUrl(url("/echo"));
        client.SetBody("a=1&b=2");
        client.SetContentKind(c.kind);
        client.Execute();
        EXPECT_EQ(client.GetStatus(), 200);
    }
    auto rs = requests();
    ASSERT_EQ(rs.size(), std::size(cases));
    for (std::size_t i = 0; i < rs.size(); ++i) {
        EXPECT_EQ(rs[i].header("Content-Type"), cases[i].sent);
        EXPECT_EQ(rs[i].header("Content-Length"), "7");
        EXPECT_EQ(rs[i].body, "a=1&b=2");
        int contentTypes = 0;
        for (const auto& h : rs[i].headers) contentTypes += h.rfind("Content-Type:", 0) == 0;
        EXPECT_EQ(contentTypes, 1);
    }
}

TEST_F(ClientTest, EmptyPostBodySendsNoLength) {
    startHost();
    ObelClientPost client;
    client.SetUrl(url("/echo"));
    client.Execute();
    EXPECT_EQ(client.GetStatus(), 200);
    auto rs = requests();
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].header("Content-Length"), "");
}

// One client for several exchanges: its header map holds the names of the last answer only.
TEST_F(ClientTest, ResponseHeadersAreTheLastAnswers) {
    startHost();
    const auto names = [](const ObelClient& client) {
        std::vector<std::string> out;
        for (const auto& entry : client.GetResponseHeaders().entries) out.push_back(entry.first);
        return out;
    };
    ObelClientGet fresh;
    fresh.SetUrl(url("/echo"));
    fresh.Execute();
    ObelClientGet kept;
    kept.SetUrl(url("/status?code=200&location=/elsewhere"));
    kept.Execute();
    EXPECT_EQ(kept.GetResponseHeaders().entries.count("Location"), 1u);
    kept.SetUrl(url("/echo"));
    kept.Execute();
    EXPECT_EQ(kept.GetStatus(), 200);
    EXPECT_EQ(names(kept), names(fresh));
}

// Each way the server asks for a login: the client logs in once and repeats the request, which
// then carries the login cookie.
TEST_F(ClientTest, LoginAndOneRetryForEveryDenial) {
    startHost();
    for (const char* deny : {"401", "403", "302", "login"}) {
        SCOPED_TRACE(deny);
        configure("");
        {
            ObelClientGet client;
            client.SetCredentials("admin", "secret");
            client.SetLoginMode("yes");
            client.SetUrl(url(std::string("/protected?deny=") + deny));
            client.Execute();
            EXPECT_EQ(client.GetStatus(), 200);
            EXPECT_EQ(client.GetLoginState(), obel::kLoginDoneKind2);
            EXPECT_EQ(testsupport::readFile(client.GetFileName()), "protected content\n");
        }
        // Every body file of the exchange and of the login went with the client.
        EXPECT_TRUE(clienttest::cacheFiles().empty());
        auto tries = requestsTo("/protected");
        ASSERT_EQ(tries.size(), 2u);
        EXPECT_EQ(tries[1].header("Cookie").rfind("Daltrix-ZAPQ=sess", 0), 0u);
        EXPECT_EQ(requestsTo("/proxy/jystatusreport").size(), 1u);
        EXPECT_EQ(requestsTo("/proxy/ssllogin").size(), 1u);
    }
}

// The repository's own login: a route without a session redirects to the login page; the
// session the client logs in to serves later clients until the logout ends it.
TEST_F(ClientTest, RepositorySessionLastsUntilTheLogout) {
    startHost();
    configure("no-login=0");
    const auto fetch = [this](const char* password) {
        ObelClientPost client;
        client.SetCredentials("admin", password);
        client.SetLoginMode("yes");
        client.SetUrl(url("/ktrepository/catalog"));
        client.SetBody("<method><softwareInventory/></method>");
        int status = 0;
        try {
            client.Execute();
            status = client.GetStatus();
        } catch (const ObelClientLoginException& e) {
            status = e.status;
        }
        return std::make_pair(status, client.GetLoginState());
    };
    const struct {
        const char* step;
        const char* password;
        bool logoutFirst;
        int status, loginState;
        std::size_t posts, logins;
    } steps[] = {
        {"first request logs in", "secret", false, 200, obel::kLoginDoneKind2, 2, 1},
        {"the session carries the next", "wrong", false, 200, obel::kLoginNotTried, 3, 1},
        {"after the logout a wrong password fails", "wrong", true, 302, obel::kLoginFailedKind2, 5,
         3},
        {"and the right one logs in again", "secret", false, 200, obel::kLoginDoneKind2, 7, 4},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.step);
        if (s.logoutFirst) ObelClient::Logout(host_->address());
        EXPECT_EQ(fetch(s.password), std::make_pair(s.status, s.loginState));
        EXPECT_EQ(requestsTo("/ktrepository/catalog").size(), s.posts);
        EXPECT_EQ(requestsTo("/proxy/ssllogin").size(), s.logins);
    }
    const auto denied = requestsTo("/ktrepository/catalog").front();
    EXPECT_EQ(denied.header("Cookie"), "");
}

TEST_F(ClientTest, StillDeniedAfterTheRetry) {
    startHost();
    {
        ObelClientGet client;
        client.SetCredentials("admin", "secret");
        client.SetLoginMode("yes");
        client.SetUrl(url("/protected?deny=401&always=1"));
        EXPECT_NO_THROW(client.Execute());
        EXPECT_EQ(client.GetStatus(), 401);
        EXPECT_EQ(client.GetLoginState(), obel::kLoginDoneKind2);
    }
    EXPECT_EQ(requestsTo("/protected").size(), 2u);
    {
        ObelClientGet client;
        client.SetCredentials("admin", "secret");
        client.SetLoginMode("yes");
        client.SetUrl(url("/protected?deny=302&always=1"));
        try {
            client.Execute();
            ADD_FAILURE() << "no exception";
        } catch (const ObelClientLoginException& e) {
            EXPECT_EQ(e.host, host_->address());
            EXPECT_EQ(e.status, 302);
            EXPECT_NE(e.headerText.find("Location: /elsewhere\r\n"), std::string::npos);
            EXPECT_NE(e.headerText.find("Status: 302\r\n"), std::string::npos);
        }
    }
    for (const char* deny : {"401", "302"}) {
        ObelClientPost client;
        client.SetCredentials("admin", "secret");
        client.SetLoginMode("yes");
        client.SetUrl(url(std::string("/protected?always=1&deny=") + deny));
        client.SetBody("<x/>");
        try {
            client.Execute();
            ADD_FAILURE() << "no exception for " << deny;
        } catch (const ObelClientLoginException& e) {
            EXPECT_EQ(e.status, 302);
            EXPECT_EQ(e.host, host_->address());
        }
    }
    // 403 on both tries is no login failure for the caller.
    ObelClientPost client;
    client.SetCredentials("admin", "secret");
    client.SetLoginMode("yes");
    client.SetUrl(url("/protected?always=1&deny=403"));
    EXPECT_NO_THROW(client.Execute());
    EXPECT_EQ(client.GetStatus(), 403);
}

TEST_F(ClientTest, RefusedServersAndUnreachableHostsLeaveStatusZero) {
    auto& host = startHost();
    for (int port : {host.wrongNamePort(), host.unknownCaPort()}) {
        ObelClientGet client;
        client.SetUrl(host.url("https", port, "/echo"));
        client.Execute();
        EXPECT_EQ(client.GetStatus(), 0);
        EXPECT_EQ(client.GetFileName(), "");
    }
    EXPECT_TRUE(requests().empty());
    ObelClientGet bad;
    bad.SetUrl("ftp://" + host.address() + "/x");
    bad.Execute();
    EXPECT_EQ(bad.GetStatus(), 0);
}

// An answer the library does not take whole fails the exchange: status -1 (0 without a status
// line), no body file (not even one asked to be kept), no login for the flood's 302, the header
// map as small as the library's bound on a head.
TEST_F(ClientTest, HostileAnswersFailTheExchange) {
    startHost();
    for (const char* kind :
         {"location-flood", "header-flood", "blank-flood", "trickle-status", "trickle-body",
          "cut-body", "cut-head", "long-length", "negative-length", "endless", "nul-header"}) {
        SCOPED_TRACE(kind);
        ObelClientGet client;
        client.SetCredentials("admin", "secret");
        client.SetLoginMode("yes");
        client.SetUrl(url(std::string("/hostile?kind=") + kind));
        client.KeepFile(true, nullptr);
        EXPECT_NO_THROW(client.Execute());
        EXPECT_EQ(client.GetStatus(), std::string(kind) == "blank-flood" ? 0 : obel::kStatusFailed);
        EXPECT_EQ(client.GetFileName(), "");
        EXPECT_EQ(client.GetLoginState(), obel::kLoginNotTried);
        EXPECT_LE(client.GetResponseHeaders().entries.size(), 301u);
        EXPECT_TRUE(clienttest::cacheFiles().empty());
    }
    EXPECT_EQ(requestsTo("/hostile").size(), 11u);
}

namespace {

using testsupport::HostileServer;

// Runs the client's exchange within a guard far above its deadline; past the guard the exchange
// is reported as hung and ended by stopping the server.
void executeGuarded(ObelClient& client, std::unique_ptr<HostileServer>& server) {
    auto done = std::async(std::launch::async, [&client] { client.Execute(); });
    if (done.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        ADD_FAILURE() << "the exchange still ran after the guard";
        server.reset();
    }
    done.get();
}

}  // namespace

namespace {

// The deadline tests' own time (see testsupport::kPinnedDeadlineMs).
constexpr double kScaledDeadlineMs = testsupport::kPinnedDeadlineMs;
constexpr int kStepMs = testsupport::kPinStepMs;
constexpr double kTaken = testsupport::kTakenShare;
constexpr double kCut = testsupport::kCutShare;

// An answer of `length` bytes whose last byte leaves `endMs` after the request came: the head at
// once, the body in even steps.
void paced(HostileServer::Peer& p, std::size_t length, double endMs, const std::string& headers) {
    if (p.send("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n" + headers +
               "\r\n"))
        p.pace(std::string(length, 'b'), endMs, kStepMs);
}

}  // namespace

// Each kind of exchange is bounded by its own deadline and by no shorter one: with time scaled
// so that the kind's deadline D is about 16 s, an answer that ends at 0.65 D is taken whole and
// one that would end at 1.2 D ends at D as too slow, leaving no file (not even one asked to be
// kept). A package's deadline grows with its stated length (8 MiB at 32 KiB/s adds 256 s to its
// 300): at 0.65 D its fixed part alone would have passed.
TEST_F(ClientTest, EachKindOfExchangeHasItsOwnDeadline) {
    const std::size_t kSmall = 256 * 1024;
    const std::size_t kPackage = clienttest::kMaxBodyBytes;
    const struct {
        obel::ExchangeKind kind;
        double deadlineSeconds;  // unscaled, for the answer's length
        std::size_t length;
    } kinds[] = {
        {obel::ExchangeKind::kCall, 5 * 60, kSmall},
        {obel::ExchangeKind::kLogin, 2 * 60, kSmall},
        {obel::ExchangeKind::kCatalog, 10 * 60, kSmall},
        {obel::ExchangeKind::kDependency, 5 * 60, kSmall},
        {obel::ExchangeKind::kPackage, 300 + static_cast<double>(kPackage) / (32 * 1024), kPackage},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(static_cast<int>(k.kind));
        ScaledTime scale(kScaledDeadlineMs / (k.deadlineSeconds * 1000));
        const clienttest::PinnedLimits limits;
        // The two answers run at once: each costs the test its own time only once.
        auto run = [&](double share) {
            auto server = std::make_unique<HostileServer>(
                [&](HostileServer::Peer& p) { paced(p, k.length, share * kScaledDeadlineMs, ""); },
                HostileServer::Options{true});
            ObelClientGet client;
            client.SetExchangeKind(k.kind);
            client.SetUrl(server->url("/x"));
            client.KeepFile(true, nullptr);
            executeGuarded(client, server);
            const auto outcome =
                std::make_tuple(client.GetStatus(), client.GetAnswerError(),
                                client.GetFileName().empty() ? std::uintmax_t{0}
                                                             : fs::file_size(client.GetFileName()));
            client.KeepFile(false, nullptr);  // the body goes with the client
            return outcome;
        };
        auto cut = std::async(std::launch::async, run, kCut);
        const auto taken = run(kTaken);
        EXPECT_EQ(taken, std::make_tuple(200, ZCE_NO_ERROR, std::uintmax_t{k.length}));
        EXPECT_EQ(cut.get(),
                  std::make_tuple(obel::kStatusFailed, ZCE_ANSWER_TOO_SLOW, std::uintmax_t{0}));
        EXPECT_TRUE(clienttest::cacheFiles().empty());
    }
}

// The logout runs under the login's deadline (2 minutes, scaled to about 16 s): its login page
// answered at 0.65 of it is taken and the logout page asked for; one that would end at 1.2 of it
// ends there, and the logout with it, before any logout page.
TEST_F(ClientTest, TheLogoutEndsAtTheLoginsDeadline) {
    ScaledTime scale(kScaledDeadlineMs / (2 * 60 * 1000));
    const clienttest::PinnedLimits limits;
    for (double share : {kTaken, kCut}) {
        SCOPED_TRACE(share);
        std::atomic<int> logouts{0};
        auto server = std::make_unique<HostileServer>(
            [&](HostileServer::Peer& p) {
                const std::string& request = p.request();
                if (request.rfind("GET /dtxlogout.htm ", 0) == 0) {
                    ++logouts;
                    p.send("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n");
                } else if (request.rfind("GET /dtxlogin.htm ", 0) == 0 &&
                           request.find("Cookie: Daltrix-ZAPQ=page1") != std::string::npos) {
                    paced(p, 64 * 1024, share * kScaledDeadlineMs,
                          "Server: DaltrixHTTPServer/4.0\r\n");
                } else {  // a visit that gives the session's page cookie
                    p.send(
                        "HTTP/1.0 200 OK\r\nSet-Cookie: Daltrix-ZAPQ=page1; path=/\r\n"
                        "Content-Length: 0\r\n\r\n");
                }
            },
            HostileServer::Options{true, 0, true});
        ObelClientGet visit;
        visit.SetUrl(server->url("/"));
        visit.Execute();
        ASSERT_EQ(visit.GetStatus(), 200);
        auto done =
            std::async(std::launch::async, [&server] { ObelClient::Logout(server->address()); });
        if (done.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
            ADD_FAILURE() << "the logout still ran after the guard";
            server.reset();
        }
        done.get();
        EXPECT_EQ(logouts.load(), share < 1 ? 1 : 0);
    }
}

// A coded answer is no file: chunk framing or compressed bytes are never taken as the body.
TEST_F(ClientTest, CodedAnswersFailTheExchange) {
    for (const char* coding : {"Transfer-Encoding: chunked", "Content-Encoding: gzip"}) {
        SCOPED_TRACE(coding);
        auto server = std::make_unique<HostileServer>(
            [&](HostileServer::Peer& p) {
                p.send("HTTP/1.0 200 OK\r\n" + std::string(coding) +
                       "\r\nContent-Length: 12\r\n\r\n5\r\nhello\r\n0\r\n");
            },
            HostileServer::Options{true});
        ObelClientGet client;
        client.SetExchangeKind(obel::ExchangeKind::kPackage);
        client.SetUrl(server->url("/pkg.rpm"));
        client.KeepFile(true, nullptr);
        executeGuarded(client, server);
        EXPECT_EQ(client.GetStatus(), obel::kStatusFailed);
        EXPECT_EQ(client.GetAnswerError(), ZCE_ANSWER_CODING);
        EXPECT_EQ(client.GetFileName(), "");
        EXPECT_TRUE(clienttest::cacheFiles().empty());
    }
}
