// Install task records, the engine's control functions and the name functions.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/install/installtask.h"
#include "agent/install/instnames.h"
#include "agent/install/instthrd.h"
#include "foundation/clock.h"
#include "foundation/hostinfo.h"
#include "tests/support/temproot.h"

namespace {

// Two packages, each with its own file plus a shared .mnf path to clean up, so copies can be
// checked at every nesting level: the package vector, each entry's strings and each entry's
// cleanup list.
InstallTask taskWithPackages() {
    InstallTask task;
    task.taskId = "T1";
    task.loginPassword = "pw";
    for (const char* name : {"a.rpm", "b.vlexe"}) {
        PackageEntry entry;
        entry.fileName = name;
        entry.cleanupFiles = {std::string("/c/") + name, "/c/x.mnf"};
        task.packages.push_back(entry);
    }
    return task;
}

// Runs started here fail their downloads at once; their pauses are scaled down meanwhile.
struct ScaledPauses {
    // The destructor puts the scale back to 1.0, so later tests run at normal speed even when an
    // assertion ends this one early.
    ScaledPauses() { OsUtil::setTimeScaleForTests(0.001); }
    ~ScaledPauses() { OsUtil::setTimeScaleForTests(1.0); }
};

// Collects the syslog lines of this process while it lives.
class SyslogLines {
public:
    SyslogLines() {
        // The sink is called from whichever thread logs, so appends are guarded. Only the message
        // text is kept; the first two arguments are ignored.
        OsUtil::setSyslogSinkForTests([this](const std::string&, int, const std::string& line) {
            std::lock_guard<std::mutex> guard(mutex_);
            lines_.push_back(line);
        });
    }
    // The lambda captures this, so the sink is detached before the members it uses are destroyed.
    ~SyslogLines() { OsUtil::setSyslogSinkForTests(nullptr); }
    // Returns a copy taken under the lock, so a caller can inspect it while other threads keep
    // logging.
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> guard(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A default task has every string empty, every flag zero and no packages. Changing a copy's nested
// cleanup path, file name and package count must leave the source untouched.
TEST(InstallTaskTest, DefaultsAndDeepCopies) {
    const InstallTask empty;
    for (const std::string* s : {&empty.repositoryHost, &empty.loginName, &empty.loginPassword,
                                 &empty.taskId, &empty.callerName, &empty.eventUrl, &empty.logUrl,
                                 &empty.userName, &empty.eventStylesheet})
        EXPECT_TRUE(s->empty());
    for (std::uint8_t flag :
         {empty.rebootAllowed, empty.force, empty.skipDownload, empty.rebootNeeded,
          empty.completionReported, empty.selfUpdate, empty.installDependencies})
        EXPECT_EQ(flag, 0);
    EXPECT_EQ(empty.delayMs, 0u);
    EXPECT_EQ(empty.downloadStatus, 0);
    EXPECT_TRUE(empty.packages.empty());
    const PackageEntry entry;
    EXPECT_TRUE(entry.cleanupFiles.empty() && entry.fileName.empty() &&
                entry.installCommand.empty());
    EXPECT_EQ(entry.status, 0);

    const InstallTask source = taskWithPackages();
    InstallTask copy = source;
    copy.packages[0].cleanupFiles[0] = "changed";
    copy.packages[1].fileName = "changed";
    copy.packages.pop_back();
    ASSERT_EQ(source.packages.size(), 2u);
    EXPECT_EQ(source.packages[0].cleanupFiles[0], "/c/a.rpm");
    EXPECT_EQ(source.packages[1].fileName, "b.vlexe");
    // Self-assignment must leave the copy as it was, with one package.
    copy = copy;
    EXPECT_EQ(copy.packages.size(), 1u);
}

TEST(InstallControlTest, WithoutThreadStartAndTriggerAreFalseAndSilent) {
    testsupport::TempRoot root;
    // Stopping first makes sure no thread survives from an earlier test. Without one, start and
    // trigger return false and write no syslog line.
    stopInstallThread();
    SyslogLines syslog;
    EXPECT_FALSE(startInstall(taskWithPackages()));
    EXPECT_FALSE(triggerInstall());
    EXPECT_TRUE(syslog.lines().empty());
    EXPECT_FALSE(isInstallBusy());
}

TEST(InstallControlTest, StartCopiesTaskAndRefusesWhileBusy) {
    testsupport::TempRoot root;
    ScaledPauses scaled;
    ASSERT_TRUE(initInstallThread());
    SyslogLines syslog;
    lockInstall();  // the thread cannot end the run while we hold the install lock
    // The first start is accepted. The second start and the trigger are refused while busy, each
    // with its own line, in the order the lines are expected below.
    EXPECT_TRUE(startInstall(taskWithPackages()));
    EXPECT_TRUE(isInstallBusy());
    EXPECT_FALSE(startInstall(taskWithPackages()));
    EXPECT_FALSE(triggerInstall());
    // The copy is taken while the lock is still held, so it shows the task exactly as the start
    // left it.
    const InstallTask current = getInstallTask();
    unlockInstall();
    EXPECT_EQ(syslog.lines(), (std::vector<std::string>{"instthrd:2886: thread already running",
                                                        "instthrd:2857: thread already running"}));
    EXPECT_EQ(current.taskId, "T1");
    ASSERT_EQ(current.packages.size(), 2u);
    // Each package of the started copy has status -2, whereas a default entry has 0.
    for (const PackageEntry& e : current.packages) EXPECT_EQ(e.status, -2);
    EXPECT_EQ(current.packages[1].cleanupFiles[0], "/c/b.vlexe");
    stopInstallThread();
    // Stopping the thread also clears the busy state.
    EXPECT_FALSE(isInstallBusy());
}

// The first run keeps skipDownload at 0. After the thread is replaced, the trigger reruns the task
// that is still current, with the same id, and sets skipDownload to 1.
TEST(InstallControlTest, TriggerRunsTheCurrentTaskWithoutDownload) {
    testsupport::TempRoot root;
    ScaledPauses scaled;
    ASSERT_TRUE(initInstallThread());
    lockInstall();
    ASSERT_TRUE(startInstall(taskWithPackages()));
    EXPECT_EQ(getInstallTask().skipDownload, 0);
    unlockInstall();
    stopInstallThread();  // the run ends; a new thread takes the trigger
    ASSERT_TRUE(initInstallThread());
    lockInstall();
    EXPECT_TRUE(triggerInstall());
    EXPECT_EQ(getInstallTask().skipDownload, 1);
    EXPECT_EQ(getInstallTask().taskId, "T1");
    unlockInstall();
    stopInstallThread();
}

// Many starters at once, with readers copying the task meanwhile: every start is either
// accepted or refused with its exact line, and a refusal only ever happens while busy.
TEST(InstallControlTest, ConcurrentStartersAndReaders) {
    // Eight starters each try 20 starts, 160 in all, and eight readers each take 50 copies. The go
    // flag releases them together so that they contend.
    testsupport::TempRoot root;
    ScaledPauses scaled;
    ASSERT_TRUE(initInstallThread());
    SyslogLines syslog;
    std::atomic<int> accepted{0}, refused{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            InstallTask task = taskWithPackages();
            task.taskId = "T" + std::to_string(i);
            for (int n = 0; n < 20; ++n) (startInstall(task) ? accepted : refused)++;
        });
        threads.emplace_back([&] {
            while (!go) std::this_thread::yield();
            for (int n = 0; n < 50; ++n) {
                const InstallTask copy = getInstallTask();
                // A reader sees either the empty task from before any start or a full two-package
                // task, never one that is half copied.
                EXPECT_TRUE(copy.packages.empty() || copy.packages.size() == 2u);
            }
        });
    }
    go = true;
    for (auto& t : threads) t.join();
    stopInstallThread();
    // The thread is idle at first, so at least one start is accepted. Each refusal logs exactly
    // one line, and it is always the start's line, never the trigger's.
    EXPECT_GE(accepted.load(), 1);
    EXPECT_EQ(accepted + refused, 160);
    const auto lines = syslog.lines();
    EXPECT_EQ(static_cast<int>(lines.size()), refused.load());
    for (const auto& line : lines) EXPECT_EQ(line, "instthrd:2886: thread already running");
}

// The default is 30. It is set back to 30 so that later tests in this process still see the
// default.
TEST(InstallControlTest, TimeoutMinutesDefaultAndSet) {
    EXPECT_EQ(getInstallTimeoutMinutes(), 30);
    setInstallTimeoutMinutes(1);
    EXPECT_EQ(getInstallTimeoutMinutes(), 1);
    setInstallTimeoutMinutes(30);
    EXPECT_TRUE(isInstallReady());
}

// The base is what follows the last slash; the directory keeps the trailing slash. The xml and mnf
// forms replace everything after the last dot in the whole path, so "p1.rpm.tar.gz" gives
// "p1.rpm.tar.xml", and "a.b/c", whose only dot is in the directory, gives "a.xml". A name without
// a dot comes back unchanged.
TEST(InstallNamesTest, FileNameFunctions) {
    struct Case {
        std::string in, base, dir, xml, mnf;
    } cases[] = {
        {"/opt/qv/ktagent/etc/sm/cache/a.rpm", "a.rpm", "/opt/qv/ktagent/etc/sm/cache/",
         "/opt/qv/ktagent/etc/sm/cache/a.xml", "/opt/qv/ktagent/etc/sm/cache/a.mnf"},
        {"dir/", "", "dir/", "dir/", "dir/"},
        {"a.rpm", "a.rpm", "", "a.xml", "a.mnf"},
        {"cp1.vlexe", "cp1.vlexe", "", "cp1.xml", "cp1.mnf"},
        {"p1.rpm.tar.gz", "p1.rpm.tar.gz", "", "p1.rpm.tar.xml", "p1.rpm.tar.mnf"},
        {"noext", "noext", "", "noext", "noext"},
        {"a.b/c", "c", "a.b/", "a.xml", "a.mnf"},
        {"/x/y/z.rpm", "z.rpm", "/x/y/", "/x/y/z.xml", "/x/y/z.mnf"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(baseName(c.in), c.base) << c.in;
        EXPECT_EQ(dirName(c.in), c.dir) << c.in;
        EXPECT_EQ(withXmlExtension(c.in), c.xml) << c.in;
        EXPECT_EQ(withMnfExtension(c.in), c.mnf) << c.in;
    }
}

// Script names must begin with "install" and end in ".sh": "install-x.sh" passes, while
// "myinstall.sh" and "install.sh.bak" do not. The agent prefix must come first, as "x-qvkta-1.rpm"
// shows. intToText also handles the smallest int.
TEST(InstallNamesTest, NamePredicatesAndTexts) {
    struct Case {
        const char* name;
        bool script, agent, snmp;
    } cases[] = {
        {"install.sh", true, false, false},
        {"install.sh.sh", true, false, false},
        {"install.sh.bak", false, false, false},
        {"myinstall.sh", false, false, false},
        {"install", false, false, false},
        {"install-x.sh", true, false, false},
        {"qvkta-7.3.2-0.rpm", false, true, false},
        {"x-qvkta-1.rpm", false, false, false},
        {"qv-snmp-agents-2.rpm", false, false, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isInstallScriptName(c.name), c.script) << c.name;
        EXPECT_EQ(isAgentPackageName(c.name), c.agent) << c.name;
        EXPECT_EQ(isSnmpAgentsPackageName(c.name), c.snmp) << c.name;
    }
    EXPECT_EQ(intToText(-2), "-2");
    EXPECT_EQ(intToText(4), "4");
    EXPECT_EQ(intToText(-2147483647 - 1), "-2147483648");
}

TEST(InstallNamesTest, ComponentSwitchesFollowTheCurrentTask) {
    testsupport::TempRoot root;
    ScaledPauses scaled;
    ASSERT_TRUE(initInstallThread());
    InstallTask task;
    task.force = 1;
    lockInstall();
    ASSERT_TRUE(startInstall(task));
    // The switches are read from the current task while the lock is held: " -f -s" with force set
    // and " -s" without it.
    EXPECT_EQ(componentInstallSwitches(), " -f -s");
    unlockInstall();
    stopInstallThread();
    ASSERT_TRUE(initInstallThread());
    task.force = 0;
    ASSERT_TRUE(startInstall(task));
    EXPECT_EQ(componentInstallSwitches(), " -s");
    stopInstallThread();
}

}  // namespace
