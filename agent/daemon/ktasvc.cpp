#include "agent/daemon/ktasvc.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "agent/core/extensionblock.h"
#include "agent/core/extensionproc.h"
#include "agent/core/ktzaph.h"
#include "agent/core/serviceconst.h"
#include "agent/core/xmlstartup.h"
#include "agent/daemon/ktazaph.h"
#include "agent/handlers/literepository.h"
#include "foundation/hostinfo.h"
#include "foundation/ktlog.h"
#include "foundation/logmigrate.h"
#include "foundation/paths.h"
#include "foundation/profile.h"
#include "foundation/smcfg.h"

namespace {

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
