#include "agent/install/instthrd.h"

#include <pthread.h>

#include <string>

#include "agent/install/enginestate.h"
#include "agent/install/installconst.h"
#include "foundation/hostinfo.h"
#include "foundation/paths.h"

namespace {

void writeBusyLine(int number) {
    OsUtil::writeSysLog(std::string(InstallConst::kBusySource) + ":" + std::to_string(number) +
                        InstallConst::kBusyText);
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
        if (command != InstallConst::kCommandRun) continue;
        // The download and install steps are not part of the agent yet: a run ends at once.
        InstallLock lock;
        e.installBusy = false;
    }
}

}  // namespace

bool initInstallThread() {
    InstallEngine& e = installEngine();
    if (installThreadRunning()) stopInstallThread();
    InstallLock lock;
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
    pthread_t thread;
    {
        InstallLock lock;
        if (!e.threadExists) return;
        thread = e.installThreadId;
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
    e.currentInstallTask.skipDownload = 1;
    e.installBusy = true;
    return e.installCommandEvent.post(InstallConst::kCommandRun);
}

InstallTask getInstallTask() {
    InstallLock lock;
    return installEngine().currentInstallTask;
}

int getInstallTimeoutMinutes() { return installEngine().installTimeoutMinutes.load(); }

void setInstallTimeoutMinutes(int minutes) { installEngine().installTimeoutMinutes.store(minutes); }

std::string getInstallCacheDir() {
    return OsUtil::getEtcDir().str() + InstallConst::kCacheDirInEtc;
}

void lockInstall() { installEngine().installCommandEvent.lock(); }

void unlockInstall() { installEngine().installCommandEvent.unlock(); }

bool isInstallReady() { return true; }
