// Install road benchmark (not a test): the parts of an install run of 10 small rpms, a
// component and a bundle, below a temporary root:
//  1. each install command through runInstallCommand beside the same shell line run directly
//     (the real rpm into two scratch databases, stub component and bundle installers);
//  2. the ignore-list rewrite with a component and a bundle item;
//  3. the completion event posted to the management-host stand-in over loopback HTTPS;
//  4. the fixed pauses of the road, listed apart (not slept).
// The download step is measured by downloadbench.   installroadbench
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "agent/install/cmdrunner.h"
#include "agent/install/ignorelist.h"
#include "agent/install/installconst.h"
#include "agent/install/instthrd.h"
#include "agent/install/jyhttpevent.h"
#include "agent/inventory/invhandler.h"
#include "corlink/corlink.h"
#include "foundation/hostinfo.h"
#include "foundation/ktlog.h"
#include "foundation/paths.h"
#include "foundation/root.h"
#include "foundation/xmlplatform.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Elapsed time since `start` on the steady clock, in fractional milliseconds, so wall-clock
// changes during a run do not skew the figures.
double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary stream is flushed and closed at the end of its statement, so the script is
// complete on disk before `chmod` makes it runnable.
void writeAll(const std::string& path, const std::string& text, bool executable = false) {
    std::ofstream(path, std::ios::binary) << text;
    if (executable) chmod(path.c_str(), 0755);
}

// A folder holding "rpm": the real one into its own database below the root.
std::string rpmWrapper(const std::string& dir, const std::string& rpmRoot) {
    fs::create_directories(dir);
    fs::create_directories(rpmRoot);
    // The wrapper passes every argument through with its own `--root`, so the PATH order alone
    // picks the database; giving the runner and the direct run separate databases keeps either
    // from finding a package the other already installed.
    writeAll(dir + "/rpm",
             "#!/bin/sh\nexec /usr/bin/rpm --root '" + rpmRoot + "' --force-debian \"$@\"\n", true);
    return dir;
}

pid_t startStandIn(const std::string& work, int& port) {
    const std::string out = work + "/ready.txt";
    OsUtil::ProcessOptions options;
    options.stdoutFile = out;
    const pid_t pid = OsUtil::startProcess(
        {"/usr/bin/python3", std::string(KTA_SOURCE_DIR) + "/tools/mgmthost/mgmthost.py", "serve",
         "--certs", std::string(KTA_BINARY_DIR) + "/tools/mgmthost/certs", "--workdir",
         work + "/work", "--no-login"},
        options);
    for (int i = 0; i < 600 && pid > 0; ++i) {
        const std::string text = readAll(out);
        const std::size_t at = text.find(" https=");
        if (at != std::string::npos) {
            // 7 is the length of " https="; `atoi` stops at the first non-digit, so "
            // https=8443\n" gives 8443.
            port = std::atoi(text.c_str() + at + 7);
            return pid;
        }
        usleep(100000);
    }
    return -1;
}

// `name` labels the output row and the log entry; `line` is a shell line run with the cache as its
// working directory.
struct Command {
    std::string name, line;
};

}  // namespace

int main() {
    // `mkdtemp` fills in the XXXXXX in place, so the buffer becomes the root's path.
    char rootTemplate[] = "/tmp/installroadbench-XXXXXX";
    if (!mkdtemp(rootTemplate)) return 1;
    const std::string root = rootTemplate;
    // Must come before the path helpers below, which resolve below this root once it is set.
    OsUtil::setRootForTests(root);
    const std::string data = std::string(KTA_SOURCE_DIR) + "/data/";
    fs::copy_file(data + "ktagent.msg", OsUtil::getMessageFilePath().str());
    const std::string etc = OsUtil::getEtcDir().str();
    fs::create_directories(etc + "sm/xsl");
    fs::create_directories(etc + "sm/xsl.en");
    fs::copy_file(data + "identity.xsl", etc + "sm/xsl/identity.xsl");
    fs::copy_file(data + "sm/xsl.en/jyevent.xsl", etc + "sm/xsl.en/jyevent.xsl");
    // The cache path is joined to file names without a separator, so it is taken to end with one.
    const std::string cache = getInstallCacheDir();
    fs::create_directories(cache);

    // Ten small rpms from the tests' package script, a component and a bundle installer.
    const std::string pkgs = root + "/pkgs";
    // Builds 10 packages into `pkgs`; if the script fails, the run stops before anything is timed.
    if (OsUtil::runProcess(
            {OsUtil::kShell,
             std::string(KTA_SOURCE_DIR) + "/tests/agent/install/tools/make_packages.sh", pkgs,
             "10"}) != 0) {
        std::fprintf(stderr, "installroadbench: the packages were not built\n");
        return 1;
    }
    std::vector<Command> commands;
    for (int i = 0; i < 10; ++i) {
        const std::string f = "bench" + std::to_string(i) + "-1.0-1.noarch.rpm";
        fs::copy_file(pkgs + "/" + f, cache + f);
        // Each rpm line carries the manager environment prefix and sends its output to per-package
        // .out and .err files in the cache, as an install run would.
        commands.push_back({f, std::string(InstallConst::kManagerEnvironment) + "rpm -Uvh " + f +
                                   " > " + f + ".out 2> " + f + ".err"});
    }
    // Component stub: appends its arguments to cp1.log and always exits 0.
    writeAll(cache + "cp1.vlexe", "#!/bin/sh\necho \"cp1 $*\" >> cp1.log\nexit 0\n", true);
    commands.push_back({"cp1.vlexe", "./cp1.vlexe -s > /dev/null"});
    fs::copy_file(pkgs + "/qvbavo-1.0.linux.tar.gz", cache + "qvbavo-1.0.linux.tar.gz");
    // Bundle stub: `$2` is the archive named after `-c`, so it unpacks only README from that
    // archive, then logs.
    writeAll(cache + "install.sh",
             "#!/bin/sh\ntar xzf \"$2\" -C . README && echo \"install.sh $*\" >> qvbavo.log\n",
             true);
    commands.push_back({"qvbavo-1.0.linux.tar.gz",
                        "./install.sh -c qvbavo-1.0.linux.tar.gz </dev/null >/dev/null 2>&1"});

    const std::string path = getenv("PATH");
    const std::string runnerBin = rpmWrapper(root + "/bin-runner", root + "/rpmroot-runner");
    const std::string directBin = rpmWrapper(root + "/bin-direct", root + "/rpmroot-direct");
    std::printf("Install commands (ms): runner, direct, runner overhead\n");
    double runnerTotal = 0, directTotal = 0;
    int failures = 0;
    for (const Command& c : commands) {
        // PATH is set again before each command, because the lines call plain `rpm` and each side
        // must reach its own wrapper.
        setenv("PATH", (runnerBin + ":" + path).c_str(), 1);
        auto t = Clock::now();
        // A command counts as failed unless the runner reports Finished with exit status 0; its
        // time is recorded either way.
        if (runInstallCommand(c.line, cache) != CommandOutcome::Finished ||
            getLastExitStatus() != 0)
            ++failures;
        const double runner = msSince(t);
        setenv("PATH", (directBin + ":" + path).c_str(), 1);
        OsUtil::ProcessOptions options;
        options.workingDir = cache;
        t = Clock::now();
        // Failures from both sides go to one counter, so one command can count twice.
        if (OsUtil::runProcess({OsUtil::kShell, "-c", c.line}, options) != 0) ++failures;
        const double direct = msSince(t);
        runnerTotal += runner;
        directTotal += direct;
        // The overhead column can be negative when the direct run happens to be slower.
        std::printf("  %-26s %8.1f %8.1f %8.2f\n", c.name.c_str(), runner, direct, runner - direct);
    }
    setenv("PATH", path.c_str(), 1);
    // 12 commands: 10 rpms, the component and the bundle.
    std::printf("  %-26s %8.1f %8.1f %8.2f%s\n", "all 12", runnerTotal, directTotal,
                runnerTotal - directTotal, failures ? "  (some failed)" : "");

    // The ignore list: one component and one bundle found in the extended inventory.
    Xml::XalanScope xalan;
    inv_handler::initInventory();
    // The extended inventory lists both package names under keys K1 and K2, so both items added
    // below are found in it.
    writeAll(cache + "srextinv.xml",
             "<softwareInventory><installedSoftware><swItemList>"
             "<swItem><key>K1</key><installedVer>1.5</installedVer><availableVersions>"
             "<availableVersion><package>cp1.vlexe</package></availableVersion>"
             "</availableVersions></swItem>"
             "<swItem><key>K2</key><installedVer>2.0</installedVer><availableVersions>"
             "<availableVersion><package>qvbavo-1.0.linux.tar.gz</package></availableVersion>"
             "</availableVersions></swItem></swItemList></installedSoftware>"
             "</softwareInventory>");
    // The measured span covers construction, load, both additions and the rewrite.
    auto t = Clock::now();
    IgnoreList ignore;
    ignore.load();
    // The flag is true for the component item and false for the bundle item.
    ignore.addItem("cp1.vlexe", true);
    ignore.addItem("qvbavo-1.0.linux.tar.gz", false);
    const bool rewritten = ignore.rewrite();
    const double ignoreMs = msSince(t);
    std::printf("\nIgnore list load, 2 items, rewrite (ms) %8.1f%s\n", ignoreMs,
                rewritten ? "" : "  (failed)");

    // The completion event: the log holds the run's start, 12 command entries and its end.
    int port = 0;
    const pid_t standIn = startStandIn(root, port);
    if (standIn < 0) {
        std::fprintf(stderr, "installroadbench: the stand-in did not start\n");
        return 1;
    }
    fs::create_directories(root + "/corlink");
    CorlinkSetCADirectory((std::string(KTA_BINARY_DIR) + "/tools/mgmthost/certs").c_str());
    CorlinkInit((root + "/corlink").c_str(), (root + "/corlink").c_str());
    // The log is cleared first so the event carries only these 14 entries, all under the task id
    // the event is built with below.
    ktLog::Instance()->Clear();
    ktLog::Instance()->Write(KTALog::TaskEvent(20, "KTABENCH", ""));
    for (const Command& c : commands)
        ktLog::Instance()->Write(
            KTALog::TaskEvent(21, "KTABENCH", "<package fileName=\"" + c.name + "\"/>"));
    ktLog::Instance()->Write(KTALog::TaskEvent(24, "KTABENCH", ""));
    const std::string eventUrl = "https://127.0.0.1:" + std::to_string(port) + "/events";
    t = Clock::now();
    InstallCompleteEvent event("KTABENCH", "", etc + "sm/xsl.en/jyevent.xsl", eventUrl, 1);
    const bool sent = event.send();
    const double postMs = msSince(t);
    std::printf("Completion event post (ms)            %8.1f%s\n", postMs,
                sent ? "" : "  (not sent)");

    // These pauses are only printed, so none of the times above include them.
    std::printf(
        "\nFixed pauses (s, not slept): after download %d, before restarts %d, "
        "before reboot %d\n",
        InstallConst::kAfterDownloadPauseSeconds, InstallConst::kBeforeRestartPauseSeconds,
        InstallConst::kRebootPauseSeconds);

    kill(standIn, SIGTERM);
    OsUtil::waitProcess(standIn);
    CorlinkTerm();
    inv_handler::terminateInventory();
    fs::remove_all(root);
    // Exits 0 only when every command succeeded on both sides, the rewrite succeeded and the event
    // was sent.
    return failures == 0 && rewritten && sent ? 0 : 1;
}
