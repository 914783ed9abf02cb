// The install wizard's pages in-process: what the selection page hands its stylesheet, the task
// the start page builds (read back while the install lock holds the run back), the busy
// answers and the replies that must never be empty.
#include "agent/handlers/installwizard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/install/enginestate.h"
#include "agent/install/instthrd.h"
#include "agent/inventory/invhandler.h"
#include "foundation/clock.h"
#include "foundation/hostinfo.h"
#include "foundation/smcfg.h"
#include "tests/agent/handlers/pagefixture.h"
#include "tests/support/tempdir.h"

namespace {

const char kCatalog[] = "<softwareInventory><allSoftware/></softwareInventory>";
const std::vector<std::string> kInstallParams = {"machine",     "taskId",         "displayName",
                                                 "packageList", "Min_Dependency", "CPLD_present"};

// A form body of url-encoded pairs.
std::string formBody(const std::vector<std::pair<std::string, std::string>>& pairs) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out += '&';
        out += name + '=';
        for (unsigned char c : value) {
            if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
                out += static_cast<char>(c);
            } else {
                out += '%';
                out += kHex[c >> 4];
                out += kHex[c & 15];
            }
        }
    }
    return out;
}

// A text as a stylesheet parameter receives it: markup characters as references.
std::string asParam(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '\'')
            out += "&#39;";
        else if (c == '"')
            out += "&quot;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

class InstallWizardTest : public pagetest::PageTest {
protected:
    InstallWizardTest() {
        OsUtil::setTimeScaleForTests(0.001);
        inv_handler::initInventory();
        // The repository's catalog, cached for it: the start page asks nobody for one.
        testsupport::writeFile(inv_handler::getExtendedCachePath().str(), kCatalog);
        inv_handler::CachedCatalog cached;
        cached.repository = uString("repo.example");
        cached.readAt = uString("2026-12-16 04:51:10");
        inv_handler::setCachedCatalog(cached);
        SmCfg settings(nullptr);
        settings.setValue("softwareRepository", "repo.example");
        settings.setValue("srLoginAccountName", "acct");
        settings.setValue("srLoginPassword", "pw");
        EXPECT_TRUE(settings.save());
        EXPECT_TRUE(initInstallThread());
        probe("install.xsl", kInstallParams);
        probe("smlog.xsl", {"taskId", "showRefresh"});
        probe("msg.xsl", {"msgId", "linkHref"});
    }
    ~InstallWizardTest() override {
        setBusy(false, "");
        stopInstallThread();
        inv_handler::terminateInventory();
        OsUtil::setTimeScaleForTests(1.0);
    }

    void setBusy(bool busy, const std::string& runningTask) {
        InstallLock lock;
        installEngine().installBusy = busy;
        if (busy) installEngine().currentInstallTask.taskId = runningTask;
    }

    dispatchtest::Reply install(const std::vector<std::pair<std::string, std::string>>& form) {
        return post("/ktagent/install", formBody(form), {{"HTTP_QVWRX_USER", "alice"}});
    }
    // Posts the start page's form, holding the run back, and reads the task the engine took
    // (taskId "" when none was taken).
    dispatchtest::Reply start(const std::vector<std::pair<std::string, std::string>>& form,
                              InstallTask& task) {
        lockInstall();
        const InstallTask before = getInstallTask();
        const dispatchtest::Reply reply =
            post("/ktagent/install2", formBody(form), {{"HTTP_QVWRX_USER", "alice"}});
        task = getInstallTask();
        if (task.taskId == before.taskId && !isInstallBusy()) task = InstallTask();
        unlockInstall();
        return reply;
    }
    void finishRun() {
        stopInstallThread();
        ASSERT_TRUE(initInstallThread());
    }
    // The log's entry of a task and message id, "" when there is none.
    std::string entry(const std::string& task, int msgId) const {
        const std::string log = logText();
        const std::size_t at =
            log.find("<taskid>" + task + "</taskid><msgid>" + std::to_string(msgId) + "</msgid>");
        if (at == std::string::npos) return "";
        const std::size_t begin = log.rfind("<entry", at);
        return log.substr(begin, log.find("</entry>", at) - begin);
    }
};

TEST_F(InstallWizardTest, SelectionPageHandsTheFormToItsStylesheetAsText) {
    const std::string quoted = "'x' < \"y\" & z";
    const dispatchtest::Reply reply = install({{"taskId", " T 1 "},
                                               {"displayName", quoted},
                                               {"packageList", "a.rpm,'b'.rpm"},
                                               {"Min_Dependency", "TRUE"}});
    EXPECT_EQ(reply.status(), "200 OK");
    const std::string& body = reply.body;
    EXPECT_NE(body.find("displayName=" + asParam(quoted) + "|"), std::string::npos) << body;
    EXPECT_NE(body.find("packageList=" + asParam("a.rpm,'b'.rpm") + "|"), std::string::npos);
    EXPECT_NE(body.find("Min_Dependency=TRUE|CPLD_present=-|root=dummy|"), std::string::npos);
    EXPECT_NE(body.find("machine=" + OsUtil::getHostName().str() + "|"), std::string::npos);
    // A new task id, never the form's.
    const std::size_t at = body.find("taskId=");
    const std::string id = body.substr(at + 7, body.find('|', at) - at - 7);
    EXPECT_FALSE(id.empty());
    EXPECT_EQ(id.find("T1"), std::string::npos);

    // A value wholly in apostrophes keeps them.
    const dispatchtest::Reply enclosed = install({{"displayName", "'abc'"}});
    EXPECT_NE(enclosed.body.find("displayName=&#39;abc&#39;|"), std::string::npos) << enclosed.body;

    // A missing stylesheet: the message page 971, not an empty reply.
    std::remove(etc("sm/xsl/install.xsl").c_str());
    const dispatchtest::Reply broken = install({{"packageList", "a.rpm"}});
    EXPECT_NE(broken.body.find("msgId=971|"), std::string::npos) << broken.header << broken.body;
}

TEST_F(InstallWizardTest, DependencyBranchRendersThroughBothStylesheets) {
    // rpm's trial passes at once: no repository is asked.
    testsupport::TempDir bin("kta-wizrpm");
    testsupport::writeFile(bin.sub("rpm"), "#!/bin/sh\nexit 0\n");
    ::chmod(bin.sub("rpm").c_str(), 0755);
    const std::string path = ::getenv("PATH");
    ::setenv("PATH", (bin.path() + ":" + path).c_str(), 1);
    const auto form = std::vector<std::pair<std::string, std::string>>{
        {"packageList", ",x.vlexe"}, {"Min_Dependency", "untrue"}, {"displayName", "D"}};

    const dispatchtest::Reply page = install(form);
    EXPECT_NE(page.body.find("Min_Dependency=untrue|CPLD_present=0|root=packages|"),
              std::string::npos)
        << page.body;
    EXPECT_NE(page.body.find("displayName=D|"), std::string::npos);

    // No page from the stylesheets, no pass folder: the message page 971 each time.
    std::remove(etc("sm/xsl/getnames.xsl").c_str());
    EXPECT_NE(install(form).body.find("msgId=971|"), std::string::npos);
    std::filesystem::remove_all(etc("sm/cache"));
    testsupport::writeFile(etc("sm/cache"), "not a folder");
    EXPECT_NE(install(form).body.find("msgId=971|"), std::string::npos);
    std::filesystem::remove(etc("sm/cache"));
    ::setenv("PATH", path.c_str(), 1);
}

TEST_F(InstallWizardTest, BusyPagesLinkTheRunningInstallsLog) {
    setBusy(true, "RUNNING1");
    const dispatchtest::Reply select =
        install({{"taskId", "MINE"}, {"packageList", "a.rpm"}, {"Min_Dependency", "true"}});
    const std::string tail = asParam("&taskid=RUNNING1&from=kta&refresh=5") + "|";
    EXPECT_NE(select.body.find("msgId=921|linkHref="), std::string::npos) << select.body;
    EXPECT_NE(select.body.find(tail), std::string::npos) << select.body;
    EXPECT_EQ(entry("MINE", 205), "");  // the selection page logs nothing

    InstallTask task;
    const dispatchtest::Reply started = start({{"taskId", "MINE"}, {"packageList", "a.rpm"}}, task);
    EXPECT_NE(started.body.find("msgId=921|"), std::string::npos) << started.body;
    EXPECT_NE(started.body.find(asParam("&taskid=RUNNING1&refresh=5") + "|"), std::string::npos)
        << started.body;
    const std::string busy = entry("MINE", 205);
    EXPECT_NE(
        busy.find("Task MINE was not started because install task RUNNING1 is still running."),
        std::string::npos)
        << busy;
    EXPECT_NE(busy.find("<userId>alice</userId>"), std::string::npos) << busy;
    EXPECT_EQ(getInstallTask().taskId, "RUNNING1");
}

TEST_F(InstallWizardTest, StartPageBuildsTheTask) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> form;
        std::vector<std::pair<std::string, std::string>> entries;  // file name, command
        bool force, reboot, dependencies;
    };
    const Case cases[] = {
        {{{"packageList", "a.rpm,b.rpm,"}}, {{"a.rpm", ""}, {"b.rpm", ""}}, false, false, false},
        {{{"packageList", ",a.rpm"}, {"force", "false"}}, {{"a.rpm", ""}}, true, false, false},
        {{{"packageList", "a.rpm,,b.rpm"}, {"reboot", "0"}},
         {{"a.rpm", ""}, {"b.rpm", ""}},
         false,
         true,
         false},
        {{{"packageList", "p.rpm"}, {"dependency", "true"}, {"QVLODList", "x.rpm,,y.rpm"}},
         {{"x.rpm", "dep"}, {"", "dep"}, {"y.rpm", "dep"}, {"p.rpm", ""}},
         false,
         false,
         true},
        {{{"packageList", "p.rpm"}, {"dependency", "true"}, {"QVLODList", "x.rpm,"}},
         {{"x.rpm", "dep"}, {"", "dep"}, {"p.rpm", ""}},
         false,
         false,
         true},
        // Only the exact "true" switches the dependency step on.
        {{{"packageList", "p.rpm"}, {"dependency", "TRUE"}, {"QVLODList", "x.rpm"}},
         {{"p.rpm", ""}},
         false,
         false,
         false},
        {{{"dependency", "true"}, {"QVLODList", "x.rpm"}}, {{"x.rpm", "dep"}}, false, false, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string id = "W" + std::to_string(++n);
        auto form = c.form;
        form.push_back({"taskId", " " + id + "\t"});
        InstallTask task;
        const dispatchtest::Reply reply = start(form, task);
        ASSERT_EQ(task.taskId, id) << reply.body;
        std::vector<std::pair<std::string, std::string>> entries;
        for (const PackageEntry& e : task.packages)
            entries.push_back({e.fileName, e.installCommand});
        EXPECT_EQ(entries, c.entries) << id;
        EXPECT_EQ(task.force != 0, c.force) << id;
        EXPECT_EQ(task.rebootAllowed != 0, c.reboot) << id;
        EXPECT_EQ(task.installDependencies != 0, c.dependencies) << id;
        EXPECT_EQ(task.eventUrl, "");
        EXPECT_EQ(task.delayMs, 0u);
        EXPECT_EQ(task.repositoryHost, "repo.example");
        EXPECT_EQ(task.loginName, "acct");
        EXPECT_EQ(task.loginPassword, "pw");
        EXPECT_EQ(task.userName, "alice");
        EXPECT_NE(task.logUrl.find("taskid=" + id), std::string::npos) << task.logUrl;
        EXPECT_NE(task.eventStylesheet.find("jyevent.xsl"), std::string::npos);
        // The task's own log page, refreshing every five seconds.
        EXPECT_NE(reply.body.find("taskId=" + id + "|showRefresh=5|"), std::string::npos)
            << reply.body;
        finishRun();
    }
}

// A confirmation sent again (a reload of the start page) carries the last task's id: it starts
// nothing, logs nothing and shows that task's log, whether the run has ended or still runs.
TEST_F(InstallWizardTest, ConfirmationSentAgainStartsNothing) {
    InstallTask first;
    start({{"taskId", "R1"}, {"packageList", "a.rpm"}, {"force", "yes"}}, first);
    ASSERT_EQ(first.taskId, "R1");
    finishRun();
    const std::string logBefore = logText();

    InstallTask again;
    const dispatchtest::Reply ended =
        start({{"taskId", " R1 "}, {"packageList", "a.rpm"}, {"force", "yes"}}, again);
    EXPECT_EQ(again.taskId, "") << "started again";
    EXPECT_NE(ended.body.find("taskId=R1|showRefresh=5|"), std::string::npos) << ended.body;

    setBusy(true, "R2");
    const dispatchtest::Reply running = start({{"taskId", "R2"}, {"packageList", "b.rpm"}}, again);
    EXPECT_NE(running.body.find("taskId=R2|showRefresh=5|"), std::string::npos) << running.body;
    EXPECT_EQ(entry("R2", 205), "");
    EXPECT_EQ(logText(), logBefore);
    setBusy(false, "");

    // A new id still starts its task.
    InstallTask next;
    start({{"taskId", "R3"}, {"packageList", "a.rpm"}}, next);
    EXPECT_EQ(next.taskId, "R3");
}

TEST_F(InstallWizardTest, StartPageWithoutPackagesOrInstallThread) {
    // Nothing to install: event 105 naming the last install, the page's own log.
    InstallTask last;
    start({{"taskId", "LAST"}, {"packageList", "l.rpm"}}, last);
    ASSERT_EQ(last.taskId, "LAST");
    finishRun();
    InstallTask none;
    const dispatchtest::Reply empty =
        start({{"taskId", "EMPTY"}, {"packageList", ",,"}, {"QVLODList", "x.rpm"}}, none);
    EXPECT_EQ(none.taskId, "");
    EXPECT_NE(entry("EMPTY", 105)
                  .find("Task EMPTY names no package to install. The current or "
                        "last install is task LAST."),
              std::string::npos)
        << logText();
    EXPECT_NE(empty.body.find("taskId=EMPTY|showRefresh=5|"), std::string::npos) << empty.body;

    // The install thread gone: the hand-over fails and the page says so.
    stopInstallThread();
    InstallTask refused;
    const dispatchtest::Reply failed =
        start({{"taskId", "NOTHREAD"}, {"packageList", "a.rpm"}}, refused);
    EXPECT_NE(failed.body.find("msgId=706|"), std::string::npos) << failed.body;
    EXPECT_EQ(refused.taskId, "");
}

}  // namespace
