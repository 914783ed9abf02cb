// Failed package downloads through the real daemon: InstallPackages names a package the
// repository stand-in answers badly every time; each try's entry and the last one (201) say
// what ended it, and no such package ever reaches rpm. The agent's INI bounds a body to 1 MiB.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/wizard/wizardfixture.h"

namespace {

using wizardtest::entryData;
using wizardtest::WizardTest;

constexpr char kPackage[] = "base-1.0-1.noarch.rpm";

class FailedDownloadTest : public WizardTest {
protected:
    // Starts an install of the package as `task` (or of what `body` names), again while the
    // last one is still ending.
    cgifront::Reply install(const std::string& task, std::string body = "") {
        if (body.empty())
            body = "<method name=\"InstallPackages\" type=\"call\"><caller taskid=\"" + task +
                   "\"/><package fileName=\"" + kPackage + "\"/></method>";
        cgifront::Reply reply;
        const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        do {
            reply = request(e2e::postVars("/ktagent", "text/xml", body, e2e::kReadWriteRights),
                            {body}, 120000);
            if (reply.status() != 409) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        } while (std::chrono::steady_clock::now() < guard);
        return reply;
    }
    // Waits (a guard, not a bound) for the task's end entry.
    bool waitForEnd(const std::string& task, int msgId) {
        const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(3);
        while (entryData(logText(), task, msgId).empty()) {
            if (std::chrono::steady_clock::now() > guard) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    }
};

TEST_F(FailedDownloadTest, EachFailedDownloadSaysWhatEndedIt) {
    testsupport::writeFile(etc("ktagent.ini"), "[KTA]\nMaxDownloadMB=1\n");
    ASSERT_NO_FATAL_FAILURE(startAll());
    struct Row {
        const char* answer;         // the stand-in's answer to every try (reporoutes.py)
        const char* reason;         // how the data of each try's entry begins
        const char* cert = "good";  // the certificate the stand-in shows
    };
    const Row rows[] = {
        {"404", "HTTP_STATUS: 404"},
        {"cut-body", "HTTP_STATUS: 200, answer cut short"},
        {"drop", "HTTP_STATUS: none, answer cut short"},
        // No length: only an orderly end (over TLS, close_notify) would make the body whole.
        {"cut-unframed", "HTTP_STATUS: 200, answer cut short"},
        {"reset-unframed", "HTTP_STATUS: 200, answer cut short"},
        {"endless", "HTTP_STATUS: 200, answer too large"},
        {"long-length", "HTTP_STATUS: 200, answer too large"},
        {"trickle-body", "HTTP_STATUS: 200, answer too slow"},
        {"nul-header", "HTTP_STATUS: 200, answer malformed"},
        // Codings the agent never asked for: the body as sent is no package.
        {"chunked", "HTTP_STATUS: 200, answer malformed: refused coding"},
        {"gzip", "HTTP_STATUS: 200, answer malformed: refused coding"},
        {"chunked-gzip", "HTTP_STATUS: 200, answer malformed: refused coding"},
        // A server the agent does not trust gets no request at all.
        {"200", "HTTP_STATUS: none, certificate of an unknown CA", "unknownca"},
        {"200", "HTTP_STATUS: none, certificate expired", "expired"},
        {"200", "HTTP_STATUS: none, certificate for another name", "wrongname"},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.answer) + ", certificate " + row.cert);
        const std::string task = "FAIL" + std::to_string(++n);
        configure(std::string("https-cert=") + row.cert + "&repo-script=" + kPackage + ":" +
                  row.answer);
        ASSERT_EQ(install(task).status(), 202);
        ASSERT_TRUE(waitForEnd(task, 201)) << logText();
        const std::string log = logText();
        const std::vector<std::string> tries = entryData(log, task, 925);
        const std::vector<std::string> last = entryData(log, task, 201);
        EXPECT_EQ(tries.size(), 3u);
        ASSERT_EQ(last.size(), 1u);
        for (const std::string& data : tries) EXPECT_EQ(data.rfind(row.reason, 0), 0u) << data;
        EXPECT_EQ(last[0].rfind(row.reason, 0), 0u) << last[0];
        EXPECT_TRUE(entryData(log, task, 21).empty()) << "a refused answer counted as downloaded";
    }
    EXPECT_EQ(rpmCalls().find(kPackage), std::string::npos) << rpmCalls();

    // The same package answered whole goes to rpm: the check above could see it.
    configure(std::string("https-cert=good&repo-script=") + kPackage + ":200");
    ASSERT_EQ(install("WHOLE").status(), 202);
    ASSERT_TRUE(waitForEnd("WHOLE", 24)) << logText();
    EXPECT_NE(rpmCalls().find(std::string("-Uvh ./") + kPackage), std::string::npos) << rpmCalls();
}

// A manifest cut short the same way (no length, a bare end or a reset) is never used: each try
// says so, the last ends the task, and no manifest of that name is kept or handed on.
TEST_F(FailedDownloadTest, AManifestCutShortIsNeverUsed) {
    constexpr char kKit[] = "kit-1.0.rpm.tar.gz";
    constexpr char kManifest[] = "kit-1.0.rpm.tar.xml";
    testsupport::writeFile(repoDir_ + "/" + kKit, "kit bytes");
    testsupport::writeFile(repoDir_ + "/" + kManifest, "<manifest><file name=\"a\"/></manifest>");
    ASSERT_NO_FATAL_FAILURE(startAll());
    int n = 0;
    for (const char* cut : {"cut-unframed", "reset-unframed"}) {
        SCOPED_TRACE(cut);
        const std::string task = "KIT" + std::to_string(++n);
        configure(std::string("repo-script=") + kManifest + ":" + cut);
        const std::string body =
            "<method name=\"InstallPackages\" type=\"call\"><caller taskid=\"" + task +
            "\"/><package fileName=\"" + std::string(kKit) + "\"/></method>";
        ASSERT_EQ(install(task, body).status(), 202);
        ASSERT_TRUE(waitForEnd(task, 201)) << logText();
        const std::string log = logText();
        const std::vector<std::string> last = entryData(log, task, 201);
        ASSERT_EQ(last.size(), 1u);
        EXPECT_EQ(last[0].rfind("HTTP_STATUS: 200, answer cut short", 0), 0u) << last[0];
        EXPECT_EQ(entryData(log, task, 925).size(), 3u);
        // Entry 21 was written for the kit alone.
        EXPECT_EQ(entryData(log, task, 21).size(), 1u) << log;
        EXPECT_FALSE(std::filesystem::exists(etc(std::string("sm/cache/") + kManifest)));
    }
}

}  // namespace
