/*
 * Runs the install half of a run. It copies the task's settings, makes package files and bundle
 * scripts executable, runs the dependency rpm batch (when asked) and the update tool batch for
 * source rpms, then runs each remaining package alone, recording not-needed components and bundles
 * in the ignore list. Every entry is read as a copy and changed through short holds of the install
 * lock, never held across a command. Unless a cancel request stops the pass, the entries' classes
 * then give the run's result code, which is logged, sent to the event URL when one is set, and may
 * be followed by a reboot.
 */
#include "agent/install/installstep.h"

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <vector>

#include "agent/core/obelclient.h"
#include "agent/install/cmdrunner.h"
#include "agent/install/enginestate.h"
#include "agent/install/ignorelist.h"
#include "agent/install/installconst.h"
#include "agent/install/instnames.h"
#include "agent/install/instthrd.h"
#include "agent/install/jyhttpevent.h"
#include "agent/install/resultclass.h"
#include "foundation/clock.h"
#include "foundation/hostinfo.h"
#include "foundation/ktlog.h"
#include "foundation/paths.h"
#include "foundation/smcfg.h"

namespace {

using namespace InstallConst;
using OsUtil::shellQuote;

bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// A file name where an argument could be taken for an option: "./NAME", quoted.
std::string fileWord(const std::string& name) { return shellQuote("./" + name); }

std::string messageText(int msgId) {
    return ktLog::GetMessageText(msgId, ktLog::NoArgs, uString()).str();
}

// The task settings the step needs, copied once under the install lock so the commands run without
// it.
struct Step {
    std::string taskId, eventUrl, logUrl, stylesheet;
    bool rebootAllowed = false, force = false, installDependencies = false;
    std::string cache;
    std::string switches;
};

// Index i is below the package count taken at the step's start. The lock is held only for the
// change itself, never across a command.
void withEntry(std::size_t i, const std::function<void(PackageEntry&)>& change) {
    InstallLock lock;
    change(installEngine().currentInstallTask.packages[i]);
}

PackageEntry entryCopy(std::size_t i) {
    InstallLock lock;
    return installEngine().currentInstallTask.packages[i];
}

void setSelfUpdate() {
    InstallLock lock;
    installEngine().currentInstallTask.selfUpdate = 1;
}

void writeTaskEvent(int msgId, const Step& s, const std::string& subject,
                    const std::vector<std::string>& args, const std::string& data = "",
                    int result = -1) {
    KTALog::TaskEvent event(msgId, s.taskId, packageTaskData(subject));
    for (const std::string& a : args) event.args.push_back(uString(a));
    event.data = data;
    event.resultCode = result;
    ktLog::Instance()->Write(event);
}

// Output sections of a package-manager command (".out" and ".err", or the batch's files); a
// section whose text is empty is left out, the caption with it.
std::string managerData(int cls, const std::string& outFile, const std::string& errFile) {
    // A failed command's output follows its caption after a blank line; a successful one's caption
    // is preceded by a blank line. The error text is added after a single newline and has no
    // caption of its own.
    const std::string out = readWholeText(outFile), err = readWholeText(errFile);
    std::string data;
    if (!out.empty())
        data = cls == kClassFailed ? std::string("\n") + kRpmCaption + "\n\n" + out
                                   : std::string("\n\n") + kRpmCaption + "\n" + out;
    if (!err.empty()) data += "\n" + err;
    return data;
}

// Logs a command that did not finish: not started or timed out. True when it did finish.
bool handleUnfinished(CommandOutcome outcome, const Step& s, const std::string& subject, bool batch,
                      const std::vector<std::size_t>& members) {
    if (outcome == CommandOutcome::Finished) return true;
    // Every member is marked failed. A command that never started is logged with the last exit
    // status and the not-started text, with result 0. A timed-out one is logged with the time-out
    // in seconds (30 minutes gives 1800) and, for a single package, the last exit status as its
    // result.
    for (std::size_t i : members) withEntry(i, [](PackageEntry& e) { e.status = kClassFailed; });
    if (outcome == CommandOutcome::NotStarted) {
        writeTaskEvent(kMsgCommandFailed, s, subject, {intToText(getLastExitStatus())},
                       messageText(kMsgNotStarted), 0);
    } else {
        writeTaskEvent(kMsgTimedOut, s, subject, {intToText(getInstallTimeoutMinutes() * 60)}, "",
                       batch ? 0 : getLastExitStatus());
    }
    return false;
}

// The package name of a file name: before the last "-" at or before its first ".".
std::string packageNameOf(const std::string& fileName) {
    // Example: in foo-bar-1.2-3.i386.rpm the first dot follows the 1, and the last dash before it
    // precedes the 1, so the name is foo-bar. With no dash the whole name is returned.
    const std::size_t dot = fileName.find('.');
    const std::size_t dash = fileName.rfind('-', dot);
    return dash == std::string::npos ? fileName : fileName.substr(0, dash);
}

// Searches all the files at once, ignoring case; any output line counts as found.
bool grepFinds(const std::string& pattern, const std::vector<std::string>& files) {
    std::vector<std::string> argv = {"/bin/grep", "-i", "-e", pattern};
    argv.insert(argv.end(), files.begin(), files.end());
    std::string out;
    OsUtil::runProcessOutput(argv, out);
    return !out.empty();
}

// Installs every dependency-marked binary rpm that is not found installed in one rpm command
// without dependency checks. All its members are then classified by that command's single exit
// status.
void dependencyBatch(const Step& s, std::size_t count) {
    std::string command = std::string(kRpmCommand) + (s.force ? " --force " : "") + " --nodeps ";
    std::string names;
    std::vector<std::size_t> members;
    for (std::size_t i = 0; i < count; ++i) {
        const PackageEntry e = entryCopy(i);
        // Any agent package in the list marks the task as a self update here, whether it is
        // dependency-marked or not.
        if (isAgentPackageName(e.fileName)) setSelfUpdate();
        if (!contains(e.fileName, ".rpm") || !contains(e.installCommand, kDependencyMark) ||
            contains(e.fileName, ".src.rpm"))
            continue;
        // Installed already? The name before the version, from "rpm -qa".
        bool installed = false;
        const std::size_t dot = e.fileName.find('.');
        if (dot != std::string::npos && dot >= 1) {
            // The stem drops the character before the first dot, and the name is what precedes the
            // stem's last dash: libfoo-1.2-3.i386.rpm gives stem libfoo- and name libfoo.
            const std::string stem = e.fileName.substr(0, dot - 1);
            const std::size_t dash = stem.rfind('-');
            if (dash != std::string::npos) {
                const std::string name = stem.substr(0, dash);
                std::string list;
                OsUtil::runProcessOutput(
                    {OsUtil::kShell, "-c", "rpm -qa | grep -i -e " + shellQuote(name)}, list);
                std::istringstream lines(list);
                std::string line;
                // A case-insensitive substring match on any line of the installed list counts as
                // installed.
                while (!installed && std::getline(lines, line))
                    installed = strcasestr(line.c_str(), name.c_str()) != nullptr;
            }
        }
        if (installed) {
            // Replacing the command drops the dependency mark, so the per-package pass upgrades
            // this package on its own instead of skipping it.
            withEntry(i, [](PackageEntry& p) { p.installCommand = kRpmCommand; });
            continue;
        }
        command += fileWord(e.fileName) + " ";
        names += e.fileName + ",";
        members.push_back(i);
    }
    if (members.empty()) return;
    command = std::string(kManagerEnvironment) + command + "> depinstall.out 2>deperror.out";
    writeTaskEvent(kMsgCommandStart, s, names, {names});
    const CommandOutcome outcome = runInstallCommand(command, s.cache);
    if (!handleUnfinished(outcome, s, names, true, members)) return;
    const int cls = getLastExitStatus() == 0 ? kClassInstalled : kClassFailed;
    for (std::size_t i : members) withEntry(i, [cls](PackageEntry& e) { e.status = cls; });
    const std::string out = s.cache + "depinstall.out", err = s.cache + "deperror.out";
    std::string listed;
    std::istringstream list(names);
    std::string name;
    // Lists the members the outputs disagree about. On failure these are the ones neither output
    // names; on success, the ones the error output names.
    while (std::getline(list, name, ',')) {
        if (name.empty()) continue;
        const bool mentioned = cls == kClassFailed ? grepFinds(packageNameOf(name), {err, out})
                                                   : grepFinds(packageNameOf(name), {err});
        if ((cls == kClassFailed) != mentioned) listed += name + "\n";
    }
    std::string data = managerData(cls, out, err);
    if (!listed.empty())
        data += "\n" + messageText(cls == kClassFailed ? kMsgDepsFailed : kMsgDepsWithErrors) +
                "\n" + listed;
    // A successful batch without an output file writes no done event.
    if (cls == kClassInstalled && !OsUtil::isFile(out)) return;
    writeTaskEvent(cls == kClassFailed ? kMsgCommandFailed : kMsgCommandDone, s, names,
                   {intToText(cls)}, data, cls);
}

// Runs the update tool once for every source rpm whose command names the tool, adding " -c FILE"
// for each package. The first entry whose command holds the tool's rpm path replaces the program
// and switches with that path.
void updateToolBatch(const Step& s, std::size_t count) {
    std::string command = std::string("./qvlod ") + s.switches;
    std::string names;
    bool restarted = false;
    std::vector<std::size_t> members;
    for (std::size_t i = 0; i < count; ++i) {
        const PackageEntry e = entryCopy(i);
        if (!contains(e.fileName, "src.rpm") || !contains(e.installCommand, kUpdateToolName))
            continue;
        if (!restarted && contains(e.installCommand, kUpdateToolRpmPath)) {
            command = shellQuote(e.installCommand) + " " + s.switches;
            restarted = true;
        }
        command += " -c " + shellQuote(e.fileName);
        names += e.fileName + " ";
        members.push_back(i);
    }
    if (members.empty()) return;
    writeTaskEvent(kMsgCommandStart, s, names, {names});
    // The logs are marked before the command, and appended() after it supplies the text reported
    // with the result.
    const ToolLogMark detail(kUpdateToolDetailLog), brief(kUpdateToolLog);
    const CommandOutcome outcome = runInstallCommand(command, s.cache);
    if (!handleUnfinished(outcome, s, names, true, members)) return;
    const int cls = classifyExitCode(kKindUpdateTool, getLastExitStatus(), false);
    // Statuses go to every entry whose file name occurs in the space-separated list of members.
    for (std::size_t i = 0; i < count; ++i) {
        if (names.find(entryCopy(i).fileName) != std::string::npos)
            withEntry(i, [cls](PackageEntry& e) { e.status = cls; });
    }
    std::string data;
    const std::string d = detail.appended(), b = brief.appended();
    if (!d.empty()) data += std::string("\n\n") + kUpdateToolDetailCaption + "\n" + d;
    if (!b.empty()) data += std::string("\n\n") + kUpdateToolCaption + "\n" + b;
    writeTaskEvent(kMsgCommandDone, s, names, {intToText(cls)}, data, cls);
}

// One package of the per-package pass; false when it is not run.
void runOne(const Step& s, std::size_t i, IgnoreList& ignore) {
    const PackageEntry e = entryCopy(i);
    const std::string& f = e.fileName;
    const std::string& c = e.installCommand;
    // The kind comes from the file name. A .vlexe runs the update tool when the command names it,
    // otherwise command plus file as one program. A .tar.gz runs the command on the file with
    // stdin from /dev/null. A .rpm runs the package manager, with output in FILE.out and FILE.err.
    // Any other file is not run.
    enum { Tool, Component, Bundle, Rpm } kind;
    std::string command;
    if (contains(f, ".vlexe")) {
        if (contains(c, kUpdateToolName)) {
            kind = Tool;
            command = shellQuote(c) + s.switches + " -c " + shellQuote(f) + " > /dev/null";
        } else {
            kind = Component;
            command = shellQuote(c + f) + " " + s.switches + " > /dev/null";
        }
    } else if (contains(f, ".tar.gz")) {
        kind = Bundle;
        command =
            shellQuote(c) + " -c " + shellQuote(f) + s.switches + " </dev/null >/dev/null 2>&1";
    } else if (contains(f, ".rpm")) {
        // Dependency-marked rpms were already handled by the batch when dependencies are
        // installed.
        if (s.installDependencies && contains(c, kDependencyMark)) return;
        kind = Rpm;
        command = std::string(kManagerEnvironment) + c + (s.force ? " --force " : "") +
                  fileWord(f) + " > " + fileWord(f + ".out") + " 2> " + fileWord(f + ".err");
    } else {
        return;
    }
    // Marked pending while the command runs; its class replaces this once it finishes.
    withEntry(i, [](PackageEntry& p) { p.status = kPackagePending; });
    writeTaskEvent(kMsgCommandStart, s, f, {f});
    const ToolLogMark detail(kUpdateToolDetailLog), component(kComponentLog), bundle(kBundleLog);
    const CommandOutcome outcome = runInstallCommand(command, s.cache);
    if (!handleUnfinished(outcome, s, f, false, {i})) return;
    const int code = getLastExitStatus();
    int cls;
    std::string data;
    switch (kind) {
        case Tool:
            cls = classifyExitCode(kKindUpdateTool, code, false);
            if (!detail.appended().empty())
                data = std::string("\n\n") + kUpdateToolCaption + "\n" + detail.appended();
            break;
        case Component:
            cls = classifyExitCode(kKindComponent, code, true);
            if (!component.appended(true).empty())
                data = std::string("\n\n") + kComponentCaption + "\n" + component.appended(true);
            break;
        case Bundle:
            cls = classifyExitCode(kKindDeploymentUtility, code, false);
            if (!bundle.appended().empty())
                data = "\n\n" + messageText(kMsgBundleCaption) + "\n" + bundle.appended();
            break;
        default:
            // A plain rpm has no classifier: exit status 0 is installed, anything else is failed.
            cls = code == 0 ? kClassInstalled : kClassFailed;
            data = managerData(cls, s.cache + f + ".out", s.cache + f + ".err");
    }
    withEntry(i, [cls](PackageEntry& p) { p.status = cls; });
    int msgId = cls == kClassFailed ? kMsgCommandFailed : kMsgCommandDone;
    // Not needed gets its own message, except for the update tool, which reports it as done.
    if (cls == kClassNotNeeded && kind != Tool) msgId = kMsgNotNeeded;
    writeTaskEvent(msgId, s, f, {intToText(cls)}, data, cls);
    // A not-needed component (name in lower case) or bundle (name as given) goes into the ignore
    // list; rpms never do.
    if (cls == kClassNotNeeded && kind != Rpm) ignore.addItem(f, kind != Bundle);
}

bool cancelRequested() {
    InstallLock lock;
    return installEngine().cancelRequested;
}

template <typename Make>
void sendWithRetries(int tries, Make make) {
    for (int n = 1; n <= tries; ++n) {
        if (make()->send()) return;
        OsUtil::sleepFor(std::chrono::milliseconds(n * kEventRetryPauseMs));
    }
}

}  // namespace

bool installPackages() {
    Step s;
    std::size_t count;
    {
        InstallLock lock;
        const InstallTask& t = installEngine().currentInstallTask;
        s.taskId = t.taskId;
        s.eventUrl = t.eventUrl;
        s.logUrl = t.logUrl;
        s.stylesheet = t.eventStylesheet;
        s.rebootAllowed = t.rebootAllowed;
        s.force = t.force;
        s.installDependencies = t.installDependencies;
        count = t.packages.size();
    }
    s.cache = getInstallCacheDir();
    s.switches = componentInstallSwitches();
    OsUtil::createDirectory(s.cache);

    // Preparation: package files and install scripts made executable for the owner.
    for (std::size_t i = 0; i < count; ++i) {
        const PackageEntry e = entryCopy(i);
        bool prepared = true;
        // Tool files get owner read and execute (0500), in the cache or, when the command is the
        // tool's rpm path, in the unpacked tool folder. A bundle's script, stripped of a leading
        // ./ and taken relative to the cache unless absolute, gets LF line ends and that mode.
        if (contains(e.fileName, ".vlexe")) {
            const std::string dir =
                contains(e.installCommand, kUpdateToolRpmPath) ? s.cache + kUpdateToolDir : s.cache;
            prepared = chmod((dir + e.fileName).c_str(), kToolMode) == 0;
        } else if (contains(e.fileName, ".tar.gz")) {
            std::string script = e.installCommand;
            if (script.rfind("./", 0) == 0) script = script.substr(2);
            prepared = OsUtil::convertCrLfToLf(
                script.empty() || script[0] == '/' ? script : s.cache + script, kToolMode);
        }
        if (!prepared) {
            writeTaskEvent(kMsgNotPrepared, s, e.fileName, {e.fileName});
            withEntry(i, [](PackageEntry& p) { p.status = kClassFailed; });
        }
    }

    // The dependency batch runs before the tool batch, and both run before the per-package pass.
    if (s.installDependencies) dependencyBatch(s, count);
    updateToolBatch(s, count);

    IgnoreList ignore;
    ignore.load();
    bool cancelled = false;
    for (std::size_t i = 0; i < count; ++i) {
        const PackageEntry e = entryCopy(i);
        // Dependency-marked agent packages do not make a self update here.
        if (isAgentPackageName(e.fileName) && !contains(e.installCommand, kDependencyMark))
            setSelfUpdate();
        if (contains(e.fileName, "src.rpm")) continue;
        runOne(s, i, ignore);
        // Cancel is checked after each package. The ignore list is still written back, but a
        // cancelled run writes no end event, sends no report and returns true.
        if (cancelRequested()) {
            cancelled = true;
            break;
        }
    }
    ignore.rewrite();
    if (cancelled) return true;

    bool failed = false, installed = false, notNeeded = false, rebootNeeded = false;
    // The scan stops at the first entry that is not installed, not needing a reboot and not
    // not-needed, so a reboot flag comes only from entries before it.
    for (std::size_t i = 0; i < count && !failed; ++i) {
        switch (entryCopy(i).status) {
            case kClassInstalled:
                installed = true;
                break;
            case kClassReboot:
                rebootNeeded = true;
                break;
            case kClassNotNeeded:
                notNeeded = true;
                break;
            default:
                failed = true;
        }
    }
    if (rebootNeeded) {
        InstallLock lock;
        installEngine().currentInstallTask.rebootNeeded = 1;
    }
    // Result codes: 0 failed, 2 reboot needed but not allowed, 1 installed or rebooting, 3 nothing
    // needed. Without a failure each entry sets one flag, so the last case means an empty list.
    int result, msg = -1;
    if (failed) {
        result = 0, msg = kMsgRunFailed;
    } else if (rebootNeeded && !s.rebootAllowed) {
        result = 2, msg = kMsgRunNeedsReboot;
    } else if (rebootNeeded || installed) {
        result = 1, msg = kMsgRunSucceeded;
    } else if (notNeeded) {
        result = 3, msg = kMsgRunSucceeded;
    } else {
        result = 3;  // no packages: a fixed code, no text
    }
    KTALog::DataEvent end(kMsgRunEnd, msg == -1 ? uString() : uString(messageText(msg)));
    end.taskId = s.taskId;
    end.args = {uString(intToText(result))};
    end.resultCode = result;
    ktLog::Instance()->Write(end);
    {
        InstallLock lock;
        // Marked reported before the event is sent, whether or not sending succeeds.
        installEngine().currentInstallTask.completionReported = 1;
    }
    if (!s.eventUrl.empty()) {
        SmCfg settings(nullptr);
        sendWithRetries(kInstallEventTries, [&] {
            return std::make_unique<InstallCompleteEvent>(s.taskId, s.logUrl, s.stylesheet,
                                                          s.eventUrl, result);
        });
        // The repository session is logged out only when an event URL is set, after the send
        // attempts.
        ObelClient::Logout(settings.getValue("softwareRepository").str());
    }
    // The reboot follows the report after a 10-second pause. It also happens when the run failed,
    // if an entry before the failure needed one.
    if (s.rebootAllowed && rebootNeeded) {
        KTALog::Event reboot(kMsgReboot);
        reboot.taskId = s.taskId;
        reboot.args = {uString(s.taskId)};
        ktLog::Instance()->Write(reboot);
        OsUtil::sleepFor(std::chrono::seconds(kRebootPauseSeconds));
        OsUtil::rebootSystem();
    }
    return !failed;
}
