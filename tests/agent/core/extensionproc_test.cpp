// The request entry point itself: its own answers and the catches around the dispatch.
#include "agent/core/extensionproc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/core/handlerregistry.h"
#include "agent/core/ktzaph.h"
#include "agent/core/obelclient.h"
#include "agent/core/requestbudget.h"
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

// The budget a request's charge comes from in the test below, and what the request still held of
// it when its handler answered, served or refused.
RequestBudget chargeBudget(1 << 20, 0, 1 << 20, 1);
std::size_t heldAtAnswer = SIZE_MAX;

// A read-write page that notes what is held when it answers.
class ChargeProbe : public RequestHandler {
public:
    explicit ChargeProbe(CEcb* ecb) : RequestHandler(ecb, OPER_READ_WRITE) {}
    int Handle() override {
        heldAtAnswer = chargeBudget.held();
        SendResponse("text/plain", "served", 0, false);
        return 1;
    }
    int SendError(const HttpException& e) override {
        heldAtAnswer = chargeBudget.held();
        return RequestHandler::SendError(e);
    }
};
HandlerRegistrar<ChargeProbe> chargeProbe("/test/entry/charge", "");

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

// A refused request of no known kind (a POST without a content type, like one whose body could
// not be read) gets no body but the refusal's status, never an empty success.
TEST_F(ExtensionProcTest, ARefusedRequestOfNoKnownKindGetsItsStatus) {
    setWebApp(smartPtr<KTZaph, 0>(new TestWebApp()));
    const Reply r = run(postVars("/test/entry/charge", "", "x", ""), {"x"});
    EXPECT_EQ(r.status(), "403 Forbidden") << r.header;
    EXPECT_EQ(r.body, "");
    EXPECT_NE(logText().find("<msgid>702</msgid>"), std::string::npos);
}

// A request gives its room in the budget of work before the rights back once a handler accepted
// its caller's rights and its origin, never before: a refused one holds it while it is answered.
TEST_F(ExtensionProcTest, RoomIsGivenBackOnlyOnceTheRightsAreAccepted) {
    setWebApp(smartPtr<KTZaph, 0>(new TestWebApp()));
    const std::string form = "a=1";
    dispatchtest::Vars crossSite =
        postVars("/test/entry/charge", "application/x-www-form-urlencoded", form);
    crossSite.push_back({"HTTP_SEC_FETCH_SITE", "cross-site"});
    struct Case {
        const char* what;
        dispatchtest::Vars vars;
        std::vector<std::string> data;
        bool served;
    };
    const Case cases[] = {
        {"no rights", getVars("/test/entry/charge", "", ""), {}, false},
        {"read-only rights",
         getVars("/test/entry/charge", "", dispatchtest::kReadOnlyRights),
         {},
         false},
        {"rights, from another site", crossSite, {form}, false},
        {"read-write rights", getVars("/test/entry/charge"), {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string document = agenttest::document(c.vars, c.data);
        heldAtAnswer = SIZE_MAX;
        {
            smartPtr<CgiObel::HttpRequest, 0> request = CgiObel::HttpRequest::Create(
                document, chargeBudget.acquire(document.size(), Rights::kShown,
                                               std::chrono::milliseconds(0)));
            request->CallExtension();
            const std::string body = request->GetResponseBody();
            EXPECT_EQ(body.find("served") != std::string::npos, c.served) << body.substr(0, 200);
        }
        EXPECT_EQ(heldAtAnswer, c.served ? 0 : document.size());
        EXPECT_EQ(chargeBudget.held(), 0u);
    }
}

}  // namespace
