#include "agent/install/instthrd.h"

#include <pthread.h>

#include <string>

#include "foundation/paths.h"
#include "foundation/syncevent.h"

namespace {

struct InstallEngine {
    SyncEvent installCommandEvent{-1};  // its mutex is the install lock
    bool installBusy = false;
    bool threadExists = false;
    pthread_t installThreadId{};
    std::string cacheDirectory;
};

InstallEngine& engine() {
    static auto* e = new InstallEngine();  // the thread may outlive static destruction
    return *e;
}

// Scope hold of the install lock.
class InstallLock {
public:
    InstallLock() { engine().installCommandEvent.lock(); }
    ~InstallLock() { engine().installCommandEvent.unlock(); }
    InstallLock(const InstallLock&) = delete;
    InstallLock& operator=(const InstallLock&) = delete;
};

void* installThreadMain(void*) {
    InstallEngine& e = engine();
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
    InstallEngine& e = engine();
    e.cacheDirectory = OsUtil::getEtcDir().str() + InstallConst::kCacheDirInEtc;
    if (installThreadRunning()) stopInstallThread();

    InstallLock lock;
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
    InstallEngine& e = engine();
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
    return engine().installBusy;
}

bool installThreadRunning() {
    InstallLock lock;
    return engine().threadExists;
}
