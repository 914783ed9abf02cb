#include "agent/core/ktzaph.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include "agent/core/clientconstants.h"
#include "agent/core/ecb.h"
#include "agent/core/serviceconst.h"
#include "agent/core/xmlstartup.h"
#include "agent/install/instthrd.h"
#include "agent/inventory/invhandler.h"
#include "agent/inventory/softwarestatus.h"
#include "corlink/corlink.h"
#include "foundation/clock.h"
#include "foundation/hostinfo.h"
#include "foundation/ktlog.h"
#include "foundation/paths.h"
#include "foundation/profile.h"
#include "foundation/smcfg.h"

smartPtr<KTZaph, 0>& webApplicationPointer() {
    // Never destroyed: the process may end while request threads still hold copies.
    static auto* pointer = new smartPtr<KTZaph, 0>();
    return *pointer;
}

namespace {

// MaxDownloadMB of section "KTA" in ktagent.ini, in bytes: a whole number of MiB from 1 up to its
// limit, else the default; `unreadable` receives a value that was set but could not be read.
std::int64_t maxDownloadBytes(std::string& unreadable) {
    char text[32] = {};
    GetPrivateProfileString(ServiceConst::kIniSection, obel::kIniMaxDownload, "", text, sizeof text,
                            OsUtil::getIniFilePath().c_str());
    std::int64_t mib = 0;
    bool number = *text != '\0';
    for (const char* p = text; number && *p; ++p) {
        number = *p >= '0' && *p <= '9' && mib <= obel::kMaxDownloadLimitMiB;
        mib = mib * 10 + (*p - '0');
    }
    if (!number || mib < 1 || mib > obel::kMaxDownloadLimitMiB) {
        if (*text) unreadable = text;
        mib = obel::kMaxDownloadDefaultMiB;
    }
    return mib << 20;
}

}  // namespace

KTZaph::~KTZaph() {
    if (clientLibraryReady) CorlinkTerm();
}

bool KTZaph::Init() {
    const uString dataDir = OsUtil::getWebAppDataDir();
    auto scaledMs = [](std::int64_t ms) {
        const auto d = OsUtil::scaled(std::chrono::milliseconds(ms));
        return static_cast<std::int32_t>(std::max<std::int64_t>(
            1, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
    };
    CorlinkSetTimeouts(scaledMs(obel::kConnectTimeoutMs), scaledMs(obel::kReceiveTimeoutMs));
    std::string unreadable;
    CorlinkSetBodyLimits(maxDownloadBytes(unreadable), obel::kMinBytesPerSecond,
                         scaledMs(obel::kRateWindowMs));
    if (!unreadable.empty()) {
        try {
            ktLog::Instance()->Write(KTALog::DataEvent(
                ServiceConst::kMsgSettingsLoadError,
                uString(std::string(obel::kIniMaxDownload) + " \"" + unreadable + "\" in " +
                        OsUtil::getIniFilePath().str() + " cannot be read: " +
                        std::to_string(obel::kMaxDownloadDefaultMiB) + " MiB is taken.")));
        } catch (...) {
            // No log to write to: the default stands all the same.
        }
    }
    CorlinkInit(dataDir.c_str(), dataDir.c_str());
    hostName = OsUtil::getHostName();
    clientLibraryReady = true;
    return true;
}

uString KTZaph::GetWebAppStatusString(_EXTENSION_CONTROL_BLOCK* ecb) {
    // Function statics: their first use is guarded against two threads at once.
    static const uString* const texts[] = {
        new uString(ServiceConst::kWebAppStatus1), new uString(ServiceConst::kWebAppStatus2),
        new uString(ServiceConst::kWebAppStatus3), new uString(ServiceConst::kWebAppStatus4)};
    const int status = GetWebAppStatus(ecb);
    if (status >= 2 && status <= 4) return *texts[status - 1];
    return *texts[0];
}

KTAZaph::~KTAZaph() { stopXmlLibraries(xercesStarted_, xsltStarted_); }

bool KTAZaph::Init() {
    uString error;
    if (!startXmlLibraries(xercesStarted_, xsltStarted_, error)) return false;
    try {
        ktLog::GetInstance(LogConst::kRootName, LogConst::kVersion, LogConst::kIdPrefix,
                           OsUtil::getMessageFilePath(), OsUtil::getLogFilePath());
    } catch (...) {
        // The start-up goes on without a log of its own; writing events retries it.
    }

    try {
        smartPtr<ktLog, 0> log = ktLog::Instance();
        {
            SmCfg settings(nullptr);
            const std::string loadError = settings.getLastError();
            if (!loadError.empty())
                log->Write(KTALog::DataEvent(ServiceConst::kMsgSettingsLoadError, loadError));
            const uString aging = settings.getValue(ServiceConst::kLogAgingKey);
            const int days = std::atoi(aging.c_str());
            log->SetRetentionDays(days > 0 ? static_cast<unsigned int>(days) : 0);
            if (settings.getValue(ServiceConst::kLogPageSizeKey).isEmpty()) {
                settings.setValue(ServiceConst::kLogPageSizeKey, ServiceConst::kLogPageSizeDefault);
                settings.save();
            }
        }

        inv_handler::initInventory();

        const std::string cacheDir = inv_handler::getCacheDir();
        OsUtil::createDirectory(cacheDir);
        OsUtil::removeDirectory(cacheDir, false);
        if (OsUtil::isDirectory(cacheDir + "qvlod"))
            OsUtil::removeDirectory(cacheDir + "qvlod", true);

        initInstallThread();
    } catch (...) {
        try {
            ktLog::Instance()->Write(KTALog::Event(ServiceConst::kMsgInternalError));
        } catch (...) {
            // Nothing more to report to.
        }
        return false;
    }
    return KTZaph::Init();
}

int KTAZaph::GetWebAppStatus(_EXTENSION_CONTROL_BLOCK* block) {
    CEcb ecb(block);
    TAGSoftwareStatusHandler handler(&ecb);
    switch (getSoftwareStatus(handler)) {
        case 0:
            return 2;
        case 1:
            return 3;
        case 2:
            return 4;
        default:
            return 1;
    }
}
