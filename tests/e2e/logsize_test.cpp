// The real agent's log driven past its size bound (lowered through the environment) by entries
// any caller can make: the oldest entries go, the newest stay and show on the log page, and the
// next start opens the log as it is instead of archiving it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/e2e/daemonfixture.h"

namespace e2e {
namespace {

constexpr long kBound = 300000;

std::string marker(int i) {
    char text[32];
    std::snprintf(text, sizeof text, "request-%02d ", i);
    return text;
}

class LogSizeE2e : public DaemonTest {
protected:
    long logBytes() const {
        return static_cast<long>(
            std::filesystem::file_size(root_.under("/var/spool/daltrix/ktagent/log/ktagent.log")));
    }
};

TEST_F(LogSizeE2e, ALogPastItsBoundKeepsItsNewestEntries) {
    const Vars env = {{"QVKTALOGMAXBYTES", std::to_string(kBound)}};
    start(env);
    // Each unknown page dumps its body into the log: about 70 KB a request.
    for (int i = 0; i < 12; ++i) {
        const std::string body = marker(i) + std::string(70000, 'x');
        request(postVars("/ktagent/nosuchpage", "text/plain", body), {body});
        EXPECT_LE(logBytes(), kBound) << i;
    }
    const std::string log = logText();
    EXPECT_EQ(log.find("The agent started."), std::string::npos);
    EXPECT_EQ(log.find(marker(0)), std::string::npos);
    for (int i = 9; i < 12; ++i) EXPECT_NE(log.find(marker(i)), std::string::npos) << i;
    EXPECT_EQ(log.find("has been archived"), std::string::npos);

    // The log page lists the newest entry, whose data is the last request's.
    const std::size_t newest = log.rfind("<entry id=\"");
    ASSERT_NE(newest, std::string::npos);
    const std::string id = log.substr(newest + 11, log.find('"', newest + 11) - newest - 11);
    EXPECT_NE(log.find(marker(11), newest), std::string::npos);
    const cgifront::Reply page = request(getVars("/ktagent/log", "page=1", kReadOnlyRights));
    EXPECT_EQ(page.status(), 200);
    EXPECT_NE(page.body.find(id), std::string::npos) << id;

    ASSERT_EQ(stop() & 0x7f, 0);
    start(env);
    const std::string reopened = logText();
    EXPECT_NE(reopened.find(marker(11)), std::string::npos);
    EXPECT_EQ(reopened.find("has been archived"), std::string::npos);
    EXPECT_NE(reopened.find("The agent started."), std::string::npos);
}

}  // namespace
}  // namespace e2e
