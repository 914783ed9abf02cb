#include "agent/core/ktsvc.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "agent/core/extensionproc.h"
#include "agent/core/ipclibserver.h"
#include "agent/core/ktzaph.h"
#include "agent/core/serviceconst.h"
#include "agent/core/xmlstartup.h"
#include "agent/handlers/literepository.h"
#include "foundation/hostinfo.h"
#include "foundation/ktlog.h"
#include "foundation/logmigrate.h"
#include "foundation/osexception.h"
#include "foundation/paths.h"
#include "foundation/profile.h"
#include "foundation/smcfg.h"

namespace {
std::atomic<bool> g_shutdownInProgress{false};

// Removes the temporary files ("DTXTempFile...") an earlier run left in the temporary folder,
// for instance when it was killed while saving the log.
void removeStaleTempFiles() {
    const std::string dir = OsUtil::getTempDir().str();
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    const std::size_t prefix = std::strlen(OsUtil::kTempFilePrefix);
    while (const dirent* entry = ::readdir(d)) {
        if (std::strncmp(entry->d_name, OsUtil::kTempFilePrefix, prefix) != 0) continue;
        const std::string path = dir + entry->d_name;
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
    }
    ::closedir(d);
}
}  // namespace

void markShutdownInProgress() { g_shutdownInProgress = true; }
bool shutdownInProgress() { return g_shutdownInProgress; }

smartPtr<KTSvc, 0>& servicePointer() {
    // Never destroyed: the process may end while other threads still hold copies.
    static auto* pointer = new smartPtr<KTSvc, 0>();
    return *pointer;
}

bool KTSvc::Run(int, char**) {
    smartPtr<KTSvc, 0> service = servicePointer();
    if (service.isNull()) return true;
    service->Init();
    service->Register();
    if (webApplicationPointer().isNull()) {
        service->errorText = OsUtil::getErrorText(OsUtil::getLastError());
        return true;
    }
    {
        smartPtr<KTZaph, 0> webApp = webApplicationPointer();
        runRequestServer();
        // The shutdown waiter ends the process; this thread only waits for that.
        while (shutdownInProgress()) ::pause();
        service->Stop();
        webApplicationPointer() = static_cast<KTZaph*>(nullptr);
    }
    return true;
}

bool KTSvc::ReportEvent(std::uint16_t type, std::uint32_t eventId, std::uint16_t,
                        const std::vector<uString>& strings) {
    std::string line =
        "Type: " + std::to_string(type) + " - Event ID: " + std::to_string(eventId) + " ";
    for (const uString& s : strings) line += " " + s.str();
    OsUtil::writeSysLog(line);
    return true;
}

KTASvc::~KTASvc() { stopXmlLibraries(xercesStarted_, xsltStarted_); }

bool KTASvc::Init() {
    // Before any request or thread of the agent makes a temporary file.
    removeStaleTempFiles();
    if (!startXmlLibraries(xercesStarted_, xsltStarted_, errorText)) return false;
    try {
        ktLog::GetInstance(LogConst::kRootName, LogConst::kVersion, LogConst::kIdPrefix,
                           OsUtil::getMessageFilePath(), OsUtil::getLogFilePath());
    } catch (...) {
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

    startRepositoryMonitor();
    return true;
}

bool KTASvc::Stop() {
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

void KTASvc::Register() {
    webApplicationPointer() = new KTAZaph();
    if (!webApplicationPointer().isNull()) webApplicationPointer()->Init();
    setExtensionProc(&HttpExtensionProc);
    setApplicationName(ServiceConst::kApplicationName);
}
