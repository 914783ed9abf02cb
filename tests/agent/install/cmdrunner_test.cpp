// The command runner against real shells and processes: exit statuses, the time-out through
// the clock seam, and the killing of a hung command's processes (the package manager first).
#include "agent/install/cmdrunner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "agent/install/instthrd.h"
#include "foundation/clock.h"
#include "foundation/hostinfo.h"
#include "tests/support/tempdir.h"
#include "tests/support/temproot.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kScale = 0.04;  // 1 minute of time-out waits 2.4 s, a 5 s pause 0.2 s

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class CommandRunnerTest : public testsupport::TempRootTest {
protected:
    CommandRunnerTest() {
        OsUtil::setTimeScaleForTests(kScale);
        setInstallTimeoutMinutes(1);
        record_ = root_.under("/rec.txt");
        root_.writeScript("/stubs/parent.sh",
                          "#!/bin/sh\n"
                          "trap 'echo parent TERM >> \"$1\"; exit 0' TERM\n"
                          "echo \"parent up $$\" >> \"$1\"\n"
                          "\"$(dirname \"$0\")/child.sh\" \"$1\" &\n"
                          "[ -n \"$2\" ] && \"$2\" \"$1\" &\n"
                          "sleep 1000 &\n"
                          "wait\n");
        root_.writeScript("/stubs/child.sh",
                          "#!/bin/sh\n"
                          "trap 'echo child TERM >> \"$1\"; exit 0' TERM\n"
                          "echo \"child up $$\" >> \"$1\"\n"
                          "\"$(dirname \"$0\")/grandchild.sh\" \"$1\" &\n"
                          "sleep 1000 &\n"
                          "wait\n");
        // Ignores SIGTERM (records it) until SIGKILL ends it. It waits in the shell's own `wait`,
        // which a trapped signal interrupts at once: a foreground sleep would hold the record
        // back until it ended, past the SIGKILL on a loaded machine.
        root_.writeScript("/stubs/grandchild.sh",
                          "#!/bin/sh\n"
                          "trap 'echo grandchild TERM >> \"$1\"' TERM\n"
                          "echo \"grandchild up $$\" >> \"$1\"\n"
                          "while :; do sleep 1 & wait $!; done\n");
        setKillObserverForTests([this](int pid, int sig) {
            const bool there = present(pid);
            std::lock_guard<std::mutex> guard(mutex_);
            signals_.push_back({pid, sig, Clock::now(), there});
        });
    }
    ~CommandRunnerTest() override {
        // A failed test may leave stubs that ignore SIGTERM: they would hold the test's output
        // open long after it ended.
        endStrayProcesses();
        setKillObserverForTests(nullptr);
        setInstallTimeoutMinutes(30);
        OsUtil::setTimeScaleForTests(1.0);
    }

    // The stubs' record: who started with which pid ("<who> up <pid>"), who got SIGTERM.
    std::map<std::string, int> started() const {
        std::map<std::string, int> out;
        std::istringstream in(testsupport::readFile(record_));
        std::string who, kind;
        while (in >> who >> kind)
            if (kind == "up") in >> out[who];
        return out;
    }
    std::vector<std::string> terminated() const {
        std::vector<std::string> out;
        std::istringstream in(testsupport::readFile(record_));
        std::string who, kind;
        while (in >> who >> kind) {
            if (kind == "TERM") out.push_back(who);
            if (kind == "up") in >> kind;
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    // Kills the process group of every stub the record names that still runs.
    void endStrayProcesses() const {
        for (const auto& [who, pid] : started()) {
            const std::string cmdline =
                testsupport::readFile("/proc/" + std::to_string(pid) + "/cmdline");
            if (cmdline.find(root_.path()) == std::string::npos) continue;  // not ours (now)
            const pid_t group = getpgid(pid);
            if (group > 1 && group != getpgrp()) kill(-group, SIGKILL);
        }
    }
    // The killer's signals as it sent them.
    struct Sent {
        int pid, signal;
        Clock::time_point at;
        bool there;  // the process was still there (running, or ended and not yet reaped)
    };
    static bool present(int pid) {
        return !testsupport::readFile("/proc/" + std::to_string(pid) + "/stat").empty();
    }
    // The stubs of a hung tree: the grandchild survives SIGTERM, the others end on it. A process
    // still there when the pause after its SIGTERM is over gets SIGKILL, whether it survived or
    // is only slow to end (a loaded machine may not have run it since): so the grandchild got
    // SIGKILL, every SIGKILL found its process still there and came no sooner than the pause
    // after the last SIGTERM to that process, and each other stub recorded its SIGTERM or was
    // killed before it ran.
    void expectOnlyWhatWasLeftKilled() {
        const auto up = started();
        const auto sent = signalsSent();
        const std::vector<std::string> termed = terminated();
        std::set<int> killed;
        for (std::size_t i = 0; i < sent.size(); ++i) {
            const Sent& s = sent[i];
            if (s.signal != SIGKILL) continue;
            killed.insert(s.pid);
            EXPECT_TRUE(s.there) << "SIGKILL to " << s.pid << ", which had ended";
            const auto term =
                std::find_if(sent.rend() - static_cast<std::ptrdiff_t>(i), sent.rend(),
                             [&](const Sent& t) { return t.pid == s.pid && t.signal == SIGTERM; });
            if (term == sent.rend()) {
                ADD_FAILURE() << "SIGKILL to " << s.pid << " without a SIGTERM before it";
                continue;
            }
            EXPECT_GE(seconds(s.at - term->at), 5 * kScale * 0.9)
                << "SIGKILL to " << s.pid << " sooner than the pause after its SIGTERM";
        }
        ASSERT_EQ(up.size(), 4u) << testsupport::readFile(record_);
        EXPECT_EQ(killed.count(up.at("grandchild")), 1u);
        for (const auto& [who, pid] : up) {
            const bool recorded = std::find(termed.begin(), termed.end(), who) != termed.end();
            EXPECT_TRUE(recorded || killed.count(pid)) << who;
        }
    }
    std::vector<Sent> signalsSent() {
        std::lock_guard<std::mutex> guard(mutex_);
        return signals_;
    }
    // Installs the compiled package-manager stand-in at a path under the root.
    std::string installRpmStub(const std::string& absPath) {
        const std::string target = root_.under(absPath);
        fs::create_directories(fs::path(target).parent_path());
        fs::copy_file(testsupport::binaryDir() + "/tests/install_rpmstub", target);
        return target;
    }
    std::string hangCommand(const std::string& rpmPath) const {
        return OsUtil::shellQuote(root_.under("/stubs/parent.sh")) + " " +
               OsUtil::shellQuote(record_) + " " + OsUtil::shellQuote(rpmPath);
    }

    std::string record_;
    std::mutex mutex_;
    std::vector<Sent> signals_;
};

// Gone, or a zombie nobody reaped, within a few seconds (a signal is delivered asynchronously).
bool ended(int pid) {
    for (int i = 0; i < 100; ++i) {
        const std::string stat = testsupport::readFile("/proc/" + std::to_string(pid) + "/stat");
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

TEST_F(CommandRunnerTest, ExitStatusRule) {
    struct Case {
        std::string command, workingDir;
        int status;
    } cases[] = {
        {"exit 0", "", 0},
        {"exit 3", "", 3},
        {"exit 255", "", 255},
        {"kill -KILL $$", "", 15},                    // the shell ended by a signal
        {"exit 0", root_.under("/no/such/dir"), 15},  // the shell never started
        {"pwd > out.txt", root_.path(), 0},           // its own working directory
    };
    const std::string ownDir = fs::current_path();
    for (const Case& c : cases) {
        EXPECT_EQ(runInstallCommand(c.command, c.workingDir), CommandOutcome::Finished)
            << c.command;
        EXPECT_EQ(getLastExitStatus(), c.status) << c.command;
    }
    EXPECT_EQ(testsupport::readFile(root_.under("/out.txt")), root_.path() + "\n");
    EXPECT_EQ(fs::current_path(), ownDir);
}

// A hung tree with the package manager at the root's /bin/rpm: it is ended first, the rest 10 s
// later, SIGKILL 5 s after that only to the one that ignored SIGTERM. Another child of the
// test process is left alone.
TEST_F(CommandRunnerTest, HungTreePackageManagerFirst) {
    const pid_t bystander = OsUtil::startProcess({"/bin/sleep", "30"});
    ASSERT_GT(bystander, 0);
    const std::string rpm = installRpmStub("/bin/rpm");

    const auto start = Clock::now();
    auto run = std::async(std::launch::async, [&] { return runInstallCommand(hangCommand(rpm)); });
    // 60 s time-out plus 15 s of pauses, scaled: a sleep is never shorter than asked, so the least
    // is a bound a loaded machine keeps. The guard, far above the 3 s scaled and below the 75 s
    // unscaled, only tells the one from the other.
    if (run.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the command still ran after the guard";
        endStrayProcesses();
    }
    EXPECT_EQ(run.get(), CommandOutcome::TimedOut);
    EXPECT_GE(seconds(Clock::now() - start), 75 * kScale * 0.9);
    EXPECT_EQ(getLastExitStatus(), 0);

    expectOnlyWhatWasLeftKilled();
    const auto up = started();
    const auto sent = signalsSent();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0].pid, up.at("rpm"));
    EXPECT_EQ(sent[0].signal, SIGTERM);
    // The rest get SIGTERM 10 s later; a SIGKILL comes no sooner than 5 s after the first
    // SIGTERM (and the pause after its own process's, above).
    for (std::size_t i = 1; i < sent.size(); ++i) {
        if (sent[i].signal == SIGTERM && sent[i].pid != up.at("rpm")) {
            EXPECT_GE(seconds(sent[i].at - sent[0].at), 10 * kScale * 0.9);
        }
        if (sent[i].signal == SIGKILL) {
            EXPECT_GE(seconds(sent[i].at - sent[0].at), 5 * kScale * 0.9);
        }
    }
    EXPECT_TRUE(ended(up.at("grandchild")));

    EXPECT_EQ(kill(bystander, 0), 0);
    kill(bystander, SIGKILL);
    OsUtil::waitProcess(bystander);
}

// The same tree with the package manager elsewhere: nothing is special, every process gets
// SIGTERM at once, SIGKILL 5 s later only to the survivor. "At once" is measured against the
// pause itself, so that a loaded machine slows both alike: the SIGTERMs lie closer together than
// the last of them to the SIGKILL (a 10 s pause between them would put them twice as far apart).
TEST_F(CommandRunnerTest, HungTreeWithoutPackageManagerAtTheRootPath) {
    const std::string rpm = installRpmStub("/usr/bin/rpm");
    EXPECT_EQ(runInstallCommand(hangCommand(rpm)), CommandOutcome::TimedOut);
    expectOnlyWhatWasLeftKilled();
    const auto sent = signalsSent();
    ASSERT_FALSE(sent.empty());
    Clock::time_point lastTerm = sent[0].at, firstKill = Clock::time_point::max();
    for (const Sent& s : sent) {
        if (s.signal == SIGTERM) lastTerm = std::max(lastTerm, s.at);
        if (s.signal == SIGKILL) {
            firstKill = std::min(firstKill, s.at);
            EXPECT_GE(seconds(s.at - sent[0].at), 5 * kScale * 0.9);
        }
    }
    EXPECT_LT(lastTerm - sent[0].at, firstKill - lastTerm);
}

// A tree the killer never reached (as when a test fails before its time-out ends) is gone
// once the fixture's tear-down has run.
TEST_F(CommandRunnerTest, TearDownEndsAStrayTree) {
    const std::string rpm = installRpmStub("/usr/bin/rpm");
    OsUtil::ProcessOptions ownGroup;
    ownGroup.newProcessGroup = true;
    const pid_t shell = OsUtil::startProcess({OsUtil::kShell, "-c", hangCommand(rpm)}, ownGroup);
    ASSERT_GT(shell, 0);
    for (int i = 0; i < 200 && started().size() < 4; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto up = started();
    ASSERT_EQ(up.size(), 4u) << testsupport::readFile(record_);
    endStrayProcesses();
    OsUtil::waitProcess(shell);
    for (const auto& [who, pid] : up) EXPECT_TRUE(ended(pid)) << who;
    // Its sleeping helpers, in the same group, too.
    bool groupGone = false;
    for (int i = 0; i < 100 && !groupGone; ++i) {
        groupGone = kill(-shell, 0) != 0;
        if (!groupGone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(groupGone);
    EXPECT_TRUE(terminated().empty());  // SIGKILL: no trap ran
}

// A runner abandoned on its time-out ends later; its end never counts for the next command.
TEST_F(CommandRunnerTest, LateCompletionDoesNotEndTheNextWait) {
    EXPECT_EQ(runInstallCommand("trap '' TERM; sleep 1000 & wait"), CommandOutcome::TimedOut);
    const auto start = Clock::now();
    EXPECT_EQ(runInstallCommand("sleep 0.5; exit 7"), CommandOutcome::Finished);
    EXPECT_EQ(getLastExitStatus(), 7);
    EXPECT_GE(seconds(Clock::now() - start), 0.45);
}

}  // namespace
