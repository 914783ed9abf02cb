// The work of classifying request bodies, counted on the calling thread: a body that would
// expand its entities ten billion times costs what any unreadable body of its size costs.
#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "agent/core/requesthandler.h"
#include "tests/agent/core/dispatchfixture.h"
#include "tests/support/growth.h"

namespace {

class DispatchCostTest : public dispatchtest::DispatchTest {
protected:
    // The kind the handler Create makes for a POST of `body` as XML is of.
    std::int32_t kindOf(const std::string& body) {
        smartPtr<CgiObel::HttpRequest, 0> request = CgiObel::HttpRequest::Create(
            agenttest::document(dispatchtest::postVars("/test", "text/xml", body), {body}));
        CEcb ecb(&request->controlBlock());
        return RequestHandler::Create(&ecb)->GetRequestKind();
    }
};

TEST_F(DispatchCostTest, EntityExpansionCostsWhatAPlainBodyOfItsSizeCosts) {
    // Ten levels of ten references each over a text of 2,000 bytes: 2.5 KB that would expand
    // 10^10 times.
    std::string dtd = "<!ENTITY e0 \"" + std::string(2000, 'a') + "\">";
    for (int level = 1; level <= 10; ++level) {
        dtd += "<!ENTITY e" + std::to_string(level) + " \"";
        for (int i = 0; i < 10; ++i) dtd += "&e" + std::to_string(level - 1) + ";";
        dtd += "\">";
    }
    const std::string bomb = "<?xml version=\"1.0\"?><!DOCTYPE method [" + dtd +
                             "]><method name=\"Echo\" type=\"call\"><caller taskid=\"t\" "
                             "name=\"&e10;\"/></method>";
    // An attribute value that never ends: read to the end, unreadable.
    std::string plain = "<method name=\"Echo\" type=\"call\"><caller taskid=\"t\" name=\"";
    plain.resize(bomb.size(), 'a');

    const auto meter = testsupport::WorkMeter::thisThread();
    const testsupport::Growth g = testsupport::growthOf(
        *meter, [&] { EXPECT_EQ(kindOf(plain), RK_OTHER); },
        [&] { EXPECT_EQ(kindOf(bomb), RK_OTHER); });
    std::cout << "[ figures  ] " << meter->road() << "; plain body, then the bomb: " << g << "\n";
    // Counted, the bomb costs less than the plain body (it ends at its document type); the
    // clock's grain leaves a CPU time ratio loose.
    EXPECT_LT(g.ratio, meter->allowance(1.3, 8.0)) << g;
}

}  // namespace
