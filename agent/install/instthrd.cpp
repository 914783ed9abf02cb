/*
 * The install thread loops on the command channel. For each run command it copies the current task
 * under the install lock, runs the download step unless skipped, then the install step, deletes
 * every entry's cleanup files and restarts the web host and, for a self-update, the agent. Request
 * threads set the task and the busy flag in one hold of the lock before posting. The thread clears
 * busy only after the restarts, so busy spans the whole run. cancelInstall sets the cancel flag,
 * waits for busy to drop and reports the end only when the run did not.
 */
#include "agent/install/instthrd.h"

#include <pthread.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agent/install/downloadstep.h"
#include "agent/install/enginestate.h"
#include "agent/install/installconst.h"
#include "agent/install/installstep.h"
#include "agent/install/jyhttpevent.h"
#include "foundation/clock.h"
#include "foundation/hostinfo.h"
#include "foundation/ktlog.h"
#include "foundation/paths.h"

namespace {

void writeBusyLine(int number) {
    OsUtil::writeSysLog(std::string(InstallConst::kBusySource) + ":" + std::to_string(number) +
                        InstallConst::kBusyText);
}

std::string messageText(int msgId, const std::vector<uString>& args = ktLog::NoArgs) {
    return ktLog::GetMessageText(msgId, args, uString()).str();
}

// Runs an init script's restart with the run's variables in its environment only; its exit
// status, or -1 when it could not be started.
int runRestart(const char* script, const std::vector<std::string>& environment) {
    // All three standard streams go to /dev/null, so the script reads end-of-file on input and
    // writes nothing into the agent's own output.
    OsUtil::ProcessOptions options;
    options.stdinFile = "/dev/null";
    options.stdoutFile = "/dev/null";
    options.stderrFile = "/dev/null";
    options.environment = environment;
    return OsUtil::runProcess({OsUtil::systemCommand(script), "restart"}, options);
}

// One run of the current task.
void runTask(InstallEngine& e) {
    // The choices in this function (skip download, ids for log entries) come from this copy. The
    // cleanup pass below reads the engine's task again so it sees files recorded there during the
    // run.
    InstallTask task;
    {
        InstallLock lock;
        e.installBusy = true;
        task = e.currentInstallTask;
    }
    bool downloaded = true;
    // With skipDownload, which triggerInstall sets, there is no start entry; a triggered entry
    // carrying the task id is written instead.
    if (!task.skipDownload) {
        KTALog::Event start(InstallConst::kMsgRunStart);
        start.taskId = task.taskId;
        start.userId = task.userName;
        start.args = {uString()};
        start.data = messageText(InstallConst::kMsgRunStart, {uString()});
        ktLog::Instance()->Write(start);
        // A failed download skips the install step but not the cleanup and restarts below.
        downloaded = downloadPackages();
        if (downloaded)
            OsUtil::sleepFor(std::chrono::seconds(InstallConst::kAfterDownloadPauseSeconds));
    } else {
        KTALog::TaskEvent triggered(InstallConst::kMsgTriggered, task.taskId, uString());
        triggered.args = {uString(task.taskId)};
        ktLog::Instance()->Write(triggered);
    }
    {
        InstallLock lock;
        // Cleared once the choice has been made from the copy, so the flag set by triggerInstall
        // holds for one run only.
        e.currentInstallTask.skipDownload = 0;
    }
    // The result is not used here; the install step records its own outcome in the entries and the
    // log.
    if (downloaded) installPackages();

    // The completed variable goes into every restart's environment. The self-only variable is
    // added only for a one-package self-update while the running total stays within the limit.
    std::vector<std::string> environment = {InstallConst::kInstallCompletedVar};
    bool selfUpdate;
    {
        InstallLock lock;
        // Empty names are skipped, and the files are deleted while the lock is held.
        for (const PackageEntry& p : e.currentInstallTask.packages)
            for (const std::string& file : p.cleanupFiles)
                if (!file.empty()) OsUtil::deleteFile(file);
        const auto count = static_cast<std::int32_t>(e.currentInstallTask.packages.size());
        // The total is never reset here, so it grows over every run of the process. The self-only
        // case holds only while it stays at or below kSelfOnlyLimit. For example, a first run of
        // one package brings the total to 1.
        e.installedPackageCount += count;
        selfUpdate = e.currentInstallTask.selfUpdate;
        if (count == 1 && selfUpdate && e.installedPackageCount <= InstallConst::kSelfOnlyLimit)
            environment.push_back(InstallConst::kInstallSelfOnlyVar);
    }
    OsUtil::sleepFor(std::chrono::seconds(InstallConst::kBeforeRestartPauseSeconds));
    if (OsUtil::isFile(OsUtil::systemCommand(InstallConst::kWebHostInitScript)))
        runRestart(InstallConst::kWebHostInitScript, environment);
    // The agent restart comes after the web host restart, and busy is cleared only after it
    // returns.
    if (selfUpdate) restartAgent(environment);
    InstallLock lock;
    e.installBusy = false;
}

void* installThreadMain(void*) {
    InstallEngine& e = installEngine();
    for (;;) {
        e.installCommandEvent.wait();
        const int command = e.installCommandEvent.value();
        if (command == InstallConst::kCommandEnd) {
            InstallLock lock;
            e.installBusy = false;
            return nullptr;
        }
        // Values other than run and end are ignored, and the loop waits again.
        if (command != InstallConst::kCommandRun) continue;
        try {
            runTask(e);
        } catch (...) {  // the thread outlives a failed run
            // runTask never reached its own clearing of busy. Without this, every later start
            // would be refused as busy.
            std::string taskId;
            {
                InstallLock lock;
                e.installBusy = false;
                taskId = e.currentInstallTask.taskId;
            }
            ktLog::Instance()->Write(
                KTALog::TaskEvent(InstallConst::kMsgInternalError, taskId, uString()));
        }
    }
}

}  // namespace

bool restartAgent(const std::vector<std::string>& environment) {
    std::string taskId;
    {
        InstallLock lock;
        taskId = installEngine().currentInstallTask.taskId;
    }
    const int status = runRestart(InstallConst::kAgentInitScript, environment);
    // Reads the status as a wait status: -1 means the script never started; the low 7 bits are
    // zero only for a normal exit rather than a signal; bits 8 to 15 hold the exit code, which
    // must be 0.
    const bool ok = status != -1 && (status & 0x7f) == 0 && ((status >> 8) & 0xff) == 0;
    // The task id slot of the event stays empty; the id travels only as the message argument.
    KTALog::TaskEvent event(
        ok ? InstallConst::kMsgAgentRestarted : InstallConst::kMsgAgentNotRestarted, uString(),
        uString());
    event.args = {uString(taskId)};
    if (!ok) event.data = messageText(InstallConst::kMsgRestartFailed);
    ktLog::Instance()->Write(event);
    return ok;
}

void cancelInstall() {
    InstallEngine& e = installEngine();
    {
        InstallLock lock;
        if (!e.installBusy) return;
        e.cancelRequested = true;
        // The run already reported its end, so only the cancel flag is set and nothing is waited
        // for.
        if (e.currentInstallTask.completionReported) return;
    }
    while (isInstallBusy()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    InstallTask task;
    {
        InstallLock lock;
        // Checked again because the run may have reported its end during the wait. Setting the
        // flag in the same hold of the lock ensures one report at most.
        if (e.currentInstallTask.completionReported) return;
        e.currentInstallTask.completionReported = 1;
        task = e.currentInstallTask;
    }
    KTALog::Event end(InstallConst::kMsgRunEnd);
    end.taskId = task.taskId;
    // Result 0, matching the completion event's value for a cancelled run.
    end.resultCode = 0;
    end.args = {uString("0")};
    end.data = messageText(InstallConst::kMsgCancelled);
    ktLog::Instance()->Write(end);
    if (!task.eventUrl.empty())
        InstallCompleteEvent(task.taskId, task.logUrl, task.eventStylesheet, task.eventUrl, 0)
            .send();
}

bool initInstallThread() {
    InstallEngine& e = installEngine();
    // The old thread is stopped before the state is reset, since stopInstallThread relies on
    // threadExists.
    if (installThreadRunning()) stopInstallThread();
    InstallLock lock;
    e.cancelRequested = false;
    e.cacheDirectory = OsUtil::getEtcDir().str() + InstallConst::kCacheDirInEtc;
    e.installBusy = false;
    e.threadExists = false;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setstacksize(&attr, InstallConst::kInstallThreadStack);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
    const int rc = pthread_create(&e.installThreadId, &attr, &installThreadMain, nullptr);
    pthread_attr_destroy(&attr);
    e.threadExists = rc == 0;
    return e.threadExists;
}

void stopInstallThread() {
    InstallEngine& e = installEngine();
    // Cancelling first waits out a run in progress, so the end command reaches a thread that is
    // waiting on the channel.
    if (isInstallBusy()) cancelInstall();
    pthread_t thread;
    {
        InstallLock lock;
        if (!e.threadExists) return;
        thread = e.installThreadId;
        // Posted under the lock, but the join happens outside it, because the thread's end path
        // takes the lock to clear busy.
        e.installCommandEvent.post(InstallConst::kCommandEnd);
    }
    pthread_join(thread, nullptr);
    InstallLock lock;
    e.threadExists = false;
}

bool isInstallBusy() {
    InstallLock lock;
    return installEngine().installBusy;
}

bool installThreadRunning() {
    InstallLock lock;
    return installEngine().threadExists;
}

bool startInstall(const InstallTask& task) {
    InstallEngine& e = installEngine();
    InstallLock lock;
    if (!e.threadExists) return false;
    if (e.installBusy) {
        writeBusyLine(InstallConst::kBusyLineStart);
        return false;
    }
    e.currentInstallTask = task;
    for (PackageEntry& entry : e.currentInstallTask.packages)
        entry.status = InstallConst::kPackagePending;
    e.installBusy = true;  // a second start is refused before the thread takes the command
    return e.installCommandEvent.post(InstallConst::kCommandRun);
}

bool triggerInstall() {
    InstallEngine& e = installEngine();
    InstallLock lock;
    if (!e.threadExists) return false;
    if (e.installBusy) {
        writeBusyLine(InstallConst::kBusyLineTrigger);
        return false;
    }
    // Reruns whatever the slot holds. Unlike startInstall, the entries' statuses are not reset.
    e.currentInstallTask.skipDownload = 1;
    e.installBusy = true;
    return e.installCommandEvent.post(InstallConst::kCommandRun);
}

InstallTask getInstallTask() {
    InstallLock lock;
    return installEngine().currentInstallTask;
}

// The value is atomic, so no lock is taken.
int getInstallTimeoutMinutes() { return installEngine().installTimeoutMinutes.load(); }

void setInstallTimeoutMinutes(int minutes) { installEngine().installTimeoutMinutes.store(minutes); }

// Built the same way initInstallThread builds cacheDirectory, without taking the lock.
std::string getInstallCacheDir() {
    return OsUtil::getEtcDir().str() + InstallConst::kCacheDirInEtc;
}

void lockInstall() { installEngine().installCommandEvent.lock(); }

void unlockInstall() { installEngine().installCommandEvent.unlock(); }

bool isInstallReady() { return true; }
