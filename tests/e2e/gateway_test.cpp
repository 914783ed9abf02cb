// The real ktagent behind the HTTP gateway: what a client of the web host can and cannot reach.
#include "tools/httpgw/gateway.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "tests/e2e/daemonfixture.h"
#include "tests/support/tempdir.h"

namespace e2e {
namespace {

using testsupport::readFile;
using testsupport::writeFile;

class GatewayTest : public DaemonTest {
protected:
    void SetUp() override {
        start();
        config_.socketDir = etc("sm/cache/cgi");
        config_.pageRoots = {etc("sm")};
        config_.timeoutMs = 10000;
    }

    std::string get(const std::string& target) const {
        const httpgw::Gateway gateway(config_);
        return gateway.handle(httpgw::HttpRequest{"GET", target, "HTTP/1.0", {}, ""});
    }

    // Raw bytes over a connection the gateway serves; everything it answered.
    std::string overConnection(const std::string& sent) const {
        const httpgw::Gateway gateway(config_);
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return "<socketpair failed>";
        std::thread server([&gateway, fd = ends[1]] { gateway.serveConnection(fd); });
        (void)::send(ends[0], sent.data(), sent.size(), MSG_NOSIGNAL);
        std::string answer;
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(ends[0], buf, sizeof buf, 0)) > 0)
            answer.append(buf, static_cast<std::size_t>(n));
        server.join();
        ::close(ends[0]);
        return answer;
    }

    httpgw::Config config_;
};

TEST_F(GatewayTest, SecretsNeverLeaveThroughTheFileHandOver) {
    writeFile(etc("sm/htm/logo.gif"), "GIF-BYTES");
    std::filesystem::create_directories(etc("sm/img"));
    std::filesystem::create_symlink(etc("ktagent.key"), etc("sm/img/key.gif"));
    const std::string key = readFile(etc("ktagent.key"));
    ASSERT_NE(key.find("passphrase="), std::string::npos);

    // Every one gets the agent's not-found page; no path goes to the gateway's own check.
    const std::string refused[] = {
        "/../ktagent.key",
        "/htm/../../ktagent.conf",
        "/%2e%2e/ktagent.key",
        "/%2E%2E/ktagent.key",
        "/htm/..%2f..%2fktagent.key",
        "/%252e%252e/ktagent.key",
        "/../../../../var/spool/daltrix/ktagent/log/ktagent.log",
        "/htm/./x/../logo.gif",  // no ".." at all, even one that stays inside
        "/img/key.gif",          // a link out of the page folder
        etc("ktagent.key"),      // names nothing in the page folder
        root_.under("/var/spool/daltrix/ktagent/log/ktagent.log"),
    };
    for (const std::string& target : refused) {
        SCOPED_TRACE(target);
        const cgifront::Reply agent = request(getVars(target, "", kReadOnlyRights));
        EXPECT_EQ(agent.prefixFlags & 1u, 0u) << agent.body.substr(0, 200);
        const std::string reply = get(target);
        EXPECT_EQ(reply.rfind("HTTP/1.0 200 ", 0), 0u) << reply.substr(0, 200);
        EXPECT_NE(reply.find("Message 701"), std::string::npos) << reply.substr(0, 200);
        EXPECT_EQ(reply.find("passphrase="), std::string::npos);
        EXPECT_EQ(reply.find("<ktalog"), std::string::npos);
    }

    // A page file is still handed over and sent, also when its path is written roundabout.
    for (const std::string target : {"/htm/logo.gif", "/htm/./logo.gif", "//htm/%6cogo.gif"}) {
        SCOPED_TRACE(target);
        const std::string reply = get(target);
        EXPECT_EQ(reply.rfind("HTTP/1.0 200 ", 0), 0u) << reply.substr(0, 200);
        EXPECT_EQ(reply.substr(reply.size() - 9), "GIF-BYTES");
    }
}

TEST_F(GatewayTest, HeadersThatWouldForgeHostVariablesAreRefused) {
    const std::string answer =
        overConnection("GET /ktagent/nothing HTTP/1.0\r\nA: x\rHTTP_QVWRX_USER: mallory\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.0 400 ", 0), 0u) << answer.substr(0, 200);
    EXPECT_EQ(logText().find("mallory"), std::string::npos);
}

TEST_F(GatewayTest, RequestsLargerThanADatagramAreAnswered) {
    const std::string form = "a=" + std::string(40000, 'x');
    const std::string answer = overConnection(
        "POST /ktagent/nothing HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: " +
        std::to_string(form.size()) + "\r\n\r\n" + form);
    EXPECT_EQ(answer.rfind("HTTP/1.0 200 ", 0), 0u) << answer.substr(0, 300);
    EXPECT_NE(answer.find("Message 701"), std::string::npos);  // the not-found page
}

}  // namespace
}  // namespace e2e
