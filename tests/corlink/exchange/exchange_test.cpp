// GET and POST through the shared library against the management-host stand-in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "tests/corlink/exchange/corlink_fixture.h"

namespace corlinktest {
namespace {

using testsupport::MgmtHost;
using testsupport::readFile;
using States = std::vector<int>;

class CorlinkExchange : public CorlinkTest {
protected:
    MgmtHost host_{dir_.path()};
};

// Plain HTTP gives this sequence. Header and body-chunk states repeat, so the check goes through
// compact. The request shows that the client sends HTTP/1.0 with Accept as its only header.
TEST_F(CorlinkExchange, HttpGetReportsEveryStepAndSpoolsTheBody) {
    Recorder r;
    r.get(handle_, host_.httpUrl("/bytes?size=10000"));
    EXPECT_EQ(compact(r.states), (States{0, 19, 1, 16, 2, 3, 4, 5, 6, 8, 10, 11, 13, 14}));
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == pattern(0, 10000)) << r.body.size();
    // answers is empty here, so the callback returns 1 at every state, the release state included.
    EXPECT_TRUE(filesIn(cache_).empty());  // the callback let the library delete the file
    auto requests = host_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], "GET /bytes?size=10000 HTTP/1.0\r\nAccept: */*\r\n\r\n");
}

TEST_F(CorlinkExchange, HttpsGetWithTrustedCertificate) {
    Recorder r;
    r.get(handle_, host_.httpsUrl("/echo?a=b"));
    // The only difference from the plain HTTP sequence is 24, which comes right after 19.
    EXPECT_EQ(compact(r.states), (States{0, 19, 24, 1, 16, 2, 3, 4, 5, 6, 8, 10, 11, 13, 14}));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "GET /echo?a=b HTTP/1.0\r\nAccept: */*\r\n\r\n");
}

// Each port presents a certificate that fails one check, and failing names the state that reports
// that failure.
TEST_F(CorlinkExchange, UntrustedServersAreRefusedBeforeAnythingIsSent) {
    const struct {
        int port;
        int failing;  // the state that reports the fault
    } cases[] = {{host_.wrongNamePort(), ZCS_CERT_NAME_MISMATCH},
                 {host_.prefixNamePort(), ZCS_CERT_NAME_MISMATCH},  // "127.0.0.1.example"
                 {host_.unknownCaPort(), ZCS_CERT_NOT_VERIFIED}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        Recorder r;
        // Answering 0 at the failing state refuses the server, and the exchange then ends at 26.
        r.answers[c.failing] = 0;
        r.get(handle_, host_.url("https", c.port, "/echo"));
        EXPECT_EQ(r.states, (States{0, 19, c.failing, 26}));
        // Without a callback the same server is refused too.
        ZAPHClientGetUrl(handle_, host_.url("https", c.port, "/echo").c_str(), nullptr, 0);
        // A caller may accept it explicitly.
        Recorder accepting;
        // The accepting Recorder has no answers, so it returns 1 at the failing state and the
        // exchange goes on to a 200.
        accepting.get(handle_, host_.url("https", c.port, "/echo"));
        EXPECT_TRUE(accepting.saw(c.failing));
        EXPECT_EQ(accepting.status, 200);
    }
    // There are three cases, so the count of 3 also shows that the refused and callback-less calls
    // sent nothing.
    EXPECT_EQ(host_.requests().size(), 3u);  // only the accepted ones
}

TEST_F(CorlinkExchange, WithoutTheCaFileNoServerVerifies) {
    // The cookie folder holds no CA file, so it serves as an empty CA folder. The failure then
    // shows as 22, not as the name or verification states.
    reinit(dir_.sub("cookies"));  // a folder without clientca.pem
    Recorder r;
    r.answers[ZCS_CERT_NOT_VERIFIED] = 0;
    r.get(handle_, host_.httpsUrl("/echo"));
    EXPECT_EQ(r.states, (States{0, 19, 22, 26}));
}

TEST_F(CorlinkExchange, TlsBelowOnePointTwoIsNotSpoken) {
    if (host_.tls11Port() == 0) GTEST_SKIP() << "stand-in cannot offer TLS 1.1 here";
    Recorder r;
    r.get(handle_, host_.url("https", host_.tls11Port(), "/echo"));
    EXPECT_EQ(r.states, States{0});
    EXPECT_TRUE(host_.requests().empty());
}

// The handle tells the error of its last exchange as the callback heard it, never an earlier
// one's: an overlong URL after an unresolvable host, then a good one.
TEST_F(CorlinkExchange, UrlLengthLimit) {
    std::string base = host_.httpUrl("/echo?x=");
    // The padding brings the URL to exactly 1000 characters, the longest accepted. One more
    // character gives 1001, which records only state 27.
    std::string exact = base + std::string(1000 - base.size(), 'a');
    Recorder ok;
    ok.get(handle_, exact);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ZAPHClientError(handle_), ZCE_NO_ERROR);
    Recorder unresolved;
    // The host part is empty, so resolution fails and the handle's error changes.
    unresolved.get(handle_, "http://:80/");
    EXPECT_EQ(ZAPHClientError(handle_), ZCE_HOST_UNRESOLVED);
    Recorder tooLong;
    tooLong.get(handle_, exact + "a");
    EXPECT_EQ(tooLong.states, States{27});
    EXPECT_EQ(tooLong.error, ZCE_BAD_URL);
    EXPECT_EQ(ZAPHClientError(handle_), ZCE_BAD_URL);
    // A fresh Recorder keeps the first run's states and status out of this check.
    ok = Recorder();
    ok.get(handle_, exact);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ZAPHClientError(handle_), ZCE_NO_ERROR);
    // Only the two 1000-character requests reached the host. The unresolved and overlong ones
    // never connected.
    EXPECT_EQ(host_.requests().size(), 2u);
}

// Rejected URLs record only state 15. A port of 0 or a missing port gets only state 0. An
// upper-case scheme is accepted and runs a full exchange.
TEST_F(CorlinkExchange, BadUrlsAndMissingPorts) {
    const struct {
        std::string url;
        States states;
        int error;
    } cases[] = {
        {"ftp://127.0.0.1:21/", {15}, 1},
        {"http://", {15}, 1},
        {"https://", {15}, 1},
        {"http://:80/", {15}, -1},
        {"http://127.0.0.1:80/a\r\nX-Injected: 1", {15}, 1},
        {"http://127.0.0.1:80/a\x7f", {15}, 1},
        {"http://127.0.0.1:0/", {0}, 0},
        {"http://127.0.0.1/", {0}, 0},
        {"HTTP://" + host_.address() + ":" + std::to_string(host_.httpPort()) + "/echo",
         {0, 19, 1, 16, 2, 3, 4, 5, 6, 8, 10, 11, 13, 14},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        Recorder r;
        r.get(handle_, c.url);
        EXPECT_EQ(compact(r.states), c.states);
        EXPECT_EQ(r.error, c.error);
        // Each row's error on the handle too, not the row's before.
        EXPECT_EQ(ZAPHClientError(handle_), c.error);
    }
    ZAPHClientGetUrl(handle_, "ftp://x/", nullptr, 0);  // no callback: passes silently
}

// A status of 500 and a body that ends with the connection are what the client reports when it
// cannot read a status line.
TEST_F(CorlinkExchange, ResponseHeadParsing) {
    const struct {
        const char* raw;
        int status;
        const char* body;
        bool receiveEnd;  // the body ended with the connection (state 12)
    } cases[] = {
        {"HTTP/1.0 201 Made\r\ncontent-LENGTH: 3\r\n\r\nabc", 201, "abc", false},
        {"HTTP/1.0 200 OK\r\nContent-length:\r\n\r\nabcdef", 200, "abcdef", true},
        {"HTTP/1.0 200 OK\nContent-Length: 2\n\nxy", 200, "xy", false},
        {"\r\n\r\nHTTP/1.0 404 No\r\n\r\n", 404, "", true},
        {"garbage line\r\nX: y\r\n\r\nbody", 500, "body", true},
        // The status: one to three digits after the first blank, else the bad line's.
        {"HTTP/1.0   204 No\r\n\r\n", 204, "", true},
        {"HTTP/1.0 99999999999 Big\r\n\r\n", 500, "", true},
        {"HTTP/1.0 4294967496 Wraps\r\n\r\n", 500, "", true},
        {"HTTP/1.0 -1 Negative\r\n\r\n", 500, "", true},
        {"HTTP/1.0 OK\r\n\r\n", 500, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        Recorder r;
        std::string text;
        // Every byte, plain or not, is percent-encoded so that /raw returns the CR, LF and blanks
        // exactly. '\r' becomes "%0D", which fills the four-byte buffer with its NUL.
        for (const char* p = c.raw; *p; ++p) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(*p));
            text += hex;
        }
        r.get(handle_, host_.httpUrl("/raw?text=" + text));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.saw(ZCS_RECEIVE_ERROR), c.receiveEnd);
        EXPECT_TRUE(r.saw(ZCS_CACHE_RELEASE));
    }
}

TEST_F(CorlinkExchange, ConnectionEndingInsideTheHeadersEndsTheResponse) {
    Recorder r;
    // The head stops after one header line with no blank line, so the states end at 12.
    r.get(handle_, host_.httpUrl("/raw?text=HTTP/1.0%20200%20OK%0D%0AX:%20y"));
    EXPECT_EQ(compact(r.states), (States{0, 19, 1, 16, 2, 3, 4, 12}));
    EXPECT_EQ(r.error, ZCE_ANSWER_CUT);
}

// A status or header line longer than the line limit ends the response as too large; a long
// line below the limit is read whole.
TEST_F(CorlinkExchange, OverlongLinesEndTheResponse) {
    // A line of 60000 bytes is read whole, while one of 1048576 ends the response. A status line
    // that is too long leaves the status at 0, because no status was reported.
    const struct {
        const char* query;
        States states;
        int status;
        int error;
    } cases[] = {
        {"size=1048576&where=status", {0, 19, 1, 16, 2, 3, 12}, 0, ZCE_ANSWER_TOO_LARGE},
        {"size=1048576&where=header", {0, 19, 1, 16, 2, 3, 4, 12}, 200, ZCE_ANSWER_TOO_LARGE},
        {"size=60000&where=header",
         {0, 19, 1, 16, 2, 3, 4, 5, 6, 8, 10, 11, 13, 14},
         200,
         ZCE_NO_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        Recorder r;
        r.get(handle_, host_.httpUrl(std::string("/longline?") + c.query));
        EXPECT_EQ(compact(r.states), c.states);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.error, c.error);
    }
}

TEST_F(CorlinkExchange, RedirectToTheLoginPage) {
    const struct {
        const char* location;
        bool reported;
    } cases[] = {{"/dtxlogin.htm", true},
                 {"/DTXLOGIN.cgi?x", true},
                 {"/other", false},
                 {"/dtxlogin", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        Recorder r;
        r.get(handle_, host_.httpUrl(std::string("/status?code=302&location=") + c.location));
        EXPECT_EQ(r.status, 302);
        EXPECT_EQ(r.states.back() == ZCS_LOGIN_REDIRECT, c.reported);
        if (c.reported) {
            // When it is reported, the login redirect comes last, right after the cache release.
            EXPECT_EQ(r.states[r.states.size() - 2], ZCS_CACHE_RELEASE);
        }
    }
}

// Each block answers 0 at one state to show what that refusal skips.
TEST_F(CorlinkExchange, CallerDecidesAboutTheCacheFile) {
    {  // no body at all
        Recorder r;
        // Refusing the cache query opens no file, yet the transaction still completes.
        r.answers[ZCS_CACHE_QUERY] = 0;
        r.get(handle_, host_.httpUrl("/bytes?size=100"));
        EXPECT_FALSE(r.saw(ZCS_CACHE_OPENED));
        EXPECT_FALSE(r.saw(ZCS_CACHE_RELEASE));
        EXPECT_TRUE(r.saw(ZCS_TRANSACTION_DONE));
        EXPECT_TRUE(filesIn(cache_).empty());
    }
    {  // a file, left empty
        Recorder r;
        // Refusing at open keeps the file but writes none of the body into it.
        r.answers[ZCS_CACHE_OPENED] = 0;
        r.get(handle_, host_.httpUrl("/bytes?size=100"));
        EXPECT_TRUE(r.saw(ZCS_CACHE_RELEASE));
        EXPECT_FALSE(r.saw(ZCS_BODY_DATA));
        EXPECT_EQ(r.body, "");
    }
    {  // the body stops after the first chunk
        Recorder r;
        // After compact the states match a full download, so only the shorter body shows the stop.
        // That body is still a prefix of the pattern.
        r.answers[ZCS_BODY_DATA] = 0;
        r.get(handle_, host_.httpUrl("/bytes?size=100000"));
        EXPECT_EQ(compact(r.states), (States{0, 19, 1, 16, 2, 3, 4, 5, 6, 8, 10, 11, 13, 14}));
        EXPECT_GT(r.body.size(), 0u);
        EXPECT_LT(r.body.size(), 100000u);
        EXPECT_TRUE(r.body == pattern(0, r.body.size())) << r.body.size();
    }
    {  // the file is kept for the caller
        Recorder r;
        r.answers[ZCS_CACHE_RELEASE] = 0;
        // Keeping the file leaves it for the test, which unlinks it so that the later empty-folder
        // check holds.
        r.get(handle_, host_.httpsUrl("/bytes?size=3000000"));
        ASSERT_EQ(filesIn(cache_).size(), 1u);
        EXPECT_TRUE(readFile(r.cacheFile) == pattern(0, 3000000));
        EXPECT_EQ(unlink(r.cacheFile.c_str()), 0);
    }
    // Without a callback the body is spooled and deleted.
    ZAPHClientGetUrl(handle_, host_.httpUrl("/bytes?size=5000").c_str(), nullptr, 0);
    EXPECT_TRUE(filesIn(cache_).empty());
    // Five requests were made: the four blocks and the callback-less GET.
    EXPECT_EQ(host_.requests().size(), 5u);
}

TEST_F(CorlinkExchange, CacheFileCreationFailure) {
    // Without the cache folder the file cannot be created, so 7 and then 13 replace 8 through 14.
    rmdir(cache_.c_str());
    Recorder r;
    r.get(handle_, host_.httpUrl("/bytes?size=100"));
    EXPECT_EQ(compact(r.states), (States{0, 19, 1, 16, 2, 3, 4, 5, 6, 7, 13}));
}

TEST_F(CorlinkExchange, BodyWithoutLengthEndsWithTheConnection) {
    Recorder r;
    r.get(handle_, host_.httpsUrl("/bytes?size=50000&nolength=1"));
    // Without a Content-Length the connection's end finishes the body, so 12 comes between 10 and
    // 11.
    EXPECT_EQ(compact(r.states), (States{0, 19, 24, 1, 16, 2, 3, 4, 5, 6, 8, 10, 12, 11, 13, 14}));
    EXPECT_TRUE(r.body == pattern(0, 50000)) << r.body.size();
}

// Answers without a body as real servers send them: a 204 or 304 without a length (or stating
// the length of what it stands for) ends at its head with no error, however the server ends the
// connection, also when it keeps it open; an interim 100 Continue is passed over. The bounds are
// long, so that only an exchange that waited for more than the head could fail (as too slow or
// cut).
TEST_F(CorlinkExchange, AnswersWithoutABodyEndAtTheirHead) {
    // The bounds are long enough that only a client waiting beyond the head could fail.
    constexpr int kLongMs = 60000;
    CorlinkSetTimeouts(kLongMs, kLongMs);
    CorlinkSetDeadline(handle_, 5 * kLongMs, 0, 0);
    // This sequence differs from a 200's by 12 in place of 10: no body state, and the end is
    // reported as the connection's.
    const States bodiless = {0, 19, 24, 1, 16, 2, 3, 4, 5, 6, 8, 12, 11, 13, 14};
    const struct {
        const char* path;
        const char* switches;  // the stand-in's, besides bodiless-length=none
        int status;
        States states;
    } cases[] = {
        {"/status?code=304", "bodiless-end=keep-open", 304, bodiless},
        {"/status?code=304", "bodiless-end=close-notify", 304, bodiless},
        {"/status?code=304", "bodiless-end=bare-close", 304, bodiless},
        {"/status?code=204", "bodiless-end=keep-open", 204, bodiless},
        {"/status?code=204", "bodiless-end=close-notify", 204, bodiless},
        {"/status?code=204", "bodiless-end=bare-close", 204, bodiless},
        {"/status?code=304", "bodiless-end=keep-open&bodiless-length=length-only", 304, bodiless},
        {"/status?code=304", "bodiless-end=keep-open&interim-continue=1", 304, bodiless},
        {"/echo", "interim-continue=1", 200, {0, 19, 24, 1, 16, 2, 3, 4, 5, 6, 8, 10, 11, 13, 14}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.switches);
        Recorder set;
        set.get(handle_, host_.httpUrl(std::string("/_config?bodiless-length=none&bodiless-end="
                                                   "close-notify&interim-continue=0&") +
                                       c.switches));
        EXPECT_EQ(set.body, "ok");
        Recorder r;
        r.get(handle_, host_.httpsUrl(c.path));
        EXPECT_EQ(r.error, ZCE_NO_ERROR);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(compact(r.states), c.states);
        // Exactly one status shows that the interim 100 Continue was not reported as a status.
        EXPECT_EQ(std::count(r.states.begin(), r.states.end(), ZCS_STATUS_RECEIVED), 1);
        // The /echo row returns the request itself, which is the last one the host recorded.
        EXPECT_EQ(r.body, c.status == 200 ? host_.requests().back() : "");
        EXPECT_TRUE(filesIn(cache_).empty());
    }
}

TEST_F(CorlinkExchange, PostFromMemoryAndFromFile) {
    Recorder mem;
    mem.post(handle_, host_.httpsUrl("/echo"), "text/xml", nullptr, "<a/>");
    EXPECT_EQ(compact(mem.states),
              (States{0, 19, 24, 1, 16, 2, 17, 18, 3, 4, 5, 6, 8, 10, 11, 13, 14}));
    std::string file = dir_.sub("body.bin");
    std::string content = pattern(7, 10000);
    testsupport::writeFile(file, content);
    Recorder fromFile;
    // A file was given, so the memory body "ignored" is not sent, as the second request shows.
    fromFile.post(handle_, host_.httpUrl("/echo"), nullptr, file.c_str(), "ignored");
    Recorder missing;
    missing.post(handle_, host_.httpUrl("/echo"), nullptr, dir_.sub("none").c_str(), "x");
    // A missing file still reaches the body state, but the request carries neither a length nor a
    // body.
    EXPECT_TRUE(missing.saw(ZCS_SENDING_BODY));
    Recorder empty;
    // An empty memory body with no file skips the body state and sends no Content-Length.
    empty.post(handle_, host_.httpUrl("/echo"), nullptr, nullptr, "");
    EXPECT_FALSE(empty.saw(ZCS_SENDING_BODY));

    auto requests = host_.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0],
              "POST /echo HTTP/1.0\r\nAccept: */*\r\nContent-Type: text/xml\r\n"
              "Content-Length: 4\r\n\r\n<a/>");
    EXPECT_EQ(requests[1],
              "POST /echo HTTP/1.0\r\nAccept: */*\r\nContent-Length: 10000\r\n\r\n" + content);
    EXPECT_EQ(requests[2], "POST /echo HTTP/1.0\r\nAccept: */*\r\n\r\n");
    EXPECT_EQ(requests[3], "POST /echo HTTP/1.0\r\nAccept: */*\r\n\r\n");
}

TEST_F(CorlinkExchange, CallerChangesAndAddsHeaders) {
    Recorder r;
    std::vector<std::string> seen;
    // The hook runs after the callback has recorded the state.
    r.hook = [&](HTTPClientPacket* t) {
        if (ZAPHClientState(t) == ZCS_SENDING_HEADER) {
            char *name = nullptr, *value = nullptr;
            ZAPHClientWhichHeader(t, &name, &value);
            seen.push_back(std::string(name) + "=" + value);
            if (std::string(name) == "Accept") {
                // Accept is replaced with text/xml, and the call returns 1.
                EXPECT_EQ(ZAPHClientUpdateHeader(t, "text/xml"), 1);
            }
            // A null update returns 0 and leaves the value alone: the Accept already set to
            // text/xml stays in the request.
            EXPECT_EQ(ZAPHClientUpdateHeader(t, nullptr), 0);
        }
        if (ZAPHClientState(t) == ZCS_HEADERS_SENT) {
            long sent = -1;
            // Bytes sent here follow the last header and come before the blank line. An empty send
            // still returns 0.
            EXPECT_EQ(ZAPHClientSendBytes(t, "X-Extra: 1\r\n", 12, &sent), 0);
            EXPECT_EQ(sent, 12);
            EXPECT_EQ(ZAPHClientSendBytes(t, "", 0, &sent), 0);
        }
    };
    r.post(handle_, host_.httpsUrl("/echo"), "text/plain", nullptr, "hi");
    // seen holds each header as it was before any update.
    EXPECT_EQ(seen, (std::vector<std::string>{"Accept=*/*", "Content-Type=text/plain",
                                              "Content-Length=2"}));
    EXPECT_EQ(r.body,
              "POST /echo HTTP/1.0\r\nAccept: text/xml\r\nContent-Type: text/plain\r\n"
              "Content-Length: 2\r\nX-Extra: 1\r\n\r\nhi");
}

TEST_F(CorlinkExchange, CookiesTravelBetweenRequests) {
    Recorder set;
    set.get(handle_,
            host_.httpUrl("/setcookie?c=a%3D1%3B%20path%3D%2F&c=b%3D2%3B%20path%3D%2Fsub"));
    EXPECT_EQ(set.status, 200);
    // Records are keyed by the URL that set them, so the expected URL is the one that was
    // requested.
    std::string setUrl =
        host_.httpUrl("/setcookie?c=a%3D1%3B%20path%3D%2F&c=b%3D2%3B%20path%3D%2Fsub");
    // The file holds both values as received, the narrower path first.
    std::string want;
    for (const std::string text : {" b=2; path=/sub", " a=1; path=/"}) {
        uint32_t len = static_cast<uint32_t>(setUrl.size() + 1 + text.size() + 1);
        // Only the two low length bytes are computed and the upper two are zero, which holds while
        // a record stays under 65536 bytes.
        want += std::string("<ok>") + static_cast<char>(len & 0xFF) +
                static_cast<char>((len >> 8) & 0xFF) + std::string(2, '\0') + setUrl +
                std::string(1, '\0') + text + std::string(1, '\0');
    }
    EXPECT_EQ(readFile(cookies_ + "/COOKIE.DAT"), want);

    Recorder sub, other, https;
    sub.get(handle_, host_.httpUrl("/sub/x"));
    other.get(handle_, host_.httpUrl("/other"));
    https.get(handle_, host_.httpsUrl("/sub"));  // another port: another host
    auto requests = host_.requests();
    ASSERT_EQ(requests.size(), 4u);
    // The narrower path is sent first, and /other gets only the cookie whose path is /.
    EXPECT_EQ(requests[1], "GET /sub/x HTTP/1.0\r\nAccept: */*\r\nCookie: b=2, a=1\r\n\r\n");
    EXPECT_EQ(requests[2], "GET /other HTTP/1.0\r\nAccept: */*\r\nCookie: a=1\r\n\r\n");
    EXPECT_EQ(requests[3], "GET /sub HTTP/1.0\r\nAccept: */*\r\n\r\n");
}

// Each wait ends at its bound: the error (or the states) say which bound ended it.
TEST_F(CorlinkExchange, SilentServersCannotHoldTheCaller) {
    // The first value bounds the connect and the second the wait for the answer. The silent server
    // is cut off after 1500 ms as too slow.
    CorlinkSetTimeouts(10000, 1500);
    Recorder silent;
    silent.get(handle_, host_.httpsUrl("/silent"));
    EXPECT_EQ(compact(silent.states), (States{0, 19, 24, 1, 16, 2, 3, 12}));
    EXPECT_EQ(silent.error, ZCE_ANSWER_TOO_SLOW);

    Recorder stalled;  // the body stops coming half way
    stalled.get(handle_, host_.httpUrl("/bytes?size=100000&chunk=4000&stop=20000"));
    EXPECT_TRUE(stalled.saw(ZCS_RECEIVE_ERROR));
    EXPECT_EQ(stalled.error, ZCE_ANSWER_TOO_SLOW);
    EXPECT_TRUE(stalled.saw(ZCS_CACHE_RELEASE));
    EXPECT_TRUE(stalled.body == pattern(0, 20000)) << stalled.body.size();

    // A peer that takes the connection and never speaks TLS: the connect bound covers the
    // handshake.
    CorlinkSetTimeouts(400, 10000);
    // The listener never accepts, yet the connect completes through its backlog. Only the 400 ms
    // connect bound can end the TLS handshake, so only state 0 is recorded.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t len = sizeof addr;
    // The port was left at 0 and the kernel chose it, so getsockname is read back to learn it.
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    Recorder mute;
    mute.get(handle_, "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/");
    EXPECT_EQ(mute.states, States{0});
    close(listener);
}

TEST_F(CorlinkExchange, Ipv6LiteralWithPort) {
    int listener = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 addr = {};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(listener);
        GTEST_SKIP() << "no IPv6 loopback";
    }
    ASSERT_EQ(listen(listener, 1), 0);
    timeval bound = {10, 0};  // accept and receive give up rather than hang the test
    setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    socklen_t len = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    std::string received;
    std::thread peer([&] {
        int c = accept(listener, nullptr, nullptr);
        if (c < 0) return;
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        char buf[1024];
        ssize_t n;
        // The peer reads until the blank line that ends the head, since the GET has no body.
        while (received.find("\r\n\r\n") == std::string::npos &&
               (n = recv(c, buf, sizeof buf, 0)) > 0)
            received.append(buf, n);
        // The reply has no Content-Length, so "v6" ends when the peer closes.
        const char reply[] = "HTTP/1.0 200 OK\r\n\r\nv6";
        send(c, reply, sizeof reply - 1, 0);
        close(c);
    });
    Recorder r;
    r.get(handle_, "http://[::1]:" + std::to_string(ntohs(addr.sin6_port)) + "/six");
    // The thread is joined before received is checked, so its writes are complete.
    peer.join();
    close(listener);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "v6");
    EXPECT_EQ(received, "GET /six HTTP/1.0\r\nAccept: */*\r\n\r\n");
}

TEST_F(CorlinkExchange, SlowAnswersArriveWhole) {
    Recorder r;
    // Ten 4000-byte chunks 20 ms apart take about 200 ms, well inside the 10000 ms bounds that
    // SetUp sets.
    r.get(handle_, host_.httpsUrl("/bytes?size=40000&chunk=4000&delay_ms=20"));
    EXPECT_TRUE(r.body == pattern(0, 40000)) << r.body.size();
}

}  // namespace
}  // namespace corlinktest
