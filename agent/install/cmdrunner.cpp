#include "agent/install/cmdrunner.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include "agent/install/enginestate.h"
#include "agent/install/installconst.h"
#include "agent/install/instthrd.h"
#include "foundation/clock.h"
#include "foundation/hostinfo.h"
#include "foundation/paths.h"
#include "foundation/root.h"

// One command and its completion signal, shared by the waiter and the runner; the runner owns
// a reference, so an abandoned runner can still post into it after the waiter left.
struct CommandRun {
    std::string command;
    std::string workingDir;
    std::mutex mutex;
    std::condition_variable completed;
    bool done = false;     // mutex
    int exitStatus = 0;    // mutex
    pid_t runnerPid = -1;  // mutex; the shell, whose descendants are the command's processes
};

namespace {

std::mutex observerMutex;
std::function<void(int, int)>& killObserver() {
    static std::function<void(int, int)> observer;
    return observer;
}

void sendSignal(int pid, int sig) {
    {
        std::lock_guard<std::mutex> guard(observerMutex);
        if (killObserver()) killObserver()(pid, sig);
    }
    kill(pid, sig);  // a process already gone is no error here
}

std::string procPath(int pid) { return "/proc/" + std::to_string(pid); }

// The process still runs: its /proc entry exists and it is not a zombie waiting to be reaped.
bool processExists(int pid) {
    if (!OsUtil::isDirectory(procPath(pid))) return false;
    std::ifstream stat(procPath(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const std::size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

// The target of /proc/<pid>/exe, "" when it cannot be read.
std::string exeTarget(int pid) {
    char buffer[InstallConst::kExeLinkBuffer];
    std::memset(buffer, 0, sizeof buffer);
    const ssize_t n = readlink((procPath(pid) + "/exe").c_str(), buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

void killPause() { OsUtil::sleepFor(std::chrono::seconds(InstallConst::kKillPauseSeconds)); }

// Ends the command's processes: the shell and its descendants as they are now; a package
// manager among them first and on its own.
void killHungInstaller(CommandRun& run) {
    pid_t shell;
    {
        std::lock_guard<std::mutex> guard(run.mutex);
        shell = run.runnerPid;
    }
    if (shell <= 0) return;
    std::vector<int> processes{shell};
    for (int pid : OsUtil::getDescendantPids(shell)) processes.push_back(pid);

    const std::string packageManager = OsUtil::underRoot(InstallConst::kPackageManagerPath);
    bool found = false;
    for (int pid : processes) {
        if (exeTarget(pid) != packageManager) continue;
        sendSignal(pid, SIGTERM);
        killPause();
        if (OsUtil::isFile(procPath(pid) + "/exe")) sendSignal(pid, SIGKILL);
        found = true;
        break;
    }
    if (found) killPause();
    for (int pid : processes)
        if (!found || processExists(pid)) sendSignal(pid, SIGTERM);
    killPause();
    for (int pid : processes)
        if (processExists(pid)) sendSignal(pid, SIGKILL);
}

// Exit-status rule: 15 for a shell not started or ended by a signal, else its exit code.
int exitStatusOf(int waitStatus) {
    if (waitStatus == -1 || (waitStatus & 0x7f) != 0)
        return InstallConst::kStatusKilledOrNotStarted;
    return (waitStatus >> 8) & 0xff;
}

void* commandRunnerThread(void* arg) {
    std::unique_ptr<std::shared_ptr<CommandRun>> holder(
        static_cast<std::shared_ptr<CommandRun>*>(arg));
    CommandRun& run = **holder;
    OsUtil::ProcessOptions options;
    options.newProcessGroup = true;
    options.workingDir = run.workingDir;
    const pid_t shell = OsUtil::startProcess({OsUtil::kShell, "-c", run.command}, options);
    {
        std::lock_guard<std::mutex> guard(run.mutex);
        run.runnerPid = shell;
    }
    const int status = shell < 0 ? -1 : OsUtil::waitProcess(shell);
    {
        std::lock_guard<std::mutex> guard(run.mutex);
        run.exitStatus = exitStatusOf(status);
        run.done = true;
        run.runnerPid = -1;
    }
    run.completed.notify_all();
    return nullptr;
}

bool startRunner(const std::shared_ptr<CommandRun>& run) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setstacksize(&attr, InstallConst::kRunnerThreadStack);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    auto arg = std::make_unique<std::shared_ptr<CommandRun>>(run);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, &commandRunnerThread, arg.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) return false;
    arg.release();  // the runner owns it now
    return true;
}

}  // namespace

CommandOutcome runInstallCommand(const std::string& command, const std::string& workingDir) {
    InstallEngine& e = installEngine();
    auto run = std::make_shared<CommandRun>();
    run->command = command;
    run->workingDir = workingDir;
    {
        InstallLock lock;
        e.commandDoneEvent = run;
    }
    e.lastExitStatus = 0;
    if (!startRunner(run)) return CommandOutcome::NotStarted;

    const auto deadline = OsUtil::deadlineAfter(std::chrono::minutes(getInstallTimeoutMinutes()));
    std::unique_lock<std::mutex> lock(run->mutex);
    if (run->completed.wait_until(lock, deadline, [&run] { return run->done; })) {
        e.lastExitStatus = run->exitStatus;
        return CommandOutcome::Finished;
    }
    lock.unlock();
    killHungInstaller(*run);
    return CommandOutcome::TimedOut;
}

int getLastExitStatus() { return installEngine().lastExitStatus; }

void setKillObserverForTests(std::function<void(int, int)> observer) {
    std::lock_guard<std::mutex> guard(observerMutex);
    killObserver() = std::move(observer);
}
