// ktagent: checks the installed configuration, becomes a daemon unless QVKTADONOTFORK is "yes",
// prepares signals, environment and file mask, and runs the agent service on the main thread.
// A stop signal ends the process through the shutdown waiter. A start that fails says why on
// standard error and exits non-zero; the forking parent waits for the daemon's word and exits
// as it does. This folder is the agent's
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
#include "foundation/ktlog.h"
#include "foundation/paths.h"
#include "foundation/root.h"

namespace {

// The write end of the pipe the forking parent waits on; -1 without a waiting parent.
int g_startedPipe = -1;

// The agent serves: one byte tells the waiting parent so.
void reportStarted() {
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

void writePidFile(pid_t child) {
    const std::string dir = OsUtil::underRoot(ServiceConst::kPidDir);
    if (!OsUtil::isDirectory(dir)) mkdirRecursive(dir);
    FILE* file = std::fopen(OsUtil::underRoot(ServiceConst::kPidFile).c_str(), "w");
    if (!file) return;
    std::fprintf(file, "%ld", static_cast<long>(child));
    std::fclose(file);
}

bool startShutdownThread() {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, ServiceConst::kShutdownThreadStack);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, &shutdownThread, nullptr);
    pthread_attr_destroy(&attr);
    return rc == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (!OsUtil::isDirectory(OsUtil::getEtcDir() + uString(ServiceConst::kSmDirName)))
        return ServiceConst::kExitFailure;
    if (!OsUtil::isFile(OsUtil::getMessageFilePath())) return ServiceConst::kExitNoMessageFile;

    const char* noFork = ::getenv(ServiceConst::kDoNotForkVar);
    if (!noFork || std::strcmp(noFork, "yes") != 0) {
        // Without the pipe the parent returns at once, as it did before it could wait.
        int started[2] = {-1, -1};
        const bool waits = ::pipe2(started, O_CLOEXEC) == 0;
        const pid_t child = ::fork();
        if (child < 0) return ServiceConst::kExitFailure;
        if (child > 0) {
            writePidFile(child);
            if (!waits) return 0;
            ::close(started[1]);
            return startOutcome(started[0], child);
        }
        if (waits) {
            ::close(started[0]);
            g_startedPipe = started[1];
        }
    }

    if (!::getenv(ServiceConst::kMallocArenasVar))
        ::mallopt(M_ARENA_MAX, ServiceConst::kMallocArenas);

    if (!installHandler(SIGINT, &shutdownSignalHandler)) return ServiceConst::kExitSigInt;
    if (!installHandler(SIGTERM, &shutdownSignalHandler)) return ServiceConst::kExitSigTerm;
    if (!installHandler(SIGPIPE, SIG_IGN)) return ServiceConst::kExitSigPipe;
    if (!installHandler(SIGHUP, SIG_IGN)) return ServiceConst::kExitSigHup;

    ::setenv(ServiceConst::kInstallByKtaVar, "yes", 1);
    ::setenv(ServiceConst::kVersionVar, OsUtil::kVersion, 1);
    for (const char* name : ServiceConst::kRemovedVars) ::unsetenv(name);

    if (::sem_init(&g_shutdownSignal, 0, 0) != 0) return ServiceConst::kExitFailure;
    if (!startShutdownThread()) return ServiceConst::kExitFailure;

    ::umask(077);

    servicePointer() = new KTASvc(&reportStarted);
    const bool ran = KTSvc::Run(argc, argv);
    const uString error = servicePointer()->GetErrorText();
    if (!error.isEmpty()) std::fprintf(stderr, "ERROR: %s\n", error.c_str());
    servicePointer() = static_cast<KTSvc*>(nullptr);
    return ran ? 0 : ServiceConst::kExitFailure;
}
