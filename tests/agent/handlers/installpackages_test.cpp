// InstallPackages: the task it hands to the install engine (read back with getInstallTask while
// the install lock holds the run back), its answers and log entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agent/install/instthrd.h"
#include "agent/inventory/invhandler.h"
#include "foundation/clock.h"
#include "foundation/ktlog.h"
#include "foundation/outsidexml.h"
#include "foundation/smcfg.h"
#include "tests/agent/core/dispatchfixture.h"
#include "tests/support/tempdir.h"
#include "tests/support/xmldoc.h"

namespace {

using dispatchtest::postVars;
using dispatchtest::Reply;

// Three bundles of the cached catalog; B1 and B2 share c.rpm, B2 holds a library whose name
// ends with "a.rpm", B3 lists no packages.
const char kCatalog[] =
    "<softwareInventory><allSoftware><swCategory><bundleList>"
    "<bundle fileName=\"B1\"><packageList><package fileName=\"a.rpm\"/>"
    "<package fileName=\"b.rpm\"/><package fileName=\"c.rpm\"/></packageList></bundle>"
    "<bundle fileName=\"B2\"><packageList><package fileName=\"c.rpm\"/>"
    "<package fileName=\"libx-a.rpm\"/></packageList></bundle>"
    "<bundle fileName=\"B3\"><packageList/></bundle>"
    "</bundleList></swCategory></allSoftware></softwareInventory>";

constexpr char kReadAt[] = "2026-12-16 04:51:10";

struct Answer {
    std::string status, result, loghref;
};

class InstallPackagesTest : public dispatchtest::DispatchTest {
protected:
    InstallPackagesTest() {
        OsUtil::setTimeScaleForTests(0.001);
        inv_handler::initInventory();
        cacheCatalog("127.0.0.1");
        SmCfg settings(nullptr);
        settings.setValue("softwareRepository", "127.0.0.1");
        settings.setValue("srLoginAccountName", "acct");
        settings.setValue("srLoginPassword", "pw");
        EXPECT_TRUE(settings.save());
        EXPECT_TRUE(initInstallThread());
    }
    ~InstallPackagesTest() override {
        stopInstallThread();
        inv_handler::terminateInventory();
        OsUtil::setTimeScaleForTests(1.0);
    }

    // The catalog cached as the answer of `repository`, read at kReadAt.
    static void cacheCatalog(const char* repository) {
        testsupport::writeFile(inv_handler::getExtendedCachePath().str(), kCatalog);
        inv_handler::CachedCatalog cached;
        cached.repository = uString(repository);
        cached.readAt = uString(kReadAt);
        cached.read = inv_handler::catalogReadNumber();
        inv_handler::setCachedCatalog(cached);
    }

    // Posts a call with the given inner elements, holding the run back, and reads the task the
    // engine took (taskId "" when none was taken).
    Answer call(const std::string& inner, InstallTask& task, const std::string& taskId = "T1") {
        const std::string body =
            "<method name=\"InstallPackages\" type=\"call\" version=\"1\">"
            "<caller taskid=\"" +
            taskId + "\" name=\"mgr\" eventUrl=\"https://mgr/ev\"/>" + inner + "</method>";
        dispatchtest::Vars vars = postVars("/ktagent", "text/xml", body);
        vars.push_back({"HTTP_QVWRX_USER", "alice"});
        lockInstall();
        const InstallTask before = getInstallTask();
        const Reply reply = run(vars, {body});
        task = getInstallTask();
        if (task.taskId == before.taskId) task = InstallTask();
        unlockInstall();

        Answer a;
        a.status = reply.status();
        testsupport::XmlDoc doc(reply.body);
        if (!doc.doc()) {
            ADD_FAILURE() << reply.header << reply.body;
            return a;
        }
        const xercesc::DOMElement* method = doc.doc()->getDocumentElement();
        EXPECT_EQ(Xml::fromXmlCh(method->getAttribute(u"type")).str(), "response");
        EXPECT_EQ(Xml::fromXmlCh(method->getAttribute(u"version")).str(), "1");
        const xercesc::DOMElement* output = method->getLastElementChild();
        EXPECT_EQ(Xml::fromXmlCh(output->getTagName()).str(), "output");
        a.result = Xml::fromXmlCh(output->getAttribute(u"result")).str();
        a.loghref = Xml::fromXmlCh(output->getAttribute(u"loghref")).str();
        return a;
    }

    // Lets the run of a started task end, so the next call finds the engine idle.
    void finishRun() {
        stopInstallThread();
        ASSERT_TRUE(initInstallThread());
    }

    static std::vector<std::string> names(const InstallTask& task) {
        std::vector<std::string> out;
        for (const PackageEntry& e : task.packages) out.push_back(e.fileName);
        return out;
    }
};

TEST_F(InstallPackagesTest, BuildsTheTaskFromBundlesAndPackages) {
    struct Case {
        std::string inner;
        std::vector<std::string> entries;
        bool force;
    };
    const Case cases[] = {
        {"<package fileName=\"setup.exe\"/><package fileName=\"y.rpm\"/>", {"y.rpm"}, false},
        {"<bundle fileName=\"B1\"/><package fileName=\"b.rpm\"/>",
         {"a.rpm", "b.rpm", "c.rpm"},
         false},
        {"<bundle fileName=\"B1\"/><bundle fileName=\"B2\"/>",
         {"a.rpm", "b.rpm", "c.rpm", "libx-a.rpm"},
         false},
        // A bundle package whose name ends with a named package's name: both.
        {"<bundle fileName=\"B2\"/><package fileName=\"a.rpm\"/>",
         {"c.rpm", "libx-a.rpm", "a.rpm"},
         false},
        // Package names are not compared with each other; one without a name adds nothing.
        {"<package fileName=\"d.rpm\"/><package/><package fileName=\"\"/><package "
         "fileName=\"d.rpm\"/>",
         {"d.rpm", "d.rpm"},
         false},
        // Force counts only on an entry that is added.
        {"<package fileName=\"s.exe\"><cmdLineOptions force=\"true\"/></package>"
         "<bundle fileName=\"B1\"/><package fileName=\"a.rpm\"><cmdLineOptions "
         "force=\"TRUE\"/></package>",
         {"a.rpm", "b.rpm", "c.rpm"},
         false},
        {"<package fileName=\"e.rpm\"><cmdLineOptions force=\"Trueish\"/></package>",
         {"e.rpm"},
         true},
        {"<bundle fileName=\"B2\"><cmdLineOptions force=\"true\"/></bundle>",
         {"c.rpm", "libx-a.rpm"},
         true},
        // Two option elements: neither counts.
        {"<package fileName=\"e.rpm\"><cmdLineOptions force=\"true\"/><cmdLineOptions "
         "force=\"true\"/></package>",
         {"e.rpm"},
         false},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string id = "TASK" + std::to_string(++n);
        const std::size_t logBefore = logText().size();
        InstallTask task;
        const Answer a = call(c.inner, task, id);
        // No repository answers at 127.0.0.1: each bundle says which cached catalog expanded it.
        const std::string logged = logText().substr(logBefore);
        std::size_t said = 0;
        for (std::size_t at = logged.find("<msgid>104</msgid>"); at != std::string::npos;
             at = logged.find("<msgid>104</msgid>", at + 1)) {
            ++said;
            EXPECT_NE(logged.find("from the catalog of the repository 127.0.0.1 read at " +
                                      std::string(kReadAt) + " UTC",
                                  at),
                      std::string::npos)
                << logged;
        }
        std::size_t bundles = 0;
        for (std::size_t at = c.inner.find("<bundle"); at != std::string::npos;
             at = c.inner.find("<bundle", at + 1))
            ++bundles;
        EXPECT_EQ(said, bundles) << c.inner;
        EXPECT_EQ(a.status, "202 Accepted") << c.inner;
        EXPECT_EQ(a.result, "1") << c.inner;
        EXPECT_EQ(a.loghref.substr(a.loghref.size() - id.size() - 8), "&taskid=" + id);
        EXPECT_EQ(task.taskId, id) << c.inner;
        EXPECT_EQ(names(task), c.entries) << c.inner;
        EXPECT_EQ(task.force != 0, c.force) << c.inner;
        EXPECT_EQ(task.repositoryHost, "127.0.0.1");
        EXPECT_EQ(task.loginName, "acct");
        EXPECT_EQ(task.loginPassword, "pw");
        EXPECT_EQ(task.callerName, "mgr");
        EXPECT_EQ(task.eventUrl, "https://mgr/ev");
        EXPECT_EQ(task.userName, "alice");
        EXPECT_EQ(task.logUrl, a.loghref);
        for (const PackageEntry& e : task.packages) {
            EXPECT_EQ(e.status, -2);
            EXPECT_EQ(e.installCommand, "");
        }
        finishRun();
    }
}

TEST_F(InstallPackagesTest, RebootAndDelay) {
    struct Case {
        std::string info;
        bool reboot;
        std::uint32_t delayMs;
    };
    const Case cases[] = {
        {"", true, 0},
        {"<installInfo autoReboot=\"FALSE\"><delayIntervalSec>30</delayIntervalSec></installInfo>",
         false, 30000},
        {"<installInfo autoReboot=\"falsehood\"><delayIntervalSec> +7s</delayIntervalSec>"
         "<delayIntervalSec>9</delayIntervalSec></installInfo>",
         false, 7000},
        {"<installInfo autoReboot=\"no\"><delayIntervalSec></delayIntervalSec></installInfo>", true,
         0},
        // Two installInfo elements: neither is read.
        {"<installInfo autoReboot=\"false\"/><installInfo autoReboot=\"false\"/>", true, 0},
        // A negative delay is no delay, not a wrapped-around huge one.
        {"<installInfo><delayIntervalSec>-5</delayIntervalSec></installInfo>", true, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        InstallTask task;
        const Answer a =
            call(c.info + "<package fileName=\"p.rpm\"/>", task, "R" + std::to_string(++n));
        EXPECT_EQ(a.result, "1") << c.info;
        EXPECT_EQ(task.rebootAllowed != 0, c.reboot) << c.info;
        EXPECT_EQ(task.delayMs, c.delayMs) << c.info;
        finishRun();
    }
}

TEST_F(InstallPackagesTest, RefusalsStartNothing) {
    struct Case {
        std::string inner;
        int messageId;
    };
    const Case cases[] = {
        {"<bundle fileName=\"NoSuch\"/><package fileName=\"ok.rpm\"/>", 212},
        {"<package fileName=\"ok.rpm\"/><bundle fileName=\"B3\"/>", 212},
        // A quote in the name is compared as text, never pasted into a query.
        {"<bundle fileName=\"B1' or '1'='1\"/>", 212},
        {"<bundle fileName=\"x']|//package/@fileName|//*['\"/>", 212},
        {"", 212},
        {"<package fileName=\"only.exe\"/>", 212},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string id = "BAD" + std::to_string(++n);
        const std::size_t logBefore = logText().size();
        InstallTask task;
        const Answer a = call(c.inner, task, id);
        EXPECT_EQ(a.status, "400 Bad Request") << c.inner;
        EXPECT_EQ(a.result, "0") << c.inner;
        EXPECT_EQ(a.loghref.substr(a.loghref.size() - id.size()), id);
        EXPECT_EQ(task.taskId, "") << c.inner;
        const std::string logged = logText().substr(logBefore);
        EXPECT_NE(logged.find("<taskid>" + id + "</taskid><msgid>" + std::to_string(c.messageId) +
                              "</msgid>"),
                  std::string::npos)
            << logged;
    }
    EXPECT_FALSE(isInstallBusy());

    // A cache file that cannot be parsed: 703 with the parser's text.
    testsupport::writeFile(inv_handler::getExtendedCachePath().str(), "<softwareInventory><x>");
    InstallTask broken;
    const Answer bad = call("<bundle fileName=\"B1\"/>", broken, "BROKEN");
    EXPECT_EQ(bad.status, "400 Bad Request");
    EXPECT_EQ(broken.taskId, "");
    const std::string log = logText();
    const std::size_t at = log.find("<taskid>BROKEN</taskid><msgid>703</msgid>");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_NE(log.find("<data><![CDATA[", at), log.find("<data><![CDATA[]]>", at)) << log;

    // A catalog cached for another repository is never read: 212, saying that no catalog of the
    // task's repository is at hand.
    cacheCatalog("10.9.8.7");
    InstallTask other;
    const Answer elsewhere = call("<bundle fileName=\"B1\"/>", other, "ELSEWHERE");
    EXPECT_EQ(elsewhere.status, "400 Bad Request");
    EXPECT_EQ(other.taskId, "");
    const std::string refusals = logText();
    const std::size_t refused = refusals.find("<taskid>ELSEWHERE</taskid><msgid>212</msgid>");
    ASSERT_NE(refused, std::string::npos) << refusals;
    EXPECT_NE(refusals.find("No catalog of the repository 127.0.0.1 is at hand for the bundle B1.",
                            refused),
              std::string::npos)
        << refusals.substr(refused);
    cacheCatalog("127.0.0.1");

    // No repository: 209, and the catalog cache is not touched.
    SmCfg settings(nullptr);
    settings.setValue("softwareRepository", "");
    ASSERT_TRUE(settings.save());
    InstallTask task;
    const Answer a = call("<package fileName=\"ok.rpm\"/>", task, "NOREPO");
    EXPECT_EQ(a.status, "400 Bad Request");
    EXPECT_EQ(a.result, "0");
    EXPECT_NE(logText().find("<taskid>NOREPO</taskid><msgid>209</msgid>"), std::string::npos);
    EXPECT_EQ(testsupport::readFile(inv_handler::getExtendedCachePath().str()), kCatalog);
}

TEST_F(InstallPackagesTest, BusyAndAFailedHandOver) {
    // A run in progress: 409, "2", entry 205 naming both tasks, nothing built.
    lockInstall();
    InstallTask first;
    ASSERT_EQ(call("<package fileName=\"a.rpm\"/>", first, "FIRST").result, "1");
    ASSERT_TRUE(isInstallBusy());
    InstallTask second;
    const Answer a = call("<package fileName=\"b.rpm\"/>", second, "SECOND");
    unlockInstall();
    EXPECT_EQ(a.status, "409 Conflict");
    EXPECT_EQ(a.result, "2");
    EXPECT_EQ(second.taskId, "");
    const std::string log = logText();
    const std::size_t at = log.find("<taskid>SECOND</taskid><msgid>205</msgid>");
    ASSERT_NE(at, std::string::npos) << log;
    const std::string entry = log.substr(at, log.find("</entry>", at) - at);
    EXPECT_NE(
        entry.find("Task SECOND was not started because install task FIRST is still running."),
        std::string::npos)
        << entry;
    EXPECT_NE(log.rfind("<userId>alice</userId>", at), std::string::npos);
    finishRun();

    // No install thread: the hand-over fails and the answer says so.
    stopInstallThread();
    InstallTask none;
    const Answer failed = call("<package fileName=\"a.rpm\"/>", none, "NOTHREAD");
    EXPECT_EQ(failed.status, "400 Bad Request");
    EXPECT_EQ(failed.result, "0");
    EXPECT_NE(logText().find("<taskid>NOTHREAD</taskid><msgid>706</msgid>"), std::string::npos);
}

// A cached catalog the reader refuses for its size, or cannot read now for the room the other
// answers in work hold (its reading waits three times as long as the request waited for the
// repository): 701 saying so in words, never an XML error; nothing started.
TEST_F(InstallPackagesTest, ACachedCatalogRefusedForItsSizeOrRoomIsSaidInWords) {
    std::string pastTheBound = "<softwareInventory>";
    for (std::size_t i = 0; i <= Xml::kMaxPeerNodes; ++i) pastTheBound += "<a/>";
    pastTheBound += "</softwareInventory>";
    const struct {
        const char* id;
        std::string cache;
        bool roomHeld;
        std::string words;
    } cases[] = {
        {"TOOLARGE", pastTheBound, false,
         "answer too large for the agent: more than " + std::to_string(Xml::kMaxPeerNodes) +
             " nodes"},
        {"NOROOM", kCatalog, true, "answer not read: no room now"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        testsupport::writeFile(inv_handler::getExtendedCachePath().str(), c.cache);
        Xml::ParsePool& pool = Xml::peerPool();
        const std::size_t held =
            c.roomHeld ? pool.limit() - std::min(pool.limit(), pool.held()) : 0;
        pool.add(held);  // others' trees
        InstallTask task;
        const Answer a = call("<bundle fileName=\"B1\"/>", task, c.id);
        pool.give(held);
        EXPECT_EQ(a.status, "400 Bad Request");
        EXPECT_EQ(a.result, "0");
        EXPECT_EQ(task.taskId, "");
        const std::string log = logText();
        const std::size_t at =
            log.find("<taskid>" + std::string(c.id) + "</taskid><msgid>701</msgid>");
        ASSERT_NE(at, std::string::npos) << log;
        EXPECT_EQ(log.find("<data><![CDATA[" + c.words + "]]></data>", at), log.find("<data>", at))
            << log.substr(at);
        EXPECT_EQ(log.find("<taskid>" + std::string(c.id) + "</taskid><msgid>703</msgid>"),
                  std::string::npos);
    }
    testsupport::writeFile(inv_handler::getExtendedCachePath().str(), kCatalog);
}

}  // namespace
