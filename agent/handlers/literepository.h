// The lite repository's process-wide state and start-up: its folder (empty while it is off),
// the catalog's busy flag and the catalog monitor thread, which rebuilds the catalog with the
// outside catalog script at once and then every 120 seconds. The folder and the busy flag are
// guarded by catalogLock(); every function here is thread-safe.
#pragma once

#include <cstddef>
#include <string>

#include "foundation/syncevent.h"
#include "foundation/ustring.h"

namespace LiteRepo {
constexpr char kOptionsFile[] = "ktrm.conf";  // in the configuration directory
constexpr char kCatalogDirInEtc[] = "ktrm";
constexpr char kCatalogName[] = "dtxsrcatalog.xml";
constexpr char kChangeReportName[] = "content.log";
// The catalog script's standard error of its last run: the files it skipped, or why it failed.
constexpr char kErrorReportName[] = "errors.log";
constexpr char kPythonDirInEtc[] = "sm/python/";
constexpr char kPython[] = "python";
constexpr char kCatalogScript[] = "ktrml_create_catalog.py";
constexpr char kFolderXPath[] = "/ktrmoptions/settings[@active='1']";
constexpr char kEnvVar[] = "QVKTRMLITE";
constexpr int kMonitorPeriodSeconds = 120;
constexpr std::size_t kMonitorStack = 65536;
// Most bytes of the error report read after a run, and most of its lines logged per run.
constexpr std::size_t kErrorReportMax = 64 * 1024;
constexpr std::size_t kErrorLinesLogged = 20;

constexpr int kMsgStarted = 72;
constexpr int kMsgContentsChanged = 73;
constexpr int kMsgFolderChanged = 74;
constexpr int kMsgFolderMissing = 75;
constexpr int kMsgNotEnabled = 76;
constexpr int kMsgCatalogProblem = 77;

constexpr char kStartedData[] = "Repository Folder Path : ";
constexpr char kChangedData[] = "Repository Contents have been modified: \nRepository is : ";
constexpr char kMissingData[] = "Repository folder does not exist:";
constexpr char kReconfigureData[] = "Reconfigure KTA by executing /opt/qv/ktagent/etc/ktaconfig.sh";
constexpr char kNotEnabledData[] =
    "The Repository monitoring feature is not enabled. \n"
    "You can enable the feature by executing: \n"
    "/opt/qv/ktagent/etc/ktaconfig.sh -r \n \t or \n"
    "/opt/qv/ktagent/etc/ktaconfig.sh -R <Repository Folder Name>";
// Event 77: a line of the script's error output, or how the script ended, then the folder.
constexpr char kRepositoryIsData[] = "\nRepository is : ";
constexpr char kScriptStatusData[] =
    "The catalog script failed; the catalog stays as its last run left it. Exit status ";
constexpr char kScriptNotStartedData[] =
    "The catalog script could not be started; the catalog is not rebuilt until the agent "
    "restarts.";
constexpr char kScriptSignalData[] =
    "The catalog script ended through a signal; the catalog is not rebuilt until the agent "
    "restarts. Signal ";
constexpr char kMoreErrorsData[] = "Further lines of the catalog script's error output are in ";
}  // namespace LiteRepo

// The options file, the catalog directory (no trailing "/") and the catalog file under the root.
std::string liteOptionsFilePath();
std::string liteCatalogDir();
std::string liteCatalogPath();

// Reads "ktrm.conf"; when it names an existing folder, turns the lite repository on, its catalog
// busy until the monitor's first build. Logs event 72, 75 or 76. Throws nothing.
void openLiteRepository();
// Starts the catalog monitor while the lite repository is on.
void startRepositoryMonitor();

// A copy of the lite repository's folder, taken under catalogLock(); empty while it is off.
uString liteRepositoryFolder();
// True while the lite repository runs: the switch of its routes.
inline bool liteRepositoryOn() { return !liteRepositoryFolder().isEmpty(); }
// Replaces the folder (the folder page); call while holding catalogLock() or not at all.
void setLiteRepositoryFolder(const uString& folder);
// True while the monitor rebuilds the catalog.
bool isCatalogBusy();
// The lock of the folder and the busy flag; recursive.
SyncEvent& catalogLock();

// The catalog monitor's body; the argument is ignored. Logs event 73 after a run that reported
// changes, and event 77 once for each line of the script's error output (a file it skipped) and
// for a failed run, not again while the next runs report the same.
void* repositoryMonitorThread(void* arg);

// A line of outside text as the event log shows it: control characters and bytes that are not
// UTF-8 as "\xNN", everything else unchanged.
std::string shownLine(const std::string& line);

// Scope hold of catalogLock().
class CatalogLockHolder {
public:
    CatalogLockHolder() { catalogLock().lock(); }
    ~CatalogLockHolder() { catalogLock().unlock(); }
    CatalogLockHolder(const CatalogLockHolder&) = delete;
    CatalogLockHolder& operator=(const CatalogLockHolder&) = delete;
};
