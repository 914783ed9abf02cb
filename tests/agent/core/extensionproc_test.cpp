// The request entry point itself: its own answers and the catches around the dispatch.
#include "agent/core/extensionproc.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "agent/core/handlerregistry.h"
#include "agent/core/ktzaph.h"
#include "agent/core/obelclient.h"
#include "agent/core/requesthandler.h"
#include "foundation/hostinfo.h"
#include "foundation/namedlock.h"
#include "tests/agent/core/dispatchfixture.h"

namespace {

using dispatchtest::getVars;
using dispatchtest::postVars;
using dispatchtest::Reply;

// A handler whose outbound login failed at a remote host.
class LoginFailsProbe : public RequestHandler {
public:
    explicit LoginFailsProbe(CEcb* ecb) : RequestHandler(ecb, READ_ONLY) {}
    int Handle() override { throw ObelClientLoginException("repo.example", 302, ""); }
};
HandlerRegistrar<LoginFailsProbe> loginPage("/test/entry/login", "");
HandlerRegistrar<LoginFailsProbe> loginCim("/test/entry/cim", "Login");

// A handler that cannot even be made: the registry's factory throws before the guarded dispatch.
class UnbuildableProbe : public RequestHandler {
public:
    explicit UnbuildableProbe(CEcb* ecb) : RequestHandler(ecb, READ_ONLY) {
        throw std::runtime_error("cannot be made");
    }
    int Handle() override { return 1; }
};
HandlerRegistrar<UnbuildableProbe> unbuildable("/test/entry/unbuildable", "");

class TestWebApp : public KTZaph {
public:
    int GetWebAppStatus(_EXTENSION_CONTROL_BLOCK*) override { return 0; }
};

class ExtensionProcTest : public dispatchtest::DispatchTest {
protected:
    ExtensionProcTest() { agenttest::setHandler(&HttpExtensionProc); }
    ~ExtensionProcTest() override { setWebApp(smartPtr<KTZaph, 0>()); }

    static void setWebApp(const smartPtr<KTZaph, 0>& app) {
        OsUtil::GlobalLock lock;
        webApplicationPointer() = app;
    }
};

TEST_F(ExtensionProcTest, WithoutAWebApplicationEveryRequestGets404Alone) {
    setWebApp(smartPtr<KTZaph, 0>());
    for (const auto& vars : {getVars("/test/entry/login"), getVars("/x", "getdwpstatus")}) {
        const Reply r = run(vars);
        EXPECT_EQ(r.header, "Status: 404 Not Found\r\n\r\n");
        EXPECT_EQ(r.body, "");
        EXPECT_FALSE(r.isFile);
    }
}

TEST_F(ExtensionProcTest, AFailedOutboundLoginIsAnsweredAsMessage708WithItsHost) {
    setWebApp(smartPtr<KTZaph, 0>(new TestWebApp()));

    const Reply page = run(getVars("/test/entry/login"));
    EXPECT_NE(page.body.find("Message 708"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("repo.example"), std::string::npos) << page.body;

    const std::string cim =
        "<?xml version=\"1.0\"?><CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\"><MESSAGE ID=\"9\" "
        "PROTOCOLVERSION=\"1.0\"><SIMPLEREQ><METHODCALL NAME=\"Login\"/></SIMPLEREQ></MESSAGE>"
        "</CIM>";
    dispatchtest::Vars vars = postVars("/test/entry/cim", "application/xml", cim);
    vars.push_back({"HTTP_CIMOPERATION", "MethodCall"});
    const Reply call = run(vars, {cim});
    EXPECT_EQ(call.status(), "302 Found");
    EXPECT_NE(call.body.find("CODE=\"708\""), std::string::npos) << call.body;
    EXPECT_NE(call.body.find("repo.example"), std::string::npos) << call.body;

    const std::string log = logText();
    EXPECT_NE(log.find("<msgid>708</msgid>"), std::string::npos);
}

TEST_F(ExtensionProcTest, AFailureBeforeTheHandlerExistsIsAnsweredWithStatus500) {
    setWebApp(smartPtr<KTZaph, 0>(new TestWebApp()));
    std::vector<std::string> syslog;
    OsUtil::setSyslogSinkForTests(
        [&syslog](const std::string&, int, const std::string& text) { syslog.push_back(text); });
    const Reply r = run(getVars("/test/entry/unbuildable"));
    OsUtil::setSyslogSinkForTests(nullptr);
    EXPECT_EQ(r.header, "Status: 500 Internal Server Error\r\n\r\n");
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(syslog, std::vector<std::string>{"request failed outside its handler"});

    // The entry point goes on serving.
    EXPECT_NE(run(getVars("/x", "getdwpstatus")).header.find("WebAppStatus: 1\r\n"),
              std::string::npos);
}

}  // namespace
