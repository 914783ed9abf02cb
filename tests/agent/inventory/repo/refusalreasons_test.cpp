// Every refusal of the catalog's roads says why in its event 103: the version call, the login it
// asks for and the catalog itself, each over an answer too slow, in the chunked coding, cut short
// without a length, and a server certificate of an unknown CA or expired. A certificate refused
// ends the first exchange of each road, the version call, which says so.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent/inventory/catalogexchange.h"
#include "agent/inventory/extendedinventory.h"
#include "corlink/corlink.h"
#include "foundation/smcfg.h"
#include "tests/agent/inventory/repo/extendedinventoryfixture.h"

namespace {

using extendedinventorytest::ExtendedInventory;

class RefusalReasons : public ExtendedInventory {
protected:
    void SetUp() override {
        ExtendedInventory::SetUp();
        // A trickle fails the minimum rate within a second, long before any deadline.
        CorlinkSetBodyLimits(0, 0, 1000);
    }
    void TearDown() override {
        CorlinkSetBodyLimits(0, 0, 0);
        ExtendedInventory::TearDown();
    }
    // Switches through the plain port: the HTTPS one may show a certificate curl refuses.
    void configurePlain(const std::string& query) {
        std::string out;
        OsUtil::runProcessOutput({"/usr/bin/curl", "-s", host_->httpUrl("/_config?" + query)}, out);
        ASSERT_EQ(out, "ok") << query;
    }
};

TEST_F(RefusalReasons, EachRoadOfTheCatalogSaysWhyItsAnswerWasRefused) {
    struct Row {
        const char* what;
        const char* answer;  // a hostile answer of the stand-in, or "" for the certificate's rows
        const char* cert;
        const char* reason;
    };
    const Row rows[] = {
        {"too slow", "trickle-body", "good", "answer too slow"},
        {"chunked", "chunked", "good", "answer malformed: refused coding"},
        {"cut short", "cut-unframed", "good", "answer cut short"},
        {"unknown CA", "", "unknownca", "certificate of an unknown CA"},
        {"expired", "", "expired", "certificate expired"},
    };
    const struct {
        const char* road;
        const char* switchName;  // the answer that turns hostile
        const char* more;        // further switches of the road
        const char* status;      // the status before the reason of a hostile answer
    } roads[] = {
        {"version call", "version-reply", "", "200, "},
        {"login", "status-page-answer", "&version-protected=401", "401, login: "},
        {"catalog", "catalog-answer", "", "200, "},
    };
    settings();
    for (const auto& road : roads) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(road.road) + ", " + row.what);
            std::string switches = std::string(
                                       "reset=1&no-login=0&version-protected=&version-reply=ok&"
                                       "status-page-answer=&catalog-answer=ok&https-cert=") +
                                   row.cert + road.more;
            if (*row.answer) switches += std::string("&") + road.switchName + "=" + row.answer;
            configurePlain(switches);
            const std::size_t before = loggedEvents(103).size();
            invtest::ServedRequest served;
            SmCfg cfg(nullptr);
            EXPECT_EQ(inv_handler::getExtendedInventoryDOM(
                          local_.doc(), served.handler(), cfg, nullptr, nullptr,
                          inv_handler::ExtensionRequest(std::chrono::steady_clock::now() +
                                                        std::chrono::hours(1))),
                      nullptr);
            inv_handler::catalogExchanges().drain();
            const std::vector<invtest::LoggedEvent> events = loggedEvents(103);
            ASSERT_GT(events.size(), before);
            const std::string& data = events.back().data;
            const std::string expected =
                std::string("HTTP_STATUS: ") + (*row.answer ? road.status : "none, ") + row.reason;
            EXPECT_EQ(data.rfind(expected, 0), 0u) << data;
            // A refused answer's header lines carry the client's status, never the status line's.
            EXPECT_EQ(data.find("Status: 200"), std::string::npos) << data;
        }
    }
}

}  // namespace
