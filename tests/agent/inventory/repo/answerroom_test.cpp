// The catalog's answer and the memory the peers' answers in work share (Xml::peerPool()): a
// valid answer waits, within its exchange's deadline, for room other readers hold, and is read
// and cached once they give it back; an answer refused for its size, or for room held past that
// deadline, says so in words in its event 103, never as an XML error.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/inventory/catalogexchange.h"
#include "agent/inventory/extendedinventory.h"
#include "agent/inventory/invhandler.h"
#include "foundation/hostinfo.h"
#include "foundation/outsidexml.h"
#include "foundation/paths.h"
#include "foundation/smcfg.h"
#include "tests/agent/inventory/repo/extendedinventoryfixture.h"

namespace {

using extendedinventorytest::ExtendedInventory;

// A catalog of items whose tree takes some tens of MiB, where the version call's reply takes
// well under a MiB: room for the reply, but not for the catalog.
constexpr char kItems[] = "catalog-answer=items&shape-count=10000";
constexpr std::size_t kRoomLeft = std::size_t{4} << 20;

// Others' trees in the peers' pool, holding all of it but `left` bytes until given back.
class HeldRoom {
public:
    explicit HeldRoom(std::size_t left) {
        Xml::ParsePool& pool = Xml::peerPool();
        held_ = pool.limit() - std::min(pool.limit(), pool.held() + left);
        pool.add(held_);
    }
    ~HeldRoom() { giveBack(); }
    HeldRoom(const HeldRoom&) = delete;
    HeldRoom& operator=(const HeldRoom&) = delete;
    void giveBack() {
        Xml::peerPool().give(held_);
        held_ = 0;
    }

private:
    std::size_t held_ = 0;
};

// A deadline past the exchange's end, its reading included, whatever the machine's load.
inv_handler::Deadline untilTheExchangeEnds() {
    return std::chrono::steady_clock::now() + std::chrono::hours(1);
}

// The extended inventory of `local` asked for on a thread of its own, with a deadline past the
// exchange's end.
struct Asked {
    explicit Asked(xercesc::DOMDocument* local)
        : thread([this, local] {
              invtest::ServedRequest served;
              SmCfg cfg(nullptr);
              extended = inv_handler::getExtendedInventoryDOM(
                  local, served.handler(), cfg, nullptr, nullptr,
                  inv_handler::ExtensionRequest(untilTheExchangeEnds()));
              read = true;
          }) {}
    void join() { thread.join(); }

    std::atomic<bool> read{false};
    xercesc::DOMDocument* extended = nullptr;
    std::thread thread;
};

// The events 103 and 703 logged from `from` on.
std::vector<invtest::LoggedEvent> answerEvents(const std::vector<invtest::LoggedEvent>& events,
                                               std::size_t from) {
    std::vector<invtest::LoggedEvent> found;
    for (std::size_t i = from; i < events.size(); ++i)
        if (events[i].msgId == 103 || events[i].msgId == 703) found.push_back(events[i]);
    return found;
}

TEST_F(ExtendedInventory, AValidAnswerWaitsForRoomOthersHoldAndIsCached) {
    settings();
    configure(kItems);
    HeldRoom others(kRoomLeft);
    Asked asked(local_.doc());
    // A guard far above any machine's pace: the answer's reading waits for the room.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (Xml::peerPool().waiting() == 0 && !asked.read && std::chrono::steady_clock::now() < guard)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Another reader without a deadline of its own, come later, gives up after the pool's wait;
    // the answer's reading still waits.
    std::string other = "<r>";
    for (int i = 0; i < 100000; ++i) other += "<e a='1'>t</e>";
    other += "</r>";
    EXPECT_EQ(Xml::readOutsideXml(other, Xml::OutsideSource::kPeer).verdict(),
              Xml::OutsideVerdict::kNoRoom);
    EXPECT_FALSE(asked.read) << "the answer's reading did not wait for the room others held";
    others.giveBack();
    asked.join();
    EXPECT_NE(asked.extended, nullptr);
    EXPECT_TRUE(OsUtil::isFile(inv_handler::getExtendedCachePath()));
    EXPECT_EQ(inv_handler::getCachedCatalog().repository.str(), host_->address());
    EXPECT_TRUE(answerEvents(loggedEvents(), 0).empty());
}

// A reader with a later deadline (another exchange's answer) outranks the answer's reading, which
// gives way and frees what it held; the answer is read again, and cached, once room came back.
TEST_F(ExtendedInventory, AnAnswerThatGaveWayIsReadOnceThereIsRoom) {
    settings();
    configure(kItems);
    HeldRoom others(kRoomLeft);
    Asked asked(local_.doc());
    const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    const auto waitFor = [&](std::size_t waiting) {
        while (Xml::peerPool().waiting() != waiting && std::chrono::steady_clock::now() < guard)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return Xml::peerPool().waiting() == waiting;
    };
    ASSERT_TRUE(waitFor(1));
    std::string later = "<r>";
    for (int i = 0; i < 100000; ++i) later += "<e a='1'>t</e>";
    later += "</r>";
    Xml::OutsideVerdict laterVerdict = Xml::OutsideVerdict::kNoRoom;
    std::thread laterReader([&] {
        Xml::OutsideReading reading;
        reading.roomDeadline = std::chrono::steady_clock::now() + std::chrono::hours(2);
        laterVerdict = Xml::readOutsideXml(later, Xml::OutsideSource::kPeer, reading).verdict();
    });
    // Both wait; the answer's reading gives way after the pool's wait, and waits to read again.
    EXPECT_TRUE(waitFor(2));
    EXPECT_TRUE(waitFor(1)) << "the answer's reading never gave way";
    others.giveBack();
    laterReader.join();
    asked.join();
    EXPECT_NE(laterVerdict, Xml::OutsideVerdict::kNoRoom);
    EXPECT_TRUE(asked.read);
    EXPECT_NE(asked.extended, nullptr);
    EXPECT_EQ(inv_handler::getCachedCatalog().repository.str(), host_->address());
    EXPECT_TRUE(answerEvents(loggedEvents(), 0).empty());
}

// Refused answers, each in words after its status: one past the reader's bound on nodes, and
// one for which others held the room past its exchange's deadline (its reading waits for it).
TEST_F(ExtendedInventory, AnAnswerRefusedForItsSizeOrForRoomSaysSo) {
    const struct {
        const char* what;
        const char* answer;
        std::size_t roomLeft;  // 0: the pool as it is
        std::string reason;
    } cases[] = {
        {"past the node bound", "catalog-answer=empties&shape-count=300000", 0,
         "HTTP_STATUS: 200, answer too large for the agent: more than " +
             std::to_string(Xml::kMaxPeerNodes) + " nodes"},
        {"no room within the deadline", kItems, kRoomLeft,
         "HTTP_STATUS: 200, answer not read: no room now"},
    };
    settings();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        configure(c.answer);
        const std::size_t before = loggedEvents().size();
        {
            std::unique_ptr<HeldRoom> others;
            if (c.roomLeft) others = std::make_unique<HeldRoom>(c.roomLeft);
            invtest::ServedRequest served;
            SmCfg cfg(nullptr);
            EXPECT_EQ(inv_handler::getExtendedInventoryDOM(
                          local_.doc(), served.handler(), cfg, nullptr, nullptr,
                          inv_handler::ExtensionRequest(untilTheExchangeEnds())),
                      nullptr);
        }
        const std::vector<invtest::LoggedEvent> events = answerEvents(loggedEvents(), before);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].msgId, 103);
        EXPECT_EQ(events[0].data.rfind(c.reason + "<br/>", 0), 0u) << events[0].data;
    }
    EXPECT_FALSE(OsUtil::isFile(inv_handler::getExtendedCachePath()));
}

}  // namespace
