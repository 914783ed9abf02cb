#include "agent/core/ktzaph.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "agent/core/clientconstants.h"
#include "agent/core/serviceconst.h"
#include "corlink/corlink.h"
#include "foundation/clock.h"
#include "foundation/hostinfo.h"
#include "foundation/ktlog.h"
#include "foundation/paths.h"
#include "foundation/profile.h"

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
        const auto d = OsUtil::scaledPeerWait(std::chrono::milliseconds(ms));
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
