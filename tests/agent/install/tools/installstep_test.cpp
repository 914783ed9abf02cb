// The install step against the real rpm (into the test root) and recording installer stubs, and
// the install thread's road from startInstall to the completion event and the restarts.
#include "agent/install/installstep.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "agent/install/enginestate.h"
#include "agent/install/instthrd.h"
#include "agent/inventory/invhandler.h"
#include "foundation/clock.h"
#include "foundation/hostinfo.h"
#include "foundation/paths.h"
#include "tests/agent/install/repofixture.h"
#include "tests/support/tempdir.h"

namespace fs = std::filesystem;

namespace {

using installtest::LogEntry;
using installtest::logged;
using installtest::messageText;

// Built test packages are taken from the build folder, not the source folder.
std::string packages() { return testsupport::binaryDir() + "/tests/install-tool-packages"; }

// Runs installs against the task set through the fixture. PATH is led by a folder whose "rpm"
// wraps the real one into the test root, and stub installers record their arguments to record_.
class InstallStepTest : public installtest::RepositoryTest {
protected:
    // The base fixture runs first, so the cache, host and data exist before the inventory starts
    // and the stylesheet is copied under the etc folder.
    void SetUp() override {
        RepositoryTest::SetUp();
        inv_handler::initInventory();
        testsupport::writeFile(
            OsUtil::getEtcDir().str() + "sm/xsl/identity.xsl",
            testsupport::readFile(testsupport::sourceDir() + "/data/identity.xsl"));
        // The bare "rpm" of the commands: the real one, into the test root.
        bin_ = std::make_unique<testsupport::TempDir>("kta-rpmbin");
        // The wrapper passes every argument through after --root and --force-debian, so commands
        // that call a bare "rpm" install into root_.
        testsupport::writeFile(bin_->sub("rpm"), "#!/bin/sh\nexec /usr/bin/rpm --root '" +
                                                     root_.path() + "' --force-debian \"$@\"\n");
        chmod(bin_->sub("rpm").c_str(), 0755);
        // The old PATH is kept so TearDown can restore it. The wrapper's folder goes first so it
        // is found before /usr/bin.
        path_ = getenv("PATH");
        setenv("PATH", (bin_->path() + ":" + path_).c_str(), 1);
        record_ = root_.under("/record.txt");
        // Pauses are scaled down a thousand times; rpm on a loaded machine still gets a minute.
        setInstallTimeoutMinutes(1000);
    }
    // Undoes SetUp in reverse order: timeout back to 30, PATH restored, inventory stopped, then
    // the base fixture's own teardown.
    void TearDown() override {
        setInstallTimeoutMinutes(30);
        setenv("PATH", path_.c_str(), 1);
        inv_handler::terminateInventory();
        RepositoryTest::TearDown();
    }
    // Each pair becomes a PackageEntry with status -2 and the given install command, appended to
    // t. The task gets the data's event stylesheet, and setTask then fills in the host, id and
    // user.
    void setPackages(const std::vector<std::pair<std::string, std::string>>& entries,
                     InstallTask t = InstallTask()) {
        t.eventStylesheet = data_->eventStylesheet();
        for (const auto& p : entries) {
            PackageEntry e;
            e.fileName = p.first;
            e.installCommand = p.second;
            e.status = -2;
            t.packages.push_back(e);
        }
        setTask(t);
    }
    // Copies a built package into the cache, under `as` when one is given, for example a name
    // shaped like an rpm option.
    void cacheRpm(const std::string& built, const std::string& as = "") {
        fs::copy_file(packages() + "/" + built, cache(as.empty() ? built : as),
                      fs::copy_options::overwrite_existing);
    }
    // A stub installer in the cache that records its arguments and exits with `code`.
    void stub(const std::string& name, int code, const std::string& extra = "") {
        // The script appends its name and arguments to record_, runs `extra`, then exits with
        // `code`. For example, stub("qvlod", 255) later records "qvlod -f -s -c a.src.rpm -c
        // b.src.rpm".
        testsupport::writeFile(cache(name), "#!/bin/sh\necho \"" + name + " $*\" >> '" + record_ +
                                                "'\n" + extra + "exit " + std::to_string(code) +
                                                "\n");
        chmod(cache(name).c_str(), 0755);
    }
    std::string recorded() const { return testsupport::readFile(record_); }
    // rpm -q exits 0 only when the named package is in the test root's database.
    bool rpmInstalled(const std::string& name) const {
        return OsUtil::runProcess(
                   {"/usr/bin/rpm", "--root", root_.path(), "--force-debian", "-q", name}) == 0;
    }
    // Message ids of all entries, in the order the data returns them.
    std::vector<int> ids() const {
        std::vector<int> out;
        for (const LogEntry& e : data_->entries()) out.push_back(e.msgId);
        return out;
    }

    std::unique_ptr<testsupport::TempDir> bin_;
    std::string path_, record_;
};

TEST_F(InstallStepTest, PlainPackagesThroughTheRealPackageManager) {
    cacheRpm("good-1.0-1.noarch.rpm");
    // The depa package is cached under a name starting with "--". The second part checks that it
    // is installed as a file and never read as an option that would create "pwned".
    cacheRpm("depa-1.0-1.noarch.rpm", "--eval=%(touch pwned).rpm");
    configure("event-answer=200");
    InstallTask t;
    t.eventUrl = url("/events");
    setPackages({{"good-1.0-1.noarch.rpm", "rpm -Uvh "}}, t);
    EXPECT_TRUE(installPackages());
    EXPECT_TRUE(rpmInstalled("good"));
    EXPECT_EQ(ids(), (std::vector<int>{22, 23, 24, 25}));
    ASSERT_EQ(data_->entries(23).size(), 1u);
    const LogEntry done = data_->entries(23)[0];
    const std::string out = testsupport::readFile(cache("good-1.0-1.noarch.rpm.out"));
    // Entry 23's data is the caption followed by rpm's .out file exactly as it was written in the
    // cache.
    EXPECT_EQ(done.data, logged("\n\nRedHat Packet Manager Log Message:\n" + out));
    EXPECT_EQ(done.taskData, "<package fileName=\"good-1.0-1.noarch.rpm\"/>");
    EXPECT_EQ(done.result, 1);
    const LogEntry end = data_->entries(24)[0];
    EXPECT_EQ(end.result, 1);
    EXPECT_EQ(end.data, messageText(923, {}));
    EXPECT_EQ(requestsTo("/events").size(), 1u);

    // A failing pre-install script; a name that would be an option is a file.
    data_.reset();
    // A new AgentData starts an empty log, so the entries checked below come from the second
    // install alone.
    data_ = std::make_unique<installtest::AgentData>();
    cacheRpm("bad-1.0-1.noarch.rpm");
    setPackages(
        {{"bad-1.0-1.noarch.rpm", "rpm -Uvh "}, {"--eval=%(touch pwned).rpm", "rpm -Uvh "}});
    // The bad package's pre-install script fails. The run returns false and logs entry 207 with
    // result 0 and an end entry 24 with 922's text, yet the second package is still installed.
    EXPECT_FALSE(installPackages());
    EXPECT_FALSE(fs::exists(cache("pwned")));
    const LogEntry failed = data_->entries(207)[0];
    EXPECT_EQ(failed.result, 0);
    // On failure the blank line follows the caption, and .err comes after .out with a newline
    // between; on success the blank line came before the caption.
    EXPECT_EQ(failed.data, logged("\nRedHat Packet Manager Log Message:\n\n" +
                                  testsupport::readFile(cache("bad-1.0-1.noarch.rpm.out")) + "\n" +
                                  testsupport::readFile(cache("bad-1.0-1.noarch.rpm.err"))));
    EXPECT_NE(failed.data.find("bad pre-install"), std::string::npos);
    EXPECT_EQ(data_->entries(24)[0].result, 0);
    EXPECT_EQ(data_->entries(24)[0].data, messageText(922, {}));
    // packages[1] is the option-shaped name: it reaches status 1, installs depa and leaves no
    // "pwned" file.
    EXPECT_EQ(task().packages[1].status, 1);
    EXPECT_TRUE(rpmInstalled("depa"));
}

// A quiet package manager writes nothing to ".out": the entry takes no caption for it.
TEST_F(InstallStepTest, EmptyOutputAddsNoSection) {
    struct Case {
        std::string file;
        int msgId;
    } cases[] = {{"good-1.0-1.noarch.rpm", 23}, {"bad-1.0-1.noarch.rpm", 207}};
    // Both outcomes are run with --quiet: the success entry 23 and the failure entry 207.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        data_.reset();
        data_ = std::make_unique<installtest::AgentData>();
        cacheRpm(c.file);
        setPackages({{c.file, "rpm -U --quiet "}});
        installPackages();
        EXPECT_EQ(testsupport::readFile(cache(c.file + ".out")), "");
        const std::string err = testsupport::readFile(cache(c.file + ".err"));
        ASSERT_EQ(data_->entries(c.msgId).size(), 1u);
        // With nothing in .out, the data is a newline and .err, or empty when .err is empty too.
        EXPECT_EQ(data_->entries(c.msgId)[0].data, err.empty() ? "" : logged("\n" + err));
    }
    EXPECT_TRUE(rpmInstalled("good"));
}

// Each row holds the file, its command, the stub's exit code, the force flag, the arguments the
// stub saw, and the entry and class expected. For example, cp1.vlexe exiting 3 logs entry 27 with
// class 3, while qvlod exiting 3 logs entry 23 with class 3.
TEST_F(InstallStepTest, ComponentsBundlesAndTheUpdateTool) {
    struct Case {
        std::string file, command;
        int code;
        bool force;
        std::string argv;  // as recorded by the stub
        int msgId, cls;
    } cases[] = {
        {"cp1.vlexe", "./", 0, false, "cp1.vlexe -s", 23, 1},
        {"cp1.vlexe", "./", 3, false, "cp1.vlexe -s", 27, 3},
        {"cp1.vlexe", "./", 5, true, "cp1.vlexe -f -s", 27, 3},
        {"cp1.vlexe", "./", 8, false, "cp1.vlexe -s", 207, 0},
        {"cp2.vlexe", "./qvlod", 3, false, "qvlod -s -c cp2.vlexe", 23, 3},
        {"cp2.vlexe", "./qvlod", 2, false, "qvlod -s -c cp2.vlexe", 207, 0},
        {"p1.rpm.tar.gz", "./install.sh", 16, false, "install.sh -c p1.rpm.tar.gz -s", 23, 2},
        {"p1.rpm.tar.gz", "./install.sh", 1, false, "install.sh -c p1.rpm.tar.gz -s", 207, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file + " " + std::to_string(c.code));
        data_.reset();
        data_ = std::make_unique<installtest::AgentData>();
        fs::remove(record_);
        testsupport::writeFile(cache(c.file), "package");
        // With the command "./" the stub takes the file's own name; otherwise it takes the command
        // without "./", so "./install.sh" becomes install.sh.
        stub(c.command == "./" ? c.file : c.command.substr(2), c.code);
        InstallTask t;
        t.force = c.force;
        setPackages({{c.file, c.command}}, t);
        installPackages();
        // Exactly one recorded line means the installer ran once, with these arguments in this
        // order.
        EXPECT_EQ(recorded(), c.argv + "\n");
        const auto result = data_->entries(c.msgId);
        ASSERT_EQ(result.size(), 1u);
        EXPECT_EQ(result[0].result, c.cls);
        // The entry's text takes the class as its argument, and the package's status is set to the
        // same class.
        EXPECT_EQ(result[0].text, messageText(c.msgId, {std::to_string(c.cls)}));
        EXPECT_EQ(task().packages[0].status, c.cls);
    }
}

TEST_F(InstallStepTest, ToolLogsBecomeTheEntryData) {
    const std::string componentLog = root_.under("/var/dtx/Component.log");
    testsupport::writeFile(componentLog, std::string(500, 'a'));
    testsupport::writeFile(cache("cp1.vlexe"), "package");
    // The stub rewrites Component.log from 500 'a's to a "0" followed by 119 'b's. Under the
    // shrink rule, entry 23 gets only the 119 'b's under the component caption.
    stub("cp1.vlexe", 0, "printf '%s' 0" + std::string(119, 'b') + " > '" + componentLog + "'\n");
    setPackages({{"cp1.vlexe", "./"}});
    installPackages();
    EXPECT_EQ(data_->entries(23)[0].data,
              logged("\n\nComponent Execution Log Message:\n" + std::string(119, 'b')));

    data_.reset();
    data_ = std::make_unique<installtest::AgentData>();
    // The bundle log already holds "old\n". Only the line the install script appends shows up in
    // entry 23, under 1099's text.
    const std::string bundleLog = root_.under("/var/log/qvbavo.log");
    testsupport::writeFile(bundleLog, "old\n");
    testsupport::writeFile(cache("p1.rpm.tar.gz"), "bundle");
    // An install script with CR LF line ends still runs.
    testsupport::writeFile(cache("install.sh"),
                           "#!/bin/sh\r\necho \"$*\" >> '" + bundleLog + "'\r\nexit 0\r\n");
    setPackages({{"p1.rpm.tar.gz", "./install.sh"}});
    EXPECT_TRUE(installPackages());
    EXPECT_EQ(data_->entries(23)[0].data,
              logged("\n\n" + messageText(1099, {}) + "\n-c p1.rpm.tar.gz -s\n"));
}

// Packages with the same update-tool command share one call: both files follow -c, and force adds
// -f once. A single entry 23 names both files, each followed by a space, and the tool's 255 sets
// both statuses to 0.
TEST_F(InstallStepTest, BatchesOfTheUpdateToolAndOfDependencies) {
    stub("qvlod", 255);
    testsupport::writeFile(cache("a.src.rpm"), "s");
    testsupport::writeFile(cache("b.src.rpm"), "s");
    InstallTask forced;
    forced.force = 1;
    setPackages({{"a.src.rpm", "./qvlod"}, {"b.src.rpm", "./qvlod"}}, forced);
    installPackages();
    EXPECT_EQ(recorded(), "qvlod -f -s -c a.src.rpm -c b.src.rpm\n");
    ASSERT_EQ(data_->entries(23).size(), 1u);
    EXPECT_EQ(data_->entries(23)[0].text, messageText(23, {"0"}));
    EXPECT_EQ(data_->entries(23)[0].taskData, "<package fileName=\"a.src.rpm b.src.rpm \"/>");
    EXPECT_EQ(task().packages[0].status, 0);
    EXPECT_EQ(task().packages[1].status, 0);

    // depa is listed by the package manager already: it is upgraded on its own.
    cacheRpm("depa-1.0-1.noarch.rpm");
    cacheRpm("depb-1.0-1.noarch.rpm");
    // depa is installed straight into the test root first, so the later run finds it already
    // listed.
    ASSERT_EQ(OsUtil::runProcess({"/usr/bin/rpm", "--root", root_.path(), "--force-debian", "-i",
                                  cache("depa-1.0-1.noarch.rpm")}),
              0);
    data_.reset();
    data_ = std::make_unique<installtest::AgentData>();
    InstallTask deps;
    deps.installDependencies = 1;
    // With installDependencies, the "dep" packages not yet listed go in one batch, here depb
    // alone, named with a trailing comma. depa follows on its own, its command rewritten to "rpm
    // -Uvh ".
    setPackages({{"depa-1.0-1.noarch.rpm", "dep"}, {"depb-1.0-1.noarch.rpm", "dep"}}, deps);
    installPackages();  // the upgrade of depa to the same version fails: that is rpm's answer
    EXPECT_TRUE(rpmInstalled("depb"));
    EXPECT_EQ(task().packages[0].installCommand, "rpm -Uvh ");
    const auto starts = data_->entries(22);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0].taskData, "<package fileName=\"depb-1.0-1.noarch.rpm,\"/>");
    EXPECT_EQ(starts[1].taskData, "<package fileName=\"depa-1.0-1.noarch.rpm\"/>");
}

// The dependency batch names the packages its outputs speak of: after a failure those neither
// output mentions (216), after success those its error output mentions (213).
TEST_F(InstallStepTest, DependencyBatchNameScan) {
    // Each row gives rpm's exit code, its stdout and stderr, the result entry, the message whose
    // list is appended (0 for none), and the listed names. For example, the failing batch's error
    // says "ALPHA", which still counts for alpha, so only beta is listed under 216.
    struct Case {
        int exitCode;
        std::string out, err;
        int msgId, listMsgId;
        std::string listed;
    } cases[] = {
        {1, "Preparing...\n", "error: ALPHA-1.0-1 conflicts with file of omega\n", 207, 216,
         "beta-1.0-1.noarch.rpm\n"},
        {0, "Preparing...\nalpha\nbeta\n", "warning: beta: file left over\n", 23, 213,
         "beta-1.0-1.noarch.rpm\n"},
        {0, "Preparing...\n", "", 23, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.msgId);
        data_.reset();
        data_ = std::make_unique<installtest::AgentData>();
        // The package manager of this run: lists nothing installed, answers the batch as told.
        testsupport::writeFile(bin_->sub("rpm"), "#!/bin/sh\n[ \"$1\" = -qa ] && exit 0\nprintf '" +
                                                     c.out + "'\nprintf '" + c.err +
                                                     "' >&2\nexit " + std::to_string(c.exitCode) +
                                                     "\n");
        // The replaced wrapper answers -qa with nothing, so both packages count as not installed
        // and run together as one batch.
        chmod(bin_->sub("rpm").c_str(), 0755);
        InstallTask deps;
        deps.installDependencies = 1;
        setPackages({{"alpha-1.0-1.noarch.rpm", "dep"}, {"beta-1.0-1.noarch.rpm", "dep"}}, deps);
        installPackages();
        const auto done = data_->entries(c.msgId);
        ASSERT_EQ(done.size(), 1u);
        // Failure puts the blank line after the caption and success before it. .err follows after
        // a newline only when it is not empty, then comes the list under its message's text.
        std::string data = (c.exitCode != 0 ? "\nRedHat Packet Manager Log Message:\n\n"
                                            : "\n\nRedHat Packet Manager Log Message:\n") +
                           c.out + (c.err.empty() ? "" : "\n" + c.err);
        if (c.listMsgId != 0) data += "\n" + messageText(c.listMsgId, {}) + "\n" + c.listed;
        EXPECT_EQ(done[0].data, logged(data));
        EXPECT_EQ(done[0].taskData,
                  "<package fileName=\"alpha-1.0-1.noarch.rpm,beta-1.0-1.noarch.rpm,\"/>");
    }
}

// Reboot is allowed; r's stub exits 1 and f's stub exits 9. The reboot happens only when r runs
// before f fails: then rebootNeeded is 1, entry 62 is logged, and the shutdown stub records
// "shutdown -r +1".
TEST_F(InstallStepTest, RebootOnlyWhenAllowedAndBeforeTheFirstFailure) {
    root_.writeScript("/sbin/shutdown", "#!/bin/sh\necho \"shutdown $*\" >> '" + record_ + "'\n");
    for (bool rebootFirst : {true, false}) {
        SCOPED_TRACE(rebootFirst);
        data_.reset();
        data_ = std::make_unique<installtest::AgentData>();
        fs::remove(record_);
        testsupport::writeFile(cache("r.vlexe"), "x");
        testsupport::writeFile(cache("f.vlexe"), "x");
        stub("r.vlexe", 1);
        stub("f.vlexe", 9);
        InstallTask t;
        t.rebootAllowed = 1;
        if (rebootFirst)
            setPackages({{"r.vlexe", "./"}, {"f.vlexe", "./"}}, t);
        else
            setPackages({{"f.vlexe", "./"}, {"r.vlexe", "./"}}, t);
        EXPECT_FALSE(installPackages());
        EXPECT_EQ(data_->entries(24)[0].result, 0);
        EXPECT_EQ(task().rebootNeeded, rebootFirst ? 1 : 0);
        EXPECT_EQ(data_->entries(62).size(), rebootFirst ? 1u : 0u);
        EXPECT_EQ(recorded().find("shutdown -r +1") != std::string::npos, rebootFirst);
    }
}

// At this scale the 30-minute limit passes while the stub sleeps, so entry 203 gives the limit as
// 1800 (30 × 60) and the package's status is 0.
TEST_F(InstallStepTest, TimeOutAndEmptyTask) {
    OsUtil::setTimeScaleForTests(0.0002);  // 30 minutes: 0.36 s
    setInstallTimeoutMinutes(30);
    testsupport::writeFile(cache("slow.vlexe"), "x");
    stub("slow.vlexe", 0, "sleep 30\n");
    setPackages({{"slow.vlexe", "./"}});
    EXPECT_FALSE(installPackages());
    const auto timedOut = data_->entries(203);
    ASSERT_EQ(timedOut.size(), 1u);
    EXPECT_EQ(timedOut[0].text, messageText(203, {"1800"}));
    EXPECT_EQ(task().packages[0].status, 0);

    data_.reset();
    data_ = std::make_unique<installtest::AgentData>();
    // An empty package list still succeeds, with one entry 24 carrying result 3 and empty data.
    setPackages({});
    EXPECT_TRUE(installPackages());
    ASSERT_EQ(data_->entries(24).size(), 1u);
    EXPECT_EQ(data_->entries(24)[0].result, 3);
    EXPECT_EQ(data_->entries(24)[0].data, "");
}

// From startInstall to the completion events and the restarts, with the real thread.
TEST_F(InstallStepTest, RoadFromStartToRestarts) {
    // The test package is offered as qvkta-7.4.0-1.noarch.rpm; that name makes the run call both
    // init.d restart scripts after installing it.
    fs::copy_file(packages() + "/good-1.0-1.noarch.rpm", repoDir_ + "/qvkta-7.4.0-1.noarch.rpm");
    // Each script records its $0, its arguments and the two environment variables it was started
    // with.
    const std::string envLine =
        "echo \"$0 $* completed=$QVKTAINSTALLCOMPLETED selfonly=$QVKTAINSTALLSELFONLY\" >> '" +
        record_ + "'\n";
    root_.writeScript("/etc/init.d/qvwrxd", "#!/bin/sh\n" + envLine);
    // qvkta's script exits 1, so this road covers a failing restart: entry 71 with 252's text, not
    // 70.
    root_.writeScript("/etc/init.d/qvkta", "#!/bin/sh\n" + envLine + "exit 1\n");
    configure("event-answer=200");
    ASSERT_TRUE(initInstallThread());
    InstallTask t;
    t.taskId = "KTAROAD";
    t.repositoryHost = host_->address();
    t.eventUrl = url("/events");
    t.eventStylesheet = data_->eventStylesheet();
    PackageEntry e;
    e.fileName = "qvkta-7.4.0-1.noarch.rpm";
    t.packages.push_back(e);
    ASSERT_TRUE(startInstall(t));
    // Polls for up to 600 × 50 ms, that is 30 s, for the thread to finish.
    for (int i = 0; i < 600 && isInstallBusy(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(isInstallBusy());
    stopInstallThread();

    EXPECT_TRUE(rpmInstalled("good"));
    const std::vector<int> got = ids();
    for (int id : {20, 21, 25, 22, 23, 24, 71})
        EXPECT_NE(std::find(got.begin(), got.end(), id), got.end()) << id;
    EXPECT_EQ(data_->entries(71)[0].text, messageText(71, {"KTAROAD"}));
    EXPECT_EQ(data_->entries(71)[0].data, messageText(252, {}));
    EXPECT_EQ(requestsTo("/events").size(), 2u);  // download, then install
    // The downloaded package no longer stays in the cache after the run.
    EXPECT_FALSE(fs::exists(cache("qvkta-7.4.0-1.noarch.rpm")));
    const std::string etc = root_.path() + "/etc/init.d/";
    EXPECT_EQ(recorded(), etc + "qvwrxd restart completed=yes selfonly=yes\n" + etc +
                              "qvkta restart completed=yes selfonly=yes\n");
    // The scripts saw completed=yes, yet the variable is not left set in this test process.
    EXPECT_EQ(getenv("QVKTAINSTALLCOMPLETED"), nullptr);
    EXPECT_EQ(task().packages[0].status, 1);
}

// Runs one task on the real install thread until it is no longer busy.
void runOnThread(const InstallTask& t) {
    // Waits up to 1200 × 50 ms, that is 60 s. A failed ASSERT here only returns from this helper,
    // so the caller's test goes on.
    ASSERT_TRUE(startInstall(t));
    for (int i = 0; i < 1200 && isInstallBusy(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(isInstallBusy());
}

// A cancel while the first of two components runs: the second is not run, and the cancel
// reports the end itself, once: entry 24 with result 0, argument "0" and the text of 601, and
// one InstallComplete event.
TEST_F(InstallStepTest, CancelDuringARunReportsItsEndOnce) {
    // The first script touches `up`, then sleeps a second, giving the test a window to cancel
    // while it runs. Each .mnf names its component's file.
    const std::string up = root_.under("/first-up");
    offer("first.vlexe",
          "#!/bin/sh\necho first >> '" + record_ + "'\ntouch '" + up + "'\nsleep 1\n");
    offer("first.mnf", "<m><filename>first.vlexe</filename></m>");
    offer("second.vlexe", "#!/bin/sh\necho second >> '" + record_ + "'\n");
    offer("second.mnf", "<m><filename>second.vlexe</filename></m>");
    configure("event-answer=200");
    ASSERT_TRUE(initInstallThread());
    InstallTask t;
    t.taskId = "KTACANCEL";
    t.repositoryHost = host_->address();
    t.eventUrl = url("/events");
    t.eventStylesheet = data_->eventStylesheet();
    for (const char* name : {"first.vlexe", "second.vlexe"}) {
        PackageEntry e;
        e.fileName = name;
        t.packages.push_back(e);
    }
    ASSERT_TRUE(startInstall(t));
    // Waits up to 60 s for the first component to start.
    for (int i = 0; i < 1200 && !fs::exists(up); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(up));
    // The busy check right after this expects cancelInstall to return only once the thread is no
    // longer busy.
    cancelInstall();
    EXPECT_FALSE(isInstallBusy());
    stopInstallThread();

    EXPECT_EQ(recorded(), "first\n");
    const auto ends = data_->entries(24);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].taskId, "KTACANCEL");
    EXPECT_EQ(ends[0].result, 0);
    EXPECT_EQ(ends[0].text, messageText(24, {"0"}));
    EXPECT_EQ(ends[0].data, messageText(601, {}));
    // Neither 922 nor 923 is logged as an entry of its own.
    EXPECT_TRUE(data_->entries(922).empty() && data_->entries(923).empty());
    int installComplete = 0;
    for (const auto& r : requestsTo("/events"))
        if (r.body.find("InstallComplete") != std::string::npos) ++installComplete;
    EXPECT_EQ(installComplete, 1);
    EXPECT_EQ(requestsTo("/events").size(), 2u);  // DownloadComplete before it
}

// The agent's own package alone: the restarts see QVKTAINSTALLSELFONLY only while at most 35
// packages were installed since the start; a restart that succeeds logs entry 70.
TEST_F(InstallStepTest, SelfUpdateRestartsAndTheSelfOnlyLimit) {
    // Each case sets installedPackageCount before the run. 34 plus this package stays within 35,
    // so selfonly is yes; 35 plus this package makes 36, so the variable is empty.
    fs::copy_file(packages() + "/good-1.0-1.noarch.rpm", repoDir_ + "/qvkta-7.4.0-1.noarch.rpm");
    root_.writeScript(
        "/etc/init.d/qvkta",
        "#!/bin/sh\necho \"$0 $* selfonly=$QVKTAINSTALLSELFONLY\" >> '" + record_ + "'\nexit 0\n");
    struct Case {
        int before;
        std::string selfOnly;
    } cases[] = {{34, "yes"}, {35, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before);
        data_.reset();
        data_ = std::make_unique<installtest::AgentData>();
        fs::remove(record_);
        ASSERT_TRUE(initInstallThread());
        {
            // Written under InstallLock, as setTask writes the task.
            InstallLock lock;
            installEngine().installedPackageCount = c.before;
        }
        InstallTask t;
        t.taskId = "KTASELF";
        t.repositoryHost = host_->address();
        t.eventStylesheet = data_->eventStylesheet();
        PackageEntry e;
        e.fileName = "qvkta-7.4.0-1.noarch.rpm";
        t.packages.push_back(e);
        runOnThread(t);
        stopInstallThread();
        EXPECT_EQ(recorded(),
                  root_.path() + "/etc/init.d/qvkta restart selfonly=" + c.selfOnly + "\n");
        // The restart exits 0: entry 70 with empty data, and no 71.
        const auto restarted = data_->entries(70);
        ASSERT_EQ(restarted.size(), 1u);
        EXPECT_EQ(restarted[0].text, messageText(70, {"KTASELF"}));
        EXPECT_EQ(restarted[0].data, "");
        EXPECT_TRUE(data_->entries(71).empty());
    }
}

}  // namespace
