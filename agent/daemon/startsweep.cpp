#include "agent/daemon/startsweep.h"

#include <string>
#include <vector>

#include "agent/core/serviceconst.h"
#include "agent/handlers/literepository.h"
#include "agent/inventory/ignorelist.h"
#include "corlink/corlink.h"
#include "foundation/hostinfo.h"
#include "foundation/ktlog.h"
#include "foundation/namedlock.h"
#include "foundation/paths.h"
#include "foundation/root.h"
#include "foundation/settingskey.h"
#include "foundation/smcfg.h"
#include "foundation/tempsweep.h"

namespace {

// Who may be writing a file of an entry's names, and so when one is left over.
enum class Writers {
    // This agent alone: it holds the one-agent lock of its root, so no other process can be
    // writing one now and every such file is left over.
    kAgent,
    // The log cuts of both programs (ktasetup keeps its log in the same folder), each under the
    // logs' one named lock: such a file is left over while that lock is held here.
    kLogs,
    // ktasetup as well, whose saves take no lock: left over once older than any save takes.
    kPrograms,
};

struct Entry {
    std::string folder;
    OsUtil::TempNameRule rule;
    Writers writers;
};

std::string folderOf(const std::string& path) { return path.substr(0, path.rfind('/') + 1); }

// The rule of the files createTempBeside makes beside `path`.
OsUtil::TempNameRule besideRule(const std::string& path) {
    return {OsUtil::besideTempPattern(path.substr(path.rfind('/') + 1))};
}

bool clientLibraryFile(const char* name) { return CorlinkIsTemporaryFileName(name) != 0; }

// Every folder outside the cache folder where the agent makes temporary files, with their names.
// The cache folder (sm/cache: catalog answers, rendered pages, downloads, dependency passes, the
// socket folder) is emptied whole by the web application's start-up.
std::vector<Entry> table() {
    const std::string tempFile = OsUtil::tempFilePattern();
    const std::string tempDir = OsUtil::getTempDir().str();
    // The client library keeps its bodies and cookies in the web application's data folder.
    const std::string dataDir = OsUtil::getWebAppDataDir().str();
    const std::string pidFile = OsUtil::underRoot(ServiceConst::kPidFile);
    return {
        // TempFile's default folder (XML method and log pages, the saved log's text, install
        // events, XPath over a document, the old log's migration), and a document saved over
        // one of them.
        {tempDir, {tempFile}, Writers::kAgent},
        {tempDir, {OsUtil::besideTempPattern(tempFile)}, Writers::kAgent},
        // The log cut's copy, beside the log.
        {folderOf(OsUtil::getLogFilePath().str()), {tempFile}, Writers::kLogs},
        // The saved log's copy.
        {OsUtil::getEtcDir().str(), {tempFile}, Writers::kAgent},
        // Files replaced through a file written beside them.
        {folderOf(liteOptionsFilePath()), besideRule(liteOptionsFilePath()), Writers::kAgent},
        {folderOf(inv_handler::getIgnoreListPath().str()),
         besideRule(inv_handler::getIgnoreListPath().str()), Writers::kAgent},
        {folderOf(SmCfg::getFilePath()), besideRule(SmCfg::getFilePath()), Writers::kPrograms},
        {folderOf(SettingsKey::filePath()), besideRule(SettingsKey::filePath()),
         Writers::kPrograms},
        // A body in flight, the cookie file's replacement.
        {dataDir, {"", &clientLibraryFile}, Writers::kAgent},
        // The pid file, written beside itself by the daemon once it serves.
        {folderOf(pidFile), besideRule(pidFile), Writers::kAgent},
    };
}

}  // namespace

void removeLeftTemporaryFiles() {
    for (const Entry& entry : table()) {
        switch (entry.writers) {
            case Writers::kAgent:
                OsUtil::removeTempFiles(entry.folder, entry.rule);
                break;
            case Writers::kLogs: {
                // The name both programs' logs lock (ktLog's lock name for their common prefix).
                const uString lockName = uString(LogConst::kIdPrefix) + LogConst::kLockSuffix;
                OsUtil::registerNamedLock(lockName);
                try {
                    OsUtil::NamedLock lock(lockName);
                    OsUtil::removeTempFiles(entry.folder, entry.rule);
                } catch (const OsUtil::Exception&) {
                    OsUtil::writeSysLog("left log copies not removed from " + entry.folder +
                                        ": the log's lock cannot be taken");
                }
                OsUtil::unregisterNamedLock(lockName);
                break;
            }
            case Writers::kPrograms:
                OsUtil::removeTempFiles(entry.folder, entry.rule, OsUtil::kSaveMaxDuration);
                break;
        }
    }
}
