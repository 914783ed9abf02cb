// The catalog exchange runs under the catalog's own deadline (10 minutes), not the 5 of a call:
// with time scaled so that 10 minutes are about 16 s, a catalog whose last byte leaves at 0.65 of
// it is taken whole, and one that would end at 1.2 of it is ended there as too slow.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <utility>

#include "agent/core/answerfailure.h"
#include "agent/core/clientconstants.h"
#include "agent/inventory/catalogexchange.h"
#include "tests/agent/inventory/invfixture.h"
#include "tests/support/hostileserver.h"
#include "tests/support/scaledtime.h"

namespace {

using testsupport::HostileServer;

using testsupport::kPinnedDeadlineMs;
constexpr double kCatalogDeadlineMs = 10 * 60 * 1000;
constexpr std::size_t kCatalogBytes = 256 * 1024;

class CatalogDeadline : public invtest::InventoryTest {};

// One exchange with a repository on the management host's port that answers the version call at
// once and the catalog with its last byte `share` of the scaled deadline after the request.
std::pair<int, std::string> exchange(double share) {
    auto server = std::make_unique<HostileServer>(
        [share](HostileServer::Peer& p) {
            if (p.request().rfind("POST /catalog ", 0) != 0) {
                p.send("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n");
                return;
            }
            if (p.send("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(kCatalogBytes) +
                       "\r\n\r\n"))
                p.pace(std::string(kCatalogBytes, ' '), share * kPinnedDeadlineMs,
                       testsupport::kPinStepMs);
        },
        HostileServer::Options{true, 0, true});
    inv_handler::CatalogCall call;
    call.settings.set(uString(obel::kSettingRepository), uString(server->address()));
    call.url = server->url("/catalog");
    call.body = "<method name=\"GetInventory\"/>";
    auto done = std::async(std::launch::async, [&call] {
        const auto outcome = inv_handler::runCatalogExchange(call);
        return std::make_pair(static_cast<int>(outcome->versionKnown ? outcome->status : -2),
                              outcome->failure);
    });
    if (done.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        ADD_FAILURE() << "the exchange still ran after the guard";
        server.reset();
    }
    return done.get();
}

TEST_F(CatalogDeadline, TheCatalogEndsAtItsOwnDeadline) {
    testsupport::ScaledTime scale(kPinnedDeadlineMs / kCatalogDeadlineMs);
    // The two run at once: each costs the test its own time only once.
    auto cut = std::async(std::launch::async, exchange, testsupport::kCutShare);
    EXPECT_EQ(exchange(testsupport::kTakenShare), std::make_pair(200, std::string()));
    const std::pair<int, std::string> ended = cut.get();
    EXPECT_NE(ended.first, 200);
    EXPECT_EQ(ended.second.rfind(std::string("HTTP_STATUS: 200, ") + answer_failure::kTooSlow, 0),
              0u)
        << ended.second;
}

}  // namespace
