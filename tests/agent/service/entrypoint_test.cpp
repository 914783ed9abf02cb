// The request entry point in process: what it answers itself when a request fails before the
// guarded dispatch has a handler to answer with.
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/core/extensionproc.h"
#include "agent/core/handlerregistry.h"
#include "agent/core/ktzaph.h"
#include "agent/core/requesthandler.h"
#include "foundation/hostinfo.h"
#include "tests/agent/core/dispatchfixture.h"

namespace {

using dispatchtest::getVars;
using dispatchtest::Reply;

// A handler that cannot even be made: the failure comes out of the registry's factory.
class UnbuildableProbe : public RequestHandler {
public:
    explicit UnbuildableProbe(CEcb* ecb) : RequestHandler(ecb, READ_ONLY) {
        throw std::runtime_error("cannot be made");
    }
    int Handle() override { return 1; }
};
HandlerRegistrar<UnbuildableProbe> unbuildable("/test/unbuildable", "");

class IdleWebApp : public KTZaph {
public:
    int GetWebAppStatus(_EXTENSION_CONTROL_BLOCK*) override { return 0; }
};

class EntryPointTest : public dispatchtest::DispatchTest {
protected:
    EntryPointTest() {
        agenttest::setHandler(&HttpExtensionProc);
        webApplicationPointer() = new IdleWebApp();
        OsUtil::setSyslogSinkForTests([this](const std::string&, int, const std::string& text) {
            std::lock_guard<std::mutex> g(syslogMutex_);
            syslog_.push_back(text);
        });
    }
    ~EntryPointTest() override {
        OsUtil::setSyslogSinkForTests(nullptr);
        webApplicationPointer() = static_cast<KTZaph*>(nullptr);
    }

    std::mutex syslogMutex_;
    std::vector<std::string> syslog_;
};

TEST_F(EntryPointTest, AFailureBeforeTheHandlerExistsIsAnsweredWithStatus500) {
    const Reply r = run(getVars("/test/unbuildable"));
    EXPECT_EQ(r.status().rfind("500", 0), 0u) << r.header;
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(syslog_, std::vector<std::string>{"request failed outside its handler"});

    // The entry point goes on serving.
    EXPECT_NE(run(getVars("/x", "getdwpstatus")).header.find("WebAppStatus: 1\r\n"),
              std::string::npos);
}

}  // namespace
