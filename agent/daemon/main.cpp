// ktagent: checks the installed configuration, becomes a daemon unless QVKTADONOTFORK is "yes",
// prepares signals, environment and file mask, and runs the agent service on the main thread.
// A stop signal ends the process through the shutdown waiter. A start that fails, however early,
// says why on standard error and in the syslog and exits non-zero; the forking parent waits for
// the daemon's word and exits as it does. The daemon writes the pid file itself once it serves,
// so a start that fails leaves the file as it was. This folder is the agent's
// composition root: the one place that knows core, handlers, inventory and install together;
// core reaches what lies above it only through the slots filled here and the handler registry.
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "agent/core/ipclibserver.h"
#include "agent/core/ktsvc.h"
#include "agent/core/serviceconst.h"
#include "agent/daemon/ktasvc.h"
#include "foundation/hostinfo.h"
#include "foundation/ktlog.h"
#include "foundation/memoryreserve.h"
#include "foundation/paths.h"
#include "foundation/root.h"

namespace {

// The write end of the pipe the forking parent waits on; -1 without a waiting parent.
int g_startedPipe = -1;
// This process is the daemon a forking start made.
bool g_forked = false;

// Says why the start failed, on standard error and in the syslog; `status` for main to return.
int startFailed(int status, const std::string& reason) {
    std::fprintf(stderr, "ERROR: %s\n", reason.c_str());
    std::fflush(stderr);
    OsUtil::writeSysLog(ServiceConst::kStartFailed + reason);
    return status;
}

std::string systemError(const char* call) {
    return std::string(call) + ": " + std::strerror(errno);
}

// The pid file names the daemon: written beside and renamed into place, so that it is never
// seen half written and a failure leaves the old one whole.
void writePidFile() {
    const std::string path = OsUtil::underRoot(ServiceConst::kPidFile);
    const std::string dir = OsUtil::underRoot(ServiceConst::kPidDir);
    if (!OsUtil::isDirectory(dir)) mkdirRecursive(dir);
    std::string temp;
    const int fd = OsUtil::createTempBeside(path, temp);
    std::string failure;
    if (fd < 0) {
        failure = systemError("open");
    } else {
        const std::string text = std::to_string(static_cast<long>(::getpid()));
        if (!OsUtil::writeAll(fd, text.data(), text.size()))
            failure = systemError("write");
        else if (::fchmod(fd, 0644) != 0)
            failure = systemError("chmod");
        if (::close(fd) != 0 && failure.empty()) failure = systemError("close");
        if (failure.empty() && ::rename(temp.c_str(), path.c_str()) != 0)
            failure = systemError("rename");
        if (!failure.empty()) ::unlink(temp.c_str());
    }
    if (!failure.empty())
        OsUtil::writeSysLog("the pid file " + path + " cannot be written: " + failure);
}

// The agent serves: a daemon of a forking start writes its pid file, then one byte tells the
// waiting parent so.
void reportStarted() {
    if (g_forked) writePidFile();
    if (g_startedPipe < 0) return;
    const char started = 1;
    while (::write(g_startedPipe, &started, 1) < 0 && errno == EINTR) {
    }
    ::close(g_startedPipe);
    g_startedPipe = -1;
}

// The forking parent's exit status: 0 once the daemon says it serves, the daemon's own when it
// ended without (its reason is on the standard error both share), 0 when it is still starting
// after a long while.
int startOutcome(int pipeFd, pid_t child) {
    pollfd wait = {pipeFd, POLLIN, 0};
    int ready;
    while ((ready = ::poll(&wait, 1, ServiceConst::kStartWaitSeconds * 1000)) < 0 &&
           errno == EINTR) {
    }
    char started = 0;
    ssize_t got = 0;
    if (ready > 0) {
        while ((got = ::read(pipeFd, &started, 1)) < 0 && errno == EINTR) {
        }
    }
    ::close(pipeFd);
    if (ready <= 0 || got > 0) return 0;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return ServiceConst::kExitFailure;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : ServiceConst::kExitFailure;
}

// Released only by the signal handler; sem_post is async-signal-safe.
sem_t g_shutdownSignal;

void shutdownSignalHandler(int) { ::sem_post(&g_shutdownSignal); }

void* shutdownThread(void*) {
    sigset_t all;
    sigfillset(&all);
    if (pthread_sigmask(SIG_BLOCK, &all, nullptr) != 0) return nullptr;
    while (::sem_wait(&g_shutdownSignal) != 0 && errno == EINTR) {
    }
    try {
        ktLog::Instance()->Write(KTALog::Event(ServiceConst::kMsgServiceStopped));
    } catch (...) {
        // The stop goes on without its log entry.
    }
    markShutdownInProgress();
    closeServerSocket();
    removeCgiDir();
    // Request and install threads may still run: end the process without running exit
    // handlers or static destructors, which would tear libraries down beneath them.
    ::_exit(0);
}

bool installHandler(int signal, void (*handler)(int)) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    action.sa_handler = handler;
    return ::sigaction(signal, &action, nullptr) == 0;
}

// 0, or the error number of the failure.
int startShutdownThread() {
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) return rc;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, ServiceConst::kShutdownThreadStack);
    pthread_t thread;
    rc = pthread_create(&thread, &attr, &shutdownThread, nullptr);
    pthread_attr_destroy(&attr);
    return rc;
}

// Why the installation under the root cannot start an agent; "" when it can.
std::string missingInstallation(int& status) {
    status = ServiceConst::kExitFailure;
    const std::string root = OsUtil::rootDir();
    if (!OsUtil::isDirectory(root)) return ServiceConst::kErrNoRoot + root;
    const uString sm = OsUtil::getEtcDir() + uString(ServiceConst::kSmDirName);
    if (!OsUtil::isDirectory(sm)) return ServiceConst::kErrNoSmDir + sm.str();
    const uString messages = OsUtil::getMessageFilePath();
    status = ServiceConst::kExitNoMessageFile;
    if (!OsUtil::isFile(messages)) return ServiceConst::kErrNoMessageFile + messages.str();
    return std::string();
}

}  // namespace

int main(int argc, char** argv) {
    int status = 0;
    const std::string missing = missingInstallation(status);
    if (!missing.empty()) return startFailed(status, missing);

    const char* noFork = ::getenv(ServiceConst::kDoNotForkVar);
    if (!noFork || std::strcmp(noFork, "yes") != 0) {
        // Without the pipe the parent returns at once, as it did before it could wait.
        int started[2] = {-1, -1};
        const bool waits = ::pipe2(started, O_CLOEXEC) == 0;
        const pid_t child = ::fork();
        if (child < 0)
            return startFailed(ServiceConst::kExitFailure,
                               ServiceConst::kErrFork + systemError("fork"));
        if (child > 0) {
            if (!waits) return 0;
            ::close(started[1]);
            return startOutcome(started[0], child);
        }
        g_forked = true;
        if (waits) {
            ::close(started[0]);
            g_startedPipe = started[1];
        }
    }

    if (!::getenv(ServiceConst::kMallocArenasVar))
        ::mallopt(M_ARENA_MAX, ServiceConst::kMallocArenas);
    // Memory that runs out fails a request, never the process (memoryreserve.h).
    if (!OsUtil::installMemoryReserve(ServiceConst::kMemoryReserveBytes))
        OsUtil::writeSysLog("no memory reserve could be taken: " + systemError("mmap"));

    // A file-size limit is a fault of the host like a full disk: a write past it fails with
    // EFBIG where it is handled, instead of the signal ending the process.
    const struct {
        int signal;
        void (*handler)(int);
        int status;
    } handlers[] = {
        {SIGINT, &shutdownSignalHandler, ServiceConst::kExitSigInt},
        {SIGTERM, &shutdownSignalHandler, ServiceConst::kExitSigTerm},
        {SIGPIPE, SIG_IGN, ServiceConst::kExitSigPipe},
        {SIGHUP, SIG_IGN, ServiceConst::kExitSigHup},
        {SIGXFSZ, SIG_IGN, ServiceConst::kExitFailure},
    };
    for (const auto& h : handlers) {
        if (!installHandler(h.signal, h.handler))
            return startFailed(h.status, ServiceConst::kErrSignal +
                                             std::string(strsignal(h.signal)) + ": " +
                                             std::strerror(errno));
    }

    ::setenv(ServiceConst::kInstallByKtaVar, "yes", 1);
    ::setenv(ServiceConst::kVersionVar, OsUtil::kVersion, 1);
    for (const char* name : ServiceConst::kRemovedVars) ::unsetenv(name);

    if (::sem_init(&g_shutdownSignal, 0, 0) != 0)
        return startFailed(ServiceConst::kExitFailure,
                           ServiceConst::kErrShutdownWaiter + systemError("sem_init"));
    const int threadError = startShutdownThread();
    if (threadError != 0)
        return startFailed(ServiceConst::kExitFailure, ServiceConst::kErrShutdownWaiter +
                                                           std::string("pthread_create: ") +
                                                           std::strerror(threadError));

    ::umask(077);

    servicePointer() = new KTASvc(&reportStarted);
    const bool ran = KTSvc::Run(argc, argv);
    const uString error = servicePointer()->GetErrorText();
    if (!error.isEmpty()) std::fprintf(stderr, "ERROR: %s\n", error.c_str());
    servicePointer() = static_cast<KTSvc*>(nullptr);
    return ran ? 0 : ServiceConst::kExitFailure;
}
