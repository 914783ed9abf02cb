// One whole install through the real daemon: the XML method InstallPackages over the front
// end, the package downloaded from the repository stand-in, installed by the real rpm into the
// test root, both completion events posted to the stand-in, and the task's log page.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "foundation/hostinfo.h"
#include "tests/e2e/wizard/wizardfixture.h"

namespace {

using wizardtest::Received;
using wizardtest::WizardTest;

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST_F(WizardTest, InstallPackagesFromRequestToLogPage) {
    ASSERT_NO_FATAL_FAILURE(startAll());
    const std::string events = "https://" + host_->address() + ":7443/events";
    const std::string body =
        "<method name=\"InstallPackages\" type=\"call\"><caller taskid=\"ROAD1\" eventUrl=\"" +
        events +
        "\"/><installInfo autoReboot=\"false\"/><package fileName=\"base-1.0-1.noarch.rpm\"/>"
        "</method>";
    const cgifront::Reply started =
        request(e2e::postVars("/ktagent", "text/xml", body, e2e::kReadWriteRights), {body});
    ASSERT_EQ(started.status(), 202) << started.body;

    // Both events reach the stand-in; the run's end entry is written before the second.
    std::vector<Received> posted;
    std::vector<Received> all;
    for (int i = 0; i < 1200 && posted.size() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (const Received& r : received()) {
            all.push_back(r);
            if (r.line.rfind("POST /events ", 0) == 0) posted.push_back(r);
        }
    }
    ASSERT_EQ(posted.size(), 2u) << logText();
    EXPECT_TRUE(has(posted[0].body, "DownloadComplete")) << posted[0].body;
    EXPECT_TRUE(has(posted[1].body, "InstallComplete")) << posted[1].body;
    for (const Received& r : posted) EXPECT_TRUE(has(r.body, "ROAD1")) << r.body;
    bool fetched = false;
    for (const Received& r : all)
        fetched = fetched ||
                  r.line.rfind("GET /ktrepository/repository?file=base-1.0-1.noarch.rpm", 0) == 0;
    EXPECT_TRUE(fetched);

    EXPECT_EQ(OsUtil::runProcess({"/usr/bin/rpm", "--root", root_.path(), "--dbpath",
                                  "/var/lib/rpm", "-q", "base"}),
              0);
    EXPECT_TRUE(has(rpmCalls(), "-Uvh ./base-1.0-1.noarch.rpm")) << rpmCalls();

    // The sent event is logged once its answer came, after the stand-in recorded it: the log
    // page is read again until it shows that entry, as a reader of the log would (a guard of two
    // minutes, far above any machine's pace, fails rather than hangs).
    const std::string sent = "The event InstallComplete (result 1) was sent";
    cgifront::Reply page = request(e2e::getVars("/ktagent/log", "taskid=ROAD1"));
    const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!has(page.body, sent) && std::chrono::steady_clock::now() < guard) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        page = request(e2e::getVars("/ktagent/log", "taskid=ROAD1"));
    }
    for (const char* line :
         {"Install task started.", "The file base-1.0-1.noarch.rpm was downloaded from the",
          "Installing base-1.0-1.noarch.rpm.", "The installation ended with result 1.",
          "Install task finished with result 1.", sent.c_str()})
        EXPECT_TRUE(has(page.body, line)) << line << "\n" << page.body;
}

}  // namespace
