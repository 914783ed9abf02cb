#include "agent/daemon/ktasvc.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "agent/core/extensionblock.h"
#include "agent/core/extensionproc.h"
#include "agent/core/ktzaph.h"
#include "agent/core/serviceconst.h"
#include "agent/core/xmlstartup.h"
#include "agent/daemon/ktazaph.h"
#include "agent/daemon/startsweep.h"
#include "agent/handlers/literepository.h"
#include "agent/install/instthrd.h"
#include "foundation/clock.h"
#include "foundation/hostinfo.h"
#include "foundation/ktlog.h"
#include "foundation/logmigrate.h"
#include "foundation/namedlock.h"
#include "foundation/osexception.h"
#include "foundation/paths.h"
#include "foundation/profile.h"
#include "foundation/root.h"
#include "foundation/smcfg.h"

namespace {

// The one-agent lock's descriptor: open, and so locked, until the process ends.
int g_agentLockFd = -1;

// Takes the one-agent lock, waiting a moment for an agent that is still ending (a restart);
// false with the reason in `error`.
bool takeAgentLock(uString& error) {
    const std::string file = OsUtil::underRoot(OsUtil::kLockDir) + ServiceConst::kAgentLockFile;
    const auto deadline =
        OsUtil::deadlineAfter(std::chrono::milliseconds(ServiceConst::kAgentLockWaitMillis));
    while (!OsUtil::tryLockFile(ServiceConst::kAgentLockFile, g_agentLockFd)) {
        if (errno != EAGAIN) {
            error = std::string(ServiceConst::kErrAgentLock) + file + ": " +
                    OsUtil::getErrorText(errno).str();
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            error = std::string(ServiceConst::kErrAgentRuns) + file;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(ServiceConst::kAgentLockPollMillis));
    }
    return true;
}

// Why the log file cannot take entries, as the system says when it is opened for appending.
std::string logFileProblem(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return OsUtil::getErrorText(errno).str();
    ::close(fd);
    return "it cannot be written";
}

}  // namespace

KTASvc::~KTASvc() { stopXmlLibraries(xercesStarted_, xsltStarted_); }

bool KTASvc::Init() {
    // What follows touches what one agent of a root owns: only the agent holding the lock goes on.
    if (!takeAgentLock(errorText)) return false;
    // Before any request or thread of the agent makes a temporary file.
    removeLeftTemporaryFiles();
    if (!startXmlLibraries(xercesStarted_, xsltStarted_, errorText)) return false;
    const uString logPath = OsUtil::getLogFilePath();
    try {
        smartPtr<ktLog, 0> log =
            ktLog::GetInstance(LogConst::kRootName, LogConst::kVersion, LogConst::kIdPrefix,
                               OsUtil::getMessageFilePath(), logPath);
        if (!log->IsOpen()) {
            errorText = std::string(ServiceConst::kErrLogOpen) + logPath.str() + ": " +
                        logFileProblem(logPath.str());
            return false;
        }
    } catch (...) {
        errorText = std::string(ServiceConst::kErrLogOpen) + logPath.str();
        return false;
    }

    migrateOldLog();

    const std::string ini = OsUtil::getIniFilePath().str();
    WritePrivateProfileString(ServiceConst::kIniSection, ServiceConst::kIniAgentLogPath,
                              OsUtil::getLogFilePath().c_str(), ini.c_str());
    WritePrivateProfileString(ServiceConst::kIniSection, ServiceConst::kIniMsgTblPath,
                              OsUtil::getMessageFilePath().c_str(), ini.c_str());

    ReportEvent(ServiceConst::kEventTypeInformation, ServiceConst::kEventServiceStarted, 0, {});

    KTALog::Event started(ServiceConst::kMsgServiceStarted);
    started.data = OsUtil::getVersion();
    ktLog::Instance()->Write(started);

    running = 1;

    {
        SmCfg settings(nullptr);
        if (settings.getValue(ServiceConst::kLogAgingKey).isEmpty()) {
            settings.setValue(ServiceConst::kLogAgingKey, ServiceConst::kLogAgingDefault);
            settings.save();
        }
    }

    // Its monitor starts once the agent is sure to serve (Ready).
    openLiteRepository();
    return true;
}

bool KTASvc::Stop() {
    // Joined, so that no install runs while the libraries and statics go away.
    stopInstallThread();
    if (running == 0) return true;
    running = 0;
    ReportEvent(ServiceConst::kEventTypeInformation, ServiceConst::kEventServiceStopped, 0, {});
    return true;
}

const uString& KTASvc::GetServiceName() const {
    static const uString* name = new uString(ServiceConst::kServiceName);
    return *name;
}

const uString& KTASvc::GetDisplayName() const {
    static const uString* name = new uString(ServiceConst::kDisplayName);
    return *name;
}

bool KTASvc::Register() {
    auto* application = new KTAZaph();
    webApplicationPointer() = application;
    if (webApplicationPointer().isNull()) return false;
    if (!application->Init()) {
        errorText = std::string(ServiceConst::kErrWebApplication) + application->startError().str();
        return false;
    }
    setExtensionProc(&HttpExtensionProc);
    setApplicationName(ServiceConst::kApplicationName);
    return true;
}

void KTASvc::Ready() {
    startRepositoryMonitor();
    if (ready_) ready_();
}
