// Inner functions of the request engine: URL parsing, header lists, format sending.
#include "corlink/exchange.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "corlink/login.h"
#include "corlink/packet.h"

namespace {

// Each row gives a URL, the expected result (2 for https, 1 for http, 0 for another scheme or
// nothing after the scheme, -1 for an empty host) and the parts it should yield. The scheme
// matches without case, an IPv6 host loses its brackets, a missing path becomes "/", and a missing
// or non-numeric port reads back as 0.
TEST(CorlinkUrl, ParseTable) {
    const struct {
        const char* url;
        int result;
        const char* host;
        uint32_t port;
        const char* path;
    } cases[] = {
        {"https://127.0.0.1:7443/x?a=b", 2, "127.0.0.1", 7443, "/x?a=b"},
        {"http://127.0.0.1:80", 1, "127.0.0.1", 80, "/"},
        {"HTTP://localhost:81/p", 1, "localhost", 81, "/p"},
        {"hTTpS://127.0.0.1:1/", 2, "127.0.0.1", 1, "/"},
        {"http://[::1]:8080/v6", 1, "::1", 8080, "/v6"},
        {"http://127.0.0.1/noport", 1, "127.0.0.1", 0, "/noport"},
        {"http://127.0.0.1:x/", 1, "127.0.0.1", 0, "/"},
        {"ftp://127.0.0.1:21/", 0, nullptr, 0, nullptr},
        {"http://", 0, nullptr, 0, nullptr},
        {"https://", 0, nullptr, 0, nullptr},
        {"http://:80/", -1, nullptr, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        PoolBuf* pool = nullptr;
        char* host = nullptr;
        char* path = nullptr;
        // Starting at 99 proves that the parser writes 0 itself on failure rather than leaving the
        // port as it was.
        uint32_t port = 99;
        // Host and path are allocated on pool, so the pool is released after every row.
        EXPECT_EQ(DtxZaphParseUrl(c.url, &host, &port, &path, &pool), c.result);
        if (c.result > 0) {
            EXPECT_STREQ(host, c.host);
            EXPECT_EQ(port, c.port);
            EXPECT_STREQ(path, c.path);
        } else {
            // On a result of 0 or -1 only the port is checked; host and path are not compared.
            EXPECT_EQ(port, 0u);
        }
        ReleasePoolBuffers(&pool);
    }
}

// A connected UNIX socket pair plays the peer: the packet writes on fds_[0], and wire() drains
// fds_[1], so each check sees only the bytes sent since the previous drain.
class CorlinkWire : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        // Zeroing leaves every pointer in the packet null, including poolList and requestHeaders,
        // which the calls under test grow from empty.
        std::memset(&t_, 0, sizeof t_);
        t_.tag = 180;
        t_.socket = fds_[0];
        t_.workingSet = &ws_;
    }
    void TearDown() override {
        // A failed send sets the socket to -1, so only a still open descriptor is closed here.
        if (t_.socket >= 0) close(t_.socket);
        close(fds_[1]);
        // Frees whatever the calls under test allocated on the packet's pool.
        ReleasePoolBuffers(&t_.poolList);
    }
    // Everything sent so far.
    std::string wire() {
        std::string out;
        char buf[512];
        ssize_t n;
        while ((n = recv(fds_[1], buf, sizeof buf, MSG_DONTWAIT)) > 0) out.append(buf, n);
        return out;
    }
    int fds_[2];
    ZAPHWorkingSet ws_;
    HTTPClientPacket t_;
};

// Only %s, %d and a width such as %3d are understood, and each call adds CRLF. An unknown
// directive fails before anything is written. A null string, or -1 for %d, fails after the text
// before it has gone out, so output leaves piece by piece. None of these failures closes the
// socket.
TEST_F(CorlinkWire, FormatSendingKnowsThreeDirectives) {
    EXPECT_EQ(DtxZaphSendHttpString(&t_, "%s %s %s", "GET", "/x?a=b", "HTTP/1.0"), 0);
    EXPECT_EQ(wire(), "GET /x?a=b HTTP/1.0\r\n");
    EXPECT_EQ(DtxZaphSendHttpString(&t_, "n=%d [%3d]", 42, 7), 0);
    EXPECT_EQ(wire(), "n=42 [  7]\r\n");
    EXPECT_EQ(DtxZaphSendHttpString(&t_, ""), 0);
    EXPECT_EQ(wire(), "\r\n");
    EXPECT_NE(DtxZaphSendHttpString(&t_, "a %x b", 1), 0);
    EXPECT_EQ(wire(), "");
    EXPECT_NE(DtxZaphSendHttpString(&t_, "a=%s b=%s", "1", static_cast<const char*>(nullptr)), 0);
    EXPECT_EQ(wire(), "a=1 b=");
    EXPECT_NE(DtxZaphSendHttpString(&t_, "x%dy", -1), 0);
    EXPECT_EQ(wire(), "x");
    EXPECT_GE(t_.socket, 0);
}

TEST_F(CorlinkWire, FailedSendClosesTheConnection) {
    long sent = -1;
    // An empty send succeeds and reports 0 bytes sent.
    EXPECT_EQ(DtxZaphSendHttp(&t_, "", 0, &sent), 0);
    EXPECT_EQ(sent, 0);
    // With the peer end closed, the next write on fds_[0] fails.
    close(fds_[1]);
    fds_[1] = socket(AF_UNIX, SOCK_STREAM, 0);  // something for TearDown to close
    EXPECT_NE(DtxZaphSendHttp(&t_, "abc", 3, &sent), 0);
    // A failed send closes the connection and marks it with -1, so every later send fails as well.
    EXPECT_EQ(t_.socket, -1);
    EXPECT_NE(DtxZaphSendHttpString(&t_, "%s", "later"), 0);
}

TEST_F(CorlinkWire, HeaderListMergesNamesAndSplitsLines) {
    // Names match without case: "cookie" joins its value to the first entry's value with ", " and
    // keeps the first spelling. A whole line splits at its first colon only, and the value keeps
    // the space that followed the colon.
    AddRequestHeader(&t_, "Accept", "*/*");
    AddRequestHeader(&t_, "Cookie", "a=1");
    AddRequestHeader(&t_, "cookie", "b=2");
    AddRequestHeaderLine(&t_, "X-Note: v:w");
    std::string got;
    for (HTTPHeaderSymbol* h = t_.requestHeaders; h; h = h->next)
        got += std::string(h->name) + "|" + h->value + "\n";
    EXPECT_EQ(got, "Accept|*/*\nCookie|a=1, b=2\nX-Note| v:w\n");
}

// Reserved ASCII becomes %XX in upper-case hex and a space becomes '+'. Bytes above 0x7F, '?', '/'
// and ':' pass unchanged, and the result is both returned and stored in out.
TEST(CorlinkLoginText, FormEncoding) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {{"p&w=d", "p%26w%3Dd"},
                 {"a b", "a+b"},
                 {"%\\;+\r\n", "%25%5C%3B%2B%0D%0A"},
                 {"\xE9t\xE9?/:", "\xE9t\xE9?/:"},
                 {"", ""}};
    for (const auto& c : cases) {
        PoolBuf* pool = nullptr;
        char* out = nullptr;
        EXPECT_STREQ(DtxZaphUrlEncodeString(&out, c.in, &pool), c.out);
        EXPECT_STREQ(out, c.out);
        ReleasePoolBuffers(&pool);
    }
    PoolBuf* pool = nullptr;
    // A null source with a null target yields null.
    EXPECT_EQ(DtxZaphUrlEncodeString(nullptr, nullptr, &pool), nullptr);
}

// The login cookie passes the checks of every cookie: a value the store would refuse, or a
// cookie that may not go back in a header, gives none.
TEST(CorlinkLoginText, LoginCookieOfASetCookieLine) {
    // The name with its '=' is 13 bytes, and 4,082 'v's bring the cookie to 4,095. With the space
    // after the colon, that is 4,096 bytes, the longest line accepted; one more 'v' is refused.
    const std::string longest = "Daltrix-ZAPQ=" + std::string(4096 - 14, 'v');
    const struct {
        std::string line;
        std::string cookie;  // "": none
    } cases[] = {
        {"Set-Cookie: Daltrix-ZAPQ=sess1; path=/", "Daltrix-ZAPQ=sess1"},
        {"set-cookie:x=1; Daltrix-ZAPQ=sess2", "Daltrix-ZAPQ=sess2"},
        {"Set-Cookie: " + longest, longest},  // 4,096 bytes after the colon
        {"Set-Cookie: " + longest + "v", ""},
        {"Set-Cookie: other=1; path=/", ""},
        {"X-Set-Cookie: Daltrix-ZAPQ=sess3", ""},
        {"Set-Cookie: Daltrix-ZAPQ=se\rX-Injected: 1; path=/", ""},
        {"Set-Cookie: Daltrix-ZAPQ=s\x01ss; path=/", ""},
        {"Set-Cookie: Daltrix-ZAPQ=s\xE9ss; path=/", ""},
        {"Set-Cookie: a=\x7F; Daltrix-ZAPQ=sess4", ""},  // the store refuses the value
        {"Set-Cookie: a=1; Daltrix-ZAPQ=s\x1Bs", ""},    // the cookie may not be sent
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 60));
        std::string cookie;
        // The return tells whether a cookie was found; on refusal cookie stays empty. The header
        // name must be exactly Set-Cookie in any case, and the cookie may stand in any attribute
        // position.
        EXPECT_EQ(LoginCookieOf(c.line.c_str(), &cookie), !c.cookie.empty());
        EXPECT_EQ(cookie, c.cookie);
    }
}

// The deadline's length: the fixed part until the head is whole; then the length (or the body
// bound) at the rate on top, never past the cap, in arithmetic that cannot wrap.
TEST(CorlinkDeadline, SpanOfAnExchange) {
    constexpr int64_t kMax = INT64_MAX;
    const struct {
        int64_t fixedMs, rate, capMs;
        bool headWhole, lengthGiven;
        int64_t length, maxBody;
        int64_t span;
    } cases[] = {
        {0, 1000, 5000, true, true, 100, 100, 0},             // no deadline
        {-5, 1000, 5000, true, true, 100, 100, 0},            // no deadline
        {1000, 0, 0, true, true, 1 << 30, 1 << 30, 1000},     // the fixed part alone
        {1000, 1000, 60000, false, false, 0, 1 << 30, 1000},  // the head not whole yet
        {1000, 1000, 60000, true, true, 2500, 1 << 30, 3500},
        {1000, 1000, 60000, true, true, 0, 1 << 30, 1000},
        {1000, 3, 60000, true, true, 1, 1 << 30, 1333},
        {1000, 1000, 60000, true, false, 0, 9000, 10000},  // no length: the body bound
        {1000, 1000, 60000, true, true, 59000, 1 << 30, 60000},
        {1000, 1000, 60000, true, true, 59001, 1 << 30, 60000},  // the cap
        {1000, 1000, 500, true, true, 100, 1 << 30, 1000},       // a cap below the fixed part
        {1000, 1, kMax, true, true, kMax, kMax, kMax},
        {1000, int64_t{1} << 40, kMax, true, true, int64_t{5} << 39, kMax, 3500},
        {kMax - 10, 1000, kMax, true, true, kMax, kMax, kMax},
    };
    // The span is fixed + length*1000/rate, capped at capMs but never below fixed. For example,
    // rate 3 with length 1 gives 1000 + 333 = 1333, and rate 2^40 with length 5*2^39 gives 1000 +
    // 2500. A rate of 0 keeps the fixed part alone, a fixed part of zero or less means 0, and sums
    // that would overflow stop at the cap.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.fixedMs << " " << c.rate << " " << c.capMs << " " << c.length);
        EXPECT_EQ(corlinkDeadlineSpanMs(c.fixedMs, c.rate, c.capMs, c.headWhole, c.lengthGiven,
                                        c.length, c.maxBody),
                  c.span);
    }
}

}  // namespace
