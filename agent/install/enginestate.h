// The install engine's process-wide state, shared by the control functions, the install
// thread and its steps. Every field marked "install lock" is read and changed only while the
// install lock (the recursive mutex of installCommandEvent) is held, and only for a moment:
// never across a command, a download, a sleep or a wait. Private to agent/install.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "agent/install/installconst.h"
#include "agent/install/installtask.h"
#include "foundation/syncevent.h"

struct CommandRun;

struct InstallEngine {
    InstallTask currentInstallTask;          // install lock
    SyncEvent installCommandEvent{-1};       // the command channel; its mutex is the install lock
    bool installBusy = false;                // install lock
    bool cancelRequested = false;            // install lock
    bool threadExists = false;               // install lock
    pthread_t installThreadId{};             // install lock
    std::int32_t installedPackageCount = 0;  // install lock
    std::atomic<int> installTimeoutMinutes{InstallConst::kDefaultInstallTimeoutMinutes};
    std::string cacheDirectory;  // install lock; set by initInstallThread
    // The completion signal of the current command: a fresh one per command, shared with its
    // runner, so an abandoned runner's late end never counts for the next command.
    std::shared_ptr<CommandRun> commandDoneEvent;  // install lock
    std::int32_t lastExitStatus = 0;               // install thread only
};

// The one engine of the process; it lives until exit (the install thread may outlive statics).
InstallEngine& installEngine();

// Scope hold of the install lock.
class InstallLock {
public:
    InstallLock() { installEngine().installCommandEvent.lock(); }
    ~InstallLock() { installEngine().installCommandEvent.unlock(); }
    InstallLock(const InstallLock&) = delete;
    InstallLock& operator=(const InstallLock&) = delete;
};
