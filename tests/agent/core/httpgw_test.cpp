// The loopback HTTP gateway in front of a real datagram server.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "agent/core/ecb.h"
#include "tests/agent/core/agentfixture.h"
#include "tests/support/tempdir.h"
#include "tools/cgifront/frontend.h"
#include "tools/httpgw/gateway.h"

namespace {

// Fixture for the gateway tests; config() returns a Config whose only page folder is the fixture's
// temporary directory, and each test starts from it and changes single fields.
class HttpGatewayTest : public agenttest::ServerTest {
protected:
    httpgw::Config config() const {
        httpgw::Config c;
        c.pageRoots = {dir_.path()};
        return c;
    }
};

// Sends raw bytes over a connection the gateway serves, keeping the client's side open, and
// returns everything the gateway answered before it closed. A gateway still silent after a
// minute has its connection closed, and the answer says so.
std::string overConnection(const httpgw::Gateway& gateway, const std::string& sent) {
    // ends[1] goes to the gateway's thread and ends[0] stays with the client; the one-minute
    // receive timeout on the client end makes a silent gateway end the read loop with EAGAIN
    // rather than hang the test.
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return "<socketpair failed>";
    const timeval minute = {60, 0};
    ::setsockopt(ends[0], SOL_SOCKET, SO_RCVTIMEO, &minute, sizeof minute);
    // The gateway serves ends[1] on its own thread while this thread sends the request; the send
    // result is not checked, and MSG_NOSIGNAL keeps a gateway that has already closed its end from
    // raising SIGPIPE here.
    std::thread server([&gateway, fd = ends[1]] { gateway.serveConnection(fd); });
    (void)::send(ends[0], sent.data(), sent.size(), MSG_NOSIGNAL);
    std::string answer;
    char buf[4096];
    ssize_t n;
    // Reads until the gateway closes its end (recv returns 0) or the minute runs out (recv returns
    // -1).
    while ((n = ::recv(ends[0], buf, sizeof buf, 0)) > 0)
        answer.append(buf, static_cast<std::size_t>(n));
    // The marker goes in front of the answer, so every check of the form rfind(expect, 0) == 0
    // fails when the gateway never finished.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        answer = "<no answer within a minute>" + answer;
        ::shutdown(ends[0], SHUT_RDWR);  // the gateway reads the end and lets go
    }
    // join comes before closing ends[0], so the gateway thread never works on a connection whose
    // client end is gone.
    server.join();
    ::close(ends[0]);
    return answer;
}

std::string variable(_EXTENSION_CONTROL_BLOCK* ecb, const char* name) {
    char buf[256] = {};
    std::uint32_t size = sizeof buf;
    if (!ecb->GetServerVariable(ecb->ConnID, name, buf, &size)) return "<none>";
    return buf;
}

// The client claims UserLevel 4, but the expected reply shows HTTP_USERLEVEL as 3, the value set
// in the gateway's first host variable. The reply also shows SCRIPT_URL without the query,
// QUERY_STRING as "a=1&b=2", cbTotalBytes as 5 from Content-Length, and the handler's 404 as the
// status line.
TEST_F(HttpGatewayTest, RequestBecomesCgiVariablesAndTheHostsUserCannotBeForged) {
    agenttest::setHandler([](_EXTENSION_CONTROL_BLOCK* ecb) -> std::uint32_t {
        CEcb req(ecb);
        const std::string text =
            variable(ecb, "REQUEST_METHOD") + "|" + variable(ecb, "SCRIPT_URL") + "|" +
            variable(ecb, "QUERY_STRING") + "|" + variable(ecb, "HTTP_USERLEVEL") + "|" +
            variable(ecb, "HTTP_X_TRACE") + "|" + std::to_string(ecb->cbTotalBytes);
        req.dwHttpStatusCode = 404;
        req.SendResponse("text/plain", text.c_str(), static_cast<std::uint32_t>(text.size()),
                         false);
        return 1;
    });
    httpgw::Config c = config();
    c.hostVars[0].second = "3";
    const httpgw::Gateway gateway(c);
    httpgw::HttpRequest request;
    request.method = "POST";
    request.target = "/ktagent/page?a=1&b=2";
    request.version = "HTTP/1.1";
    request.headers = {{"UserLevel", "4"},  // a client pretending to be the administrator
                       {"X-Trace", "t1"},
                       {"Content-Type", "text/xml"},
                       {"Content-Length", "5"}};
    request.body = "<a/>\n";

    const std::string reply = gateway.handle(request);
    EXPECT_EQ(reply.rfind("HTTP/1.0 404 ", 0), 0u) << reply;
    EXPECT_NE(reply.find("Content-type: text/plain\r\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find("\r\n\r\nPOST|/ktagent/page|a=1&b=2|3|t1|5"), std::string::npos) << reply;
}

// Each case has the agent hand over one path. Only the real file inside the page folder, named by
// its full path or by "/page.htm" below that folder, is served. A symlink inside that points out,
// a file in the socket directory, ".." steps and a missing file all give 404. No reply may carry
// the secret text.
TEST_F(HttpGatewayTest, HandedOverFilesAreServedOnlyFromInsideThePageFolders) {
    testsupport::TempDir outside("gw-outside");
    const std::string inside = dir_.path() + "/page.htm";
    ASSERT_TRUE(testsupport::writeFile(inside, "<p>inside</p>"));
    ASSERT_TRUE(testsupport::writeFile(outside.sub("secret.htm"), "TOPSECRET-CONTENT"));
    ASSERT_EQ(::symlink(outside.sub("secret.htm").c_str(), (dir_.path() + "/link.htm").c_str()), 0);
    const std::string sockets = cgifront::defaultSocketDir();
    ASSERT_TRUE(testsupport::writeFile(sockets + "/request.htm", "TOPSECRET-REQUEST"));
    const httpgw::Gateway gateway(config());

    struct Case {
        std::string path;
        std::string expect;
    };
    const Case cases[] = {
        {inside, "HTTP/1.0 200 "},
        {"/page.htm", "HTTP/1.0 200 "},  // a request path, below the first page folder
        {outside.sub("secret.htm"), "HTTP/1.0 404 "},
        {dir_.path() + "/link.htm", "HTTP/1.0 404 "},
        {"/link.htm", "HTTP/1.0 404 "},
        {sockets + "/request.htm", "HTTP/1.0 404 "},
        {"/../gw-outside/secret.htm", "HTTP/1.0 404 "},
        {dir_.path() + "/../" + outside.sub("secret.htm"), "HTTP/1.0 404 "},
        {dir_.path() + "/missing.htm", "HTTP/1.0 404 "},
    };
    for (const auto& c : cases) {
        // The handler is replaced for each case, and each one captures its own copy of the path.
        agenttest::setHandler([path = c.path](_EXTENSION_CONTROL_BLOCK* ecb) -> std::uint32_t {
            CEcb req(ecb);
            req.SendFile(path.c_str(), false);
            return 1;
        });
        httpgw::HttpRequest request{"GET", "/x", "HTTP/1.0", {}, ""};
        const std::string reply = gateway.handle(request);
        EXPECT_EQ(reply.rfind(c.expect, 0), 0u) << c.path << "\n" << reply;
        EXPECT_EQ(reply.find("TOPSECRET"), std::string::npos) << reply;
    }
    // Clears the handler so that no later test runs this one.
    agenttest::setHandler(nullptr);
}

// The handler echoes HTTP_USERLEVEL as its body. The check that no answer has "\r\n\r\n1" shows
// that the "HTTP_USERLEVEL: 1" hidden behind a bare CR never reaches the agent as a variable.
TEST_F(HttpGatewayTest, HeadsAreCheckedAsTheyArriveAndWithinATimeLimit) {
    agenttest::setHandler([](_EXTENSION_CONTROL_BLOCK* ecb) -> std::uint32_t {
        CEcb req(ecb);
        const std::string level = variable(ecb, "HTTP_USERLEVEL");
        req.SendResponse("text/plain", level.c_str(), 0, false);
        return 1;
    });
    // Line i is "X-Pad-i: " plus 60 bytes plus CRLF, 71 to 73 bytes long, so the 1000 lines add up
    // to about 72,900 bytes.
    std::string manyFields;  // about 70 KB of short header lines
    for (int i = 0; i < 1000; ++i)
        manyFields += "X-Pad-" + std::to_string(i) + ": " + std::string(60, 'p') + "\r\n";
    struct Case {
        const char* what;
        std::string sent;
        int readTimeoutMs;
        std::string expect;
    };
    // Requests that are whole or already wrong are answered as their bytes arrive, with a time
    // limit of an hour still to run: a gateway that waited for it would not answer at all.
    constexpr int kHour = 3600 * 1000;
    // Malformed heads give 400, a request line of 9000 bytes with no end gives 414, and a head of
    // about 70 KB gives 431 whether or not its blank line arrived. Only the two last cases use a
    // 300 ms limit: a head cut inside a field and a body with 3 of its 10 bytes each give 408.
    const Case cases[] = {
        {"plain request", "GET /x HTTP/1.0\r\nAccept: */*\r\n\r\n", kHour, "HTTP/1.0 200 "},
        {"CR inside a value", "GET /x HTTP/1.0\r\nA: x\rHTTP_USERLEVEL: 1\r\n\r\n", kHour,
         "HTTP/1.0 400 "},
        {"CR inside a name", "GET /x HTTP/1.0\r\nA\rB: x\r\n\r\n", kHour, "HTTP/1.0 400 "},
        {"NUL inside a value", std::string("GET /x HTTP/1.0\r\nA: x") + '\0' + "y\r\n\r\n", kHour,
         "HTTP/1.0 400 "},
        {"CR inside the request line", "GET /x\ry HTTP/1.0\r\n\r\n", kHour, "HTTP/1.0 400 "},
        {"request line that does not end", "GET /" + std::string(9000, 'a'), kHour,
         "HTTP/1.0 414 "},
        {"head that does not end", "GET /x HTTP/1.0\r\n" + manyFields, kHour, "HTTP/1.0 431 "},
        {"whole head of 70 KB", "GET /x HTTP/1.0\r\n" + manyFields + "\r\n", kHour,
         "HTTP/1.0 431 "},
        {"head that stops coming", "GET /x HTTP/1.0\r\nAccept:", 300, "HTTP/1.0 408 "},
        {"body that stops coming", "POST /x HTTP/1.0\r\nContent-Length: 10\r\n\r\nabc", 300,
         "HTTP/1.0 408 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new gateway is built for each case because readTimeoutMs differs between cases.
        httpgw::Config conf = config();
        conf.readTimeoutMs = c.readTimeoutMs;
        const httpgw::Gateway gateway(conf);
        const std::string answer = overConnection(gateway, c.sent);
        EXPECT_EQ(answer.rfind(c.expect, 0), 0u) << answer.substr(0, 200);
        EXPECT_EQ(answer.find("\r\n\r\n1"), std::string::npos) << answer;
    }
    agenttest::setHandler(nullptr);
}

// Content-Length is digits alone and one value; the agent sees the length the body was read by.
TEST_F(HttpGatewayTest, ContentLengthIsOneDecimalNumber) {
    // The handler echoes CONTENT_LENGTH and the bytes it can see in lpbData, so an accepted
    // request shows both the length the body was read by and the body itself.
    agenttest::setHandler([](_EXTENSION_CONTROL_BLOCK* ecb) -> std::uint32_t {
        CEcb req(ecb);
        const std::string text = variable(ecb, "CONTENT_LENGTH") + "|" +
                                 std::string(reinterpret_cast<const char*>(ecb->lpbData),
                                             ecb->lpbData ? ecb->cbAvailable : 0);
        req.SendResponse("text/plain", text.c_str(), static_cast<std::uint32_t>(text.size()),
                         false);
        return 1;
    });
    struct Case {
        const char* lengths;  // Content-Length lines
        std::string expect;
    };
    // Repeated lines pass only when they agree, and the name's case does not matter. Signs,
    // spaces, hex and an empty value give 400. 16777217, one more than 2^24, gives 413, and
    // 18446744073709551619 (2^64 + 3) also gives 413 instead of wrapping round to the 3 that the
    // body "abc" would fit.
    const Case cases[] = {
        {"Content-Length: 3\r\n", "HTTP/1.0 200 "},
        {"Content-Length: 3\r\ncontent-length: 3\r\n", "HTTP/1.0 200 "},
        {"Content-Length: 3\r\nContent-Length: 2\r\n", "HTTP/1.0 400 "},
        {"Content-Length: -1\r\n", "HTTP/1.0 400 "},
        {"Content-Length: +3\r\n", "HTTP/1.0 400 "},
        {"Content-Length: 3 \r\n", "HTTP/1.0 400 "},
        {"Content-Length: 0x3\r\n", "HTTP/1.0 400 "},
        {"Content-Length:\r\n", "HTTP/1.0 400 "},
        {"Content-Length: 16777217\r\n", "HTTP/1.0 413 "},
        {"Content-Length: 18446744073709551619\r\n", "HTTP/1.0 413 "},  // 3 cut to 64 bits
    };
    // One gateway serves every case, since the cases differ only in their bytes.
    const httpgw::Gateway gateway(config());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lengths);
        const std::string answer =
            overConnection(gateway, std::string("POST /x HTTP/1.0\r\n") + c.lengths + "\r\nabc");
        EXPECT_EQ(answer.rfind(c.expect, 0), 0u) << answer;
        // Only accepted requests reach the agent, and then the agent must see length 3 and the
        // body "abc".
        if (c.expect == "HTTP/1.0 200 ") {
            EXPECT_NE(answer.find("\r\n\r\n3|abc"), std::string::npos) << answer;
        }
    }
    agenttest::setHandler(nullptr);
}

// The socket directory does not exist, so no agent can be reached; the 200 ms timeout keeps the
// wait short before the 502.
TEST_F(HttpGatewayTest, NoAgentGivesBadGateway) {
    httpgw::Config c = config();
    c.socketDir = dir_.path() + "/nowhere";
    c.timeoutMs = 200;
    const httpgw::Gateway gateway(c);
    httpgw::HttpRequest request{"GET", "/x", "HTTP/1.0", {}, ""};
    EXPECT_EQ(gateway.handle(request).rfind("HTTP/1.0 502 ", 0), 0u);
}

// With the page folder moved to dir/sm, "/" is answered with a 302 to /ktagent. A file the agent
// hands over as "/ktagent/img/a.png" is then read from img/a.png below that folder.
TEST_F(HttpGatewayTest, StartPageLeadsToTheAgentAndItsFilesComeFromThePageFolder) {
    httpgw::Config c = config();
    c.pageRoots = {dir_.path() + "/sm"};
    ASSERT_TRUE(testsupport::writeFile(c.pageRoots.front() + "/img/a.png", "PNGDATA"));
    const httpgw::Gateway gateway(c);
    httpgw::HttpRequest start{"GET", "/", "HTTP/1.0", {}, ""};
    const std::string reply = gateway.handle(start);
    EXPECT_EQ(reply.rfind("HTTP/1.0 302 ", 0), 0u) << reply;
    EXPECT_NE(reply.find("\r\nLocation: /ktagent\r\n"), std::string::npos) << reply;

    agenttest::setHandler([](_EXTENSION_CONTROL_BLOCK* ecb) -> std::uint32_t {
        CEcb req(ecb);
        req.SendFile("/ktagent/img/a.png", true);
        return 1;
    });
    httpgw::HttpRequest image{"GET", "/ktagent/img/a.png", "HTTP/1.0", {}, ""};
    const std::string file = gateway.handle(image);
    EXPECT_EQ(file.rfind("HTTP/1.0 200 ", 0), 0u) << file;
    // The last 7 bytes of the reply, the length of "PNGDATA", must be the file's contents.
    EXPECT_EQ(file.substr(file.size() - 7), "PNGDATA");
    agenttest::setHandler(nullptr);
}

}  // namespace
