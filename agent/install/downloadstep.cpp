/*
 * Brings every package of the current install task into the install cache and prepares each entry:
 * the name it ends under, its install command and the files to clean up later. downloadPackages
 * copies the task's settings under the install lock and decides first whether the update tool or
 * deployment utility is needed. It then walks the entries in order, reusing a cached file or
 * downloading one, and lets handleKind settle manifests and commands. Entries are touched only
 * through withEntry, so each access takes the install lock. At the end a download-complete event
 * is sent, and a failure that is not a cancel is also logged and reported as a finished install.
 */
#include "agent/install/downloadstep.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "agent/install/enginestate.h"
#include "agent/install/installconst.h"
#include "agent/install/instnames.h"
#include "agent/install/instthrd.h"
#include "agent/install/jyhttpevent.h"
#include "agent/install/manifest.h"
#include "agent/install/pkgdownload.h"
#include "agent/install/toolacquire.h"
#include "agent/inventory/smbios.h"
#include "foundation/clock.h"
#include "foundation/ktlog.h"
#include "foundation/paths.h"
#include "foundation/strutil.h"

namespace {

using namespace InstallConst;

std::string querySuffix;  // install thread only; kept once built

bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

std::string encoded(const std::string& value) { return OsUtil::urlEncode(value.c_str(), true); }

void buildQuerySuffix() {
    // Built once; when the SMBIOS identity cannot be read it stays empty and the next call tries
    // again.
    if (!querySuffix.empty()) return;
    SmbiosIdentity identity;
    if (!readSmbiosIdentity(identity)) return;
    // With manufacturer "M", product "P" and no system id this gives "&manufacturer=M&name=P";
    // `&system_id=` is added only when one is known.
    std::string text = "&manufacturer=" + encoded(identity.manufacturer.str()) +
                       "&name=" + encoded(identity.productName.str());
    if (!identity.systemId.isEmpty()) text += "&system_id=" + encoded(identity.systemId.str());
    querySuffix = text;
}

// Reads or changes entry i of the current task under the install lock.
void withEntry(std::size_t i, const std::function<void(PackageEntry&)>& change) {
    InstallLock lock;
    change(installEngine().currentInstallTask.packages[i]);
}

int downloadStatus() {
    InstallLock lock;
    return installEngine().currentInstallTask.downloadStatus;
}

bool cancelRequested() {
    InstallLock lock;
    return installEngine().cancelRequested;
}

void pauseMs(long ms) { OsUtil::sleepFor(std::chrono::milliseconds(ms)); }

// Sends one event up to `tries` times, pausing n x 100 ms after failed try n.
template <typename Make>
void sendWithRetries(int tries, Make make) {
    // A fresh event is made for each try, and the pause also follows the last failed try: 3 failed
    // tries wait 100 + 200 + 300 = 600 ms.
    for (int n = 1; n <= tries; ++n) {
        if (make()->send()) return;
        pauseMs(n * kEventRetryPauseMs);
    }
}

// Renames the package to the file name its manifest gives; false when the manifest names none.
bool moveToManifestName(const std::string& manifestPath, std::string& packagePath) {
    const std::string name = readManifestFileName(manifestPath);
    if (name.empty()) return false;
    if (name != baseName(packagePath)) {
        const std::string target = dirName(packagePath) + name;
        // If the move fails the package keeps its old path, but the function still returns true.
        if (OsUtil::moveFile(packagePath, target, true)) packagePath = target;
    }
    return true;
}

struct Run {
    std::string repositoryUrl;
    std::string updateTool;
    std::string deployment;
};

// Handles entry i once its package is at `path`; false when the step must end as failed.
bool handleKind(Run& run, std::size_t i, const std::string& requested, std::string path) {
    // Taken under the lock before the kind is chosen; `src.rpm` and `.vlexe` are matched on the
    // path, `tar.gz` and `.rpm` on the entry's name.
    std::string fileName, installCommand;
    withEntry(i, [&](PackageEntry& e) {
        fileName = e.fileName;
        installCommand = e.installCommand;
    });
    auto addCleanup = [&](const std::string& file) {
        withEntry(i, [&](PackageEntry& e) { e.cleanupFiles.push_back(file); });
    };

    // A source package only records its file name; its command stays the one the caller set, and
    // no clean-up is added.
    if (contains(path, "src.rpm")) {
        withEntry(i, [&](PackageEntry& e) { e.fileName = baseName(path); });
        return true;
    }
    if (contains(path, ".vlexe")) {
        // The manifest is asked for by its ".mnf" name, with the requested name as catref, and
        // stored locally under an ".xml" name, prefixed with the tool directory when the update
        // tool comes from its rpm.
        std::string manifestName = withMnfExtension(requested);
        const std::string address = run.repositoryUrl + kFileQueryPrefix + encoded(manifestName) +
                                    "&catref=" + encoded(requested) + querySuffix;
        if (contains(run.updateTool, kUpdateToolRpmPath))
            manifestName = kUpdateToolDir + manifestName;
        const std::string manifest = downloadPackage(address, withXmlExtension(manifestName));
        if (manifest.empty()) {
            addCleanup(path);
            return false;
        }
        // Both files are scheduled for clean-up before a manifest without a file name ends the
        // step.
        const bool named = moveToManifestName(manifest, path);
        addCleanup(manifest);
        addCleanup(path);
        if (!named) return false;
        withEntry(i, [&](PackageEntry& e) {
            e.fileName = baseName(path);
            // Without an update tool the package is installed through the component command.
            if (run.updateTool.empty()) e.installCommand = kComponentCommand;
        });
        return true;
    }
    // This check must precede the `.rpm` one, since "x.rpm.tar.gz" also contains ".rpm".
    if (contains(fileName, "tar.gz")) {
        const std::string manifestName = withXmlExtension(fileName);
        const std::string address = run.repositoryUrl + kFileQueryPrefix + encoded(manifestName) +
                                    "&catref=" + encoded(fileName) + querySuffix;
        std::string manifest = downloadPackage(address, manifestName);
        if (manifest.empty()) {
            addCleanup(path);
            return false;
        }
        const std::string before = path;
        if (!moveToManifestName(manifest, path)) {
            addCleanup(path);
            addCleanup(manifest);
            return false;
        }
        // The entry's name changes only when the rename actually moved the package.
        if (path != before) withEntry(i, [&](PackageEntry& e) { e.fileName = baseName(path); });
        addCleanup(path);
        // The manifest is renamed to match the package's final name; if that move fails it keeps
        // its name and is still cleaned up.
        const std::string manifestFinal = dirName(manifest) + withXmlExtension(baseName(path));
        if (baseName(manifestFinal) != baseName(manifest) &&
            OsUtil::moveFile(manifest, manifestFinal, true))
            manifest = manifestFinal;
        addCleanup(manifest);
        // When no deployment utility was fetched up front, the first tar.gz entry fetches it, and
        // later tar.gz entries reuse it.
        if (run.deployment.empty()) {
            PackageEntry* entry;  // stays in place: the queue does not change during a run
            {
                InstallLock lock;
                entry = &installEngine().currentInstallTask.packages[i];
            }
            run.deployment =
                fetchRelatedFiles(manifest, baseName(path), run.repositoryUrl, querySuffix, *entry);
            if (run.deployment.empty()) return false;
        }
        withEntry(i, [&](PackageEntry& e) { e.installCommand = run.deployment; });
        return true;
    }
    if (contains(fileName, ".rpm")) {
        addCleanup(path);
        // An rpm whose command carries the dependency mark keeps that command; any other rpm gets
        // the plain rpm command.
        if (!contains(installCommand, kDependencyMark))
            withEntry(i, [&](PackageEntry& e) { e.installCommand = kRpmCommand; });
        return true;
    }
    // Any other kind is only scheduled for clean-up, with its command unchanged.
    addCleanup(path);
    return true;
}

}  // namespace

bool downloadPackages() {
    std::string host, taskId, callerName, eventUrl, logUrl, stylesheet;
    std::uint32_t delayMs;
    std::vector<std::string> names;
    {
        // Everything needed later is copied here, so no lock is held during downloads.
        InstallLock lock;
        const InstallTask& t = installEngine().currentInstallTask;
        host = t.repositoryHost;
        taskId = t.taskId;
        callerName = t.callerName;
        eventUrl = t.eventUrl;
        logUrl = t.logUrl;
        stylesheet = t.eventStylesheet;
        delayMs = t.delayMs;
        for (const PackageEntry& e : t.packages) names.push_back(e.fileName);
    }
    Run run;
    run.repositoryUrl = kRepositoryScheme + host + kRepositoryPortAndPath;
    buildQuerySuffix();

    bool needUpdateTool = false, needDeployment = false;
    std::string skippedList;
    // Only source packages go into the skipped list, which is shown in the "no update tool" log
    // event.
    for (const std::string& name : names) {
        if (contains(name, ".vlexe")) {
            needUpdateTool = true;
        } else if (contains(name, "src.rpm")) {
            needUpdateTool = true;
            skippedList += name + " Skipped\n";
        } else if (contains(name, "rpm.tar.gz")) {
            needDeployment = true;
        }
    }
    // This is fetched only when a "rpm.tar.gz" entry exists; if it comes back empty, handleKind
    // tries again for the first tar.gz entry.
    if (needDeployment) run.deployment = getDeploymentUtility(run.repositoryUrl, querySuffix);
    if (needUpdateTool) {
        run.updateTool = getUpdateTool(run.repositoryUrl, querySuffix);
        if (run.updateTool.empty()) {
            KTALog::Event event(kMsgNoUpdateTool);
            event.taskId = taskId;
            event.args = {uString(callerName)};
            event.data = skippedList + kNoUpdateToolAdvice;
            ktLog::Instance()->Write(event);
        }
    }

    bool success = true, cancelSeen = false;
    const std::string cache = getInstallCacheDir();
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::string fileName;
        withEntry(i, [&](PackageEntry& e) { fileName = e.fileName; });
        // A source package without an update tool is marked skipped and not needed; the loop moves
        // on with no pause and no cancel check.
        if (contains(fileName, "src.rpm") && run.updateTool.empty()) {
            withEntry(i, [&](PackageEntry& e) {
                e.installCommand = kSkipMark;
                e.status = kStatusNotNeeded;
            });
            continue;
        }
        // `requested` keeps the caller's name for the repository query and catref, while
        // `fileName` may gain the tool directory prefix.
        const std::string requested = fileName;
        if ((contains(fileName, "src.rpm") || contains(fileName, ".vlexe")) &&
            !run.updateTool.empty()) {
            if (contains(run.updateTool, kUpdateToolRpmPath)) fileName = kUpdateToolDir + fileName;
            withEntry(i, [&](PackageEntry& e) {
                e.fileName = fileName;
                e.installCommand = run.updateTool;
            });
        }
        std::string path;
        // A name rejected by isSafeRelativeName marks the download as failed and leaves `path`
        // empty, so the check below ends the loop.
        if (!isSafeRelativeName(fileName)) {
            InstallLock lock;
            installEngine().currentInstallTask.downloadStatus = kDownloadFailed;
        } else if (OsUtil::isFile(cache + fileName)) {
            // A file already in the cache is used without downloading it again.
            path = cache + fileName;
        } else {
            path = downloadPackage(
                run.repositoryUrl + kFileQueryPrefix + encoded(requested) + querySuffix, fileName);
        }
        // The first failing entry ends the loop, and later entries stay as they were.
        if (path.empty() || !handleKind(run, i, requested, path)) {
            success = false;
            break;
        }
        // A cancel is seen only after an entry has been handled successfully.
        if (cancelRequested()) {
            cancelSeen = true;
            break;
        }
        // The caller's delay is raised to the minimum, so a delay of 0 still pauses
        // kMinPackagePauseMs.
        pauseMs(std::max<long>(delayMs, kMinPackagePauseMs));
    }

    // Sent whenever an event URL is set, whether the run succeeded, failed or was cancelled.
    if (!eventUrl.empty()) {
        sendWithRetries(kDownloadEventTries, [&] {
            return std::make_unique<DownloadCompleteEvent>(taskId, logUrl, stylesheet, eventUrl,
                                                           host);
        });
    }
    // A failure that is not a cancel logs the run's end with the download status, marks completion
    // as reported and sends an install-complete event with 0.
    if (!success && !cancelSeen) {
        KTALog::Event end(kMsgRunEnd);
        end.taskId = taskId;
        end.args = {uString(intToText(downloadStatus()))};
        ktLog::Instance()->Write(end);
        {
            InstallLock lock;
            installEngine().currentInstallTask.completionReported = 1;
        }
        if (!eventUrl.empty()) {
            sendWithRetries(kInstallEventTries, [&] {
                return std::make_unique<InstallCompleteEvent>(taskId, logUrl, stylesheet, eventUrl,
                                                              0);
            });
        }
    }
    return success;
}

// Clearing the suffix makes the next run build it again from SMBIOS.
void resetQuerySuffixForTests() { querySuffix.clear(); }
