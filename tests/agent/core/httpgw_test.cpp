// The loopback HTTP gateway in front of a real datagram server.
#include <gtest/gtest.h>

#include <cstring>

#include "agent/core/ecb.h"
#include "tests/agent/core/agentfixture.h"
#include "tests/support/tempdir.h"
#include "tools/httpgw/gateway.h"

namespace {

class HttpGatewayTest : public agenttest::ServerTest {
protected:
    httpgw::Config config() const {
        httpgw::Config c;
        c.fileRoot = dir_.path();
        return c;
    }
};

std::string variable(_EXTENSION_CONTROL_BLOCK* ecb, const char* name) {
    char buf[256] = {};
    std::uint32_t size = sizeof buf;
    if (!ecb->GetServerVariable(ecb->ConnID, name, buf, &size)) return "<none>";
    return buf;
}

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

TEST_F(HttpGatewayTest, HandedOverFilesAreServedOnlyFromInsideTheRoot) {
    testsupport::TempDir outside("gw-outside");
    const std::string inside = dir_.path() + "/page.htm";
    ASSERT_TRUE(testsupport::writeFile(inside, "<p>inside</p>"));
    ASSERT_TRUE(testsupport::writeFile(outside.sub("secret.htm"), "TOPSECRET-CONTENT"));
    const httpgw::Gateway gateway(config());

    struct Case {
        std::string path;
        std::string expect;
    };
    const Case cases[] = {
        {inside, "HTTP/1.0 200 "},
        {outside.sub("secret.htm"), "HTTP/1.0 404 "},
        {dir_.path() + "/../" + outside.sub("secret.htm"), "HTTP/1.0 404 "},
        {dir_.path() + "/missing.htm", "HTTP/1.0 404 "},
    };
    for (const auto& c : cases) {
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
    agenttest::setHandler(nullptr);
}

TEST_F(HttpGatewayTest, NoAgentGivesBadGateway) {
    httpgw::Config c = config();
    c.socketDir = dir_.path() + "/nowhere";
    c.timeoutMs = 200;
    const httpgw::Gateway gateway(c);
    httpgw::HttpRequest request{"GET", "/x", "HTTP/1.0", {}, ""};
    EXPECT_EQ(gateway.handle(request).rfind("HTTP/1.0 502 ", 0), 0u);
}

TEST_F(HttpGatewayTest, StartPageLeadsToTheAgentAndItsFilesComeFromThePageFolder) {
    httpgw::Config c = config();
    c.docRoot = dir_.path() + "/sm";
    ASSERT_TRUE(testsupport::writeFile(c.docRoot + "/img/a.png", "PNGDATA"));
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
    EXPECT_EQ(file.substr(file.size() - 7), "PNGDATA");
    agenttest::setHandler(nullptr);
}

}  // namespace
