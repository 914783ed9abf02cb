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
        uint32_t port = 99;
        EXPECT_EQ(DtxZaphParseUrl(c.url, &host, &port, &path, &pool), c.result);
        if (c.result > 0) {
            EXPECT_STREQ(host, c.host);
            EXPECT_EQ(port, c.port);
            EXPECT_STREQ(path, c.path);
        } else {
            EXPECT_EQ(port, 0u);
        }
        ReleasePoolBuffers(&pool);
    }
}

class CorlinkWire : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        std::memset(&t_, 0, sizeof t_);
        t_.tag = 180;
        t_.socket = fds_[0];
        t_.workingSet = &ws_;
    }
    void TearDown() override {
        if (t_.socket >= 0) close(t_.socket);
        close(fds_[1]);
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
    EXPECT_EQ(DtxZaphSendHttp(&t_, "", 0, &sent), 0);
    EXPECT_EQ(sent, 0);
    close(fds_[1]);
    fds_[1] = socket(AF_UNIX, SOCK_STREAM, 0);  // something for TearDown to close
    EXPECT_NE(DtxZaphSendHttp(&t_, "abc", 3, &sent), 0);
    EXPECT_EQ(t_.socket, -1);
    EXPECT_NE(DtxZaphSendHttpString(&t_, "%s", "later"), 0);
}

TEST_F(CorlinkWire, HeaderListMergesNamesAndSplitsLines) {
    AddRequestHeader(&t_, "Accept", "*/*");
    AddRequestHeader(&t_, "Cookie", "a=1");
    AddRequestHeader(&t_, "cookie", "b=2");
    AddRequestHeaderLine(&t_, "X-Note: v:w");
    std::string got;
    for (HTTPHeaderSymbol* h = t_.requestHeaders; h; h = h->next)
        got += std::string(h->name) + "|" + h->value + "\n";
    EXPECT_EQ(got, "Accept|*/*\nCookie|a=1, b=2\nX-Note| v:w\n");
}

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
    EXPECT_EQ(DtxZaphUrlEncodeString(nullptr, nullptr, &pool), nullptr);
}

}  // namespace
