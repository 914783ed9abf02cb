/*
 * Starts the agent's web application in a fixed order: the XML libraries, the log, the log
 * settings, the inventory, the cache directory and the install thread. It then starts the base
 * KTZaph only when all of these succeeded. A failing step returns false with startError_ set. The
 * XML flags keep what did start, so the destructor stops it.
 */
#include "agent/daemon/ktazaph.h"

#include <cstdlib>
#include <string>

#include "agent/core/ecb.h"
#include "agent/core/serviceconst.h"
#include "agent/core/xmlstartup.h"
#include "agent/install/instthrd.h"
#include "agent/inventory/invhandler.h"
#include "agent/inventory/softwarestatus.h"
#include "foundation/hostinfo.h"
#include "foundation/ktlog.h"
#include "foundation/paths.h"
#include "foundation/smcfg.h"

KTAZaph::~KTAZaph() { stopXmlLibraries(xercesStarted_, xsltStarted_); }

bool KTAZaph::Init() {
    if (!startXmlLibraries(xercesStarted_, xsltStarted_, startError_)) return false;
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
            // atoi yields 0 for text that is not a number, so "30" keeps 30 days while "abc", ""
            // or "-5" all give 0.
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

        // Returning here skips KTZaph::Init, so the base part never starts after a failed install
        // thread.
        if (!initInstallThread()) {
            startError_ = ServiceConst::kErrInstallThread;
            return false;
        }
    } catch (...) {
        // Any exception in the block above ends here, including one from ktLog::Instance. Writing
        // the entry can throw again, hence the inner try.
        startError_ = ServiceConst::kErrInternal;
        try {
            ktLog::Instance()->Write(KTALog::Event(ServiceConst::kMsgInternalError));
        } catch (...) {
            // Nothing more to report to.
        }
        return false;
    }
    // Reached only after every step above succeeded; its result becomes this Init's result.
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
