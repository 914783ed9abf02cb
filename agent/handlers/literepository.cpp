#include "agent/handlers/literepository.h"

#include <pthread.h>
#include <sys/wait.h>

#include <chrono>
#include <vector>
#include <xercesc/parsers/XercesDOMParser.hpp>

#include "foundation/clock.h"
#include "foundation/hostinfo.h"
#include "foundation/ktlog.h"
#include "foundation/paths.h"
#include "foundation/xmlplatform.h"
#include "foundation/xpath.h"

namespace {

struct LiteState {
    SyncEvent lock{-1};
    uString folder;
    bool catalogBusy = false;
};

LiteState& state() {
    static auto* s = new LiteState();  // the monitor thread may outlive static destruction
    return *s;
}

void logEvent(int msgId, const uString& data) {
    try {
        KTALog::Event event(msgId);
        event.data = data;
        ktLog::Instance()->Write(event);
    } catch (...) {
        // The lite repository works on without its event.
    }
}

// The folder text of the options file: the first active settings element with text.
uString readConfiguredFolder(const std::string& path) {
    Xml::XercesScope xerces;
    xercesc::XercesDOMParser parser;
    Xml::ownFileParser(parser);
    parser.setValidationScheme(xercesc::XercesDOMParser::Val_Never);
    try {
        parser.parse(path.c_str());
    } catch (...) {
        return uString();
    }
    if (parser.getErrorCount() != 0 || !parser.getDocument()) return uString();
    return uString(getXPathValue(parser.getDocument(), LiteRepo::kFolderXPath, uString(), "/"));
}

void setBusy(bool busy) {
    CatalogLockHolder hold;
    state().catalogBusy = busy;
}

}  // namespace

std::string liteOptionsFilePath() { return OsUtil::getEtcDir().str() + LiteRepo::kOptionsFile; }
std::string liteCatalogDir() { return OsUtil::getEtcDir().str() + LiteRepo::kCatalogDirInEtc; }
std::string liteCatalogPath() { return liteCatalogDir() + "/" + LiteRepo::kCatalogName; }

SyncEvent& catalogLock() { return state().lock; }

uString liteRepositoryFolder() {
    CatalogLockHolder hold;
    return state().folder;
}

void setLiteRepositoryFolder(const uString& folder) {
    CatalogLockHolder hold;
    state().folder = folder;
}

bool isCatalogBusy() {
    CatalogLockHolder hold;
    return state().catalogBusy;
}

void openLiteRepository() {
    try {
        const std::string options = liteOptionsFilePath();
        if (!OsUtil::isFile(options) || OsUtil::getFileSize(options) == 0) {
            logEvent(LiteRepo::kMsgNotEnabled, LiteRepo::kNotEnabledData);
            return;
        }
        const uString folder = readConfiguredFolder(options);
        if (!OsUtil::isDirectory(folder)) {
            logEvent(LiteRepo::kMsgFolderMissing, uString(LiteRepo::kMissingData) + folder +
                                                      uString(LiteRepo::kReconfigureData));
            OsUtil::removeChildVariable(LiteRepo::kEnvVar);
            return;
        }
        // Children see the folder; the agent's own environment stays as it started.
        OsUtil::setChildVariable(LiteRepo::kEnvVar, folder.str());
        {
            CatalogLockHolder hold;
            state().folder = folder;
            // Busy until the monitor's first build.
            state().catalogBusy = true;
        }
        logEvent(LiteRepo::kMsgStarted, uString(LiteRepo::kStartedData) + folder);
    } catch (...) {
        logEvent(LiteRepo::kMsgFolderMissing,
                 uString(LiteRepo::kMissingData) + uString(LiteRepo::kReconfigureData));
    }
}

void startRepositoryMonitor() {
    CatalogLockHolder hold;
    if (state().folder.isEmpty()) return;
    pthread_attr_t attr;
    bool started = pthread_attr_init(&attr) == 0;
    if (started) {
        pthread_attr_setstacksize(&attr, LiteRepo::kMonitorStack);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        started = pthread_create(&thread, &attr, &repositoryMonitorThread, nullptr) == 0;
        pthread_attr_destroy(&attr);
    }
    // No monitor: the catalog stays as the last run left it, not busy for ever.
    if (!started) state().catalogBusy = false;
}

void* repositoryMonitorThread(void*) {
    OsUtil::setCloseOnExecAll();
    const std::string catalogDir = liteCatalogDir();
    const std::string report = catalogDir + "/" + LiteRepo::kChangeReportName;
    // The change report is written there from the first run on.
    mkdirRecursive(catalogDir);
    for (;;) {
        uString folder;
        {
            CatalogLockHolder hold;
            state().catalogBusy = true;
            folder = state().folder;
        }
        // No shell: the folder reaches the script as one argument, whatever it contains.
        OsUtil::ProcessOptions options;
        options.searchPath = true;
        options.workingDir = OsUtil::getEtcDir().str() + LiteRepo::kPythonDirInEtc;
        options.stdoutFile = report;
        options.stderrFile = "/dev/null";
        const int status = OsUtil::runProcess(
            {LiteRepo::kPython, LiteRepo::kCatalogScript, folder.str(), catalogDir}, options);
        setBusy(false);
        if (status == -1 || WIFSIGNALED(status)) return nullptr;

        const std::uint32_t size = OsUtil::getFileSize(report);
        if (size != 0) {
            OsUtil::FileHandle file(report, OsUtil::FileHandle::kRead);
            uString text;
            if (file.isOpen() && file.readText(text, static_cast<int>(size)) > 0)
                logEvent(LiteRepo::kMsgContentsChanged,
                         uString(LiteRepo::kChangedData) + folder + text);
        }
        OsUtil::sleepFor(std::chrono::seconds(LiteRepo::kMonitorPeriodSeconds));
    }
}
