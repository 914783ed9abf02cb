/*
 * Fetches one file from the repository into the install cache and writes a task event for every
 * outcome. It asks again after a busy (204) answer or a failed try until the tries run out. Both
 * downloadPackage overloads lead to fetch. One passes a copy of the current install task's fields
 * and lets a final failure set that task's download status; the other passes the caller's account
 * and leaves the task untouched. The install lock is held only for short reads and writes of the
 * engine state, never across the request or the pauses.
 */
#include "agent/install/pkgdownload.h"

#include <chrono>

#include "agent/core/answerfailure.h"
#include "agent/core/obelclient.h"
#include "agent/install/enginestate.h"
#include "agent/install/installconst.h"
#include "agent/install/instnames.h"
#include "agent/install/instthrd.h"
#include "foundation/clock.h"
#include "foundation/ktlog.h"
#include "foundation/paths.h"

namespace {

using namespace InstallConst;

// Copies the fields under the lock so that the request and its pauses run without holding it.
DownloadAccount copyTask() {
    InstallLock lock;
    const InstallTask& t = installEngine().currentInstallTask;
    return {t.repositoryHost, t.loginName, t.loginPassword, t.taskId, t.userName};
}

bool cancelRequested() {
    InstallLock lock;
    return installEngine().cancelRequested;
}

void setDownloadStatus(int status) {
    InstallLock lock;
    installEngine().currentInstallTask.downloadStatus = status;
}

void writeEvent(int msgId, const DownloadAccount& task, const std::string& taskData,
                const std::vector<uString>& args = {}, const std::string& data = "",
                int result = -1) {
    KTALog::TaskEvent event(msgId, task.taskId, taskData);
    event.args = args;
    event.data = data;
    event.resultCode = result;
    ktLog::Instance()->Write(event);
}

void pauseBeforeAsking() { OsUtil::sleepFor(std::chrono::seconds(kDownloadPauseSeconds)); }

}  // namespace

// Rejects empty or absolute names and any byte below 0x20 or equal to 0x7f, then checks each
// slash-separated part. So "dir/pkg.rpm" passes, while "a//b", "a/" (empty last part) and "x/../y"
// fail.
bool isSafeRelativeName(const std::string& name) {
    if (name.empty() || name[0] == '/') return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = name.find('/', start);
        // When no slash is left, slash - start still reaches past the end, so substr takes the
        // rest of the name.
        const std::string part = name.substr(start, slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

namespace {

std::string fetch(const std::string& address, const std::string& localName,
                  const DownloadAccount& task, bool forInstall) {
    // A fetch for the install run reports its failure in the run's task.
    const auto failed = [forInstall] {
        if (forInstall) setDownloadStatus(kDownloadFailed);
        return std::string();
    };
    // Refused before any request or event is made, yet it still counts as a failed fetch for the
    // install run.
    if (!isSafeRelativeName(localName)) return failed();
    const std::string name = baseName(localName);
    const std::string taskData = "<package fileName=\"" + name + "\"/>";
    const std::vector<uString> nameAndHost = {uString(name), uString(task.repositoryHost)};
    const std::string target = getInstallCacheDir() + localName;

    ObelClientGet client;
    client.SetExchangeKind(obel::ExchangeKind::kPackage);
    if (!task.loginName.empty()) {  // a login name means the account login
        client.SetCredentials(task.loginName, task.loginPassword);
        client.SetLoginMode(kAccountLoginMode);
    }
    client.SetUrl(address);

    // Tries so far: failed ones and busy answers alike, so that a repository that stays busy
    // ends the fetch as surely as one that keeps failing.
    int tries = 0;
    // Busy and failed tries share one count. With a limit of three, a 204, a failed answer and
    // another 204 end on the third try with the give-up entry.
    for (;;) {
        try {
            client.Execute();
        } catch (const ObelClientLoginException& e) {
            KTALog::TaskEvent event(kMsgLoginFailed, task.taskId, taskData);
            event.args = {uString(e.host)};
            event.userId = task.userName;
            event.data = ktLog::GetMessageText(kMsgLoginFailed, event.args, uString());
            ktLog::Instance()->Write(event);
        } catch (...) {
            writeEvent(kMsgInternalError, task, taskData);
        }

        const int status = client.GetStatus();
        const std::string responseFile = client.GetFileName();
        std::string errorText;
        bool saved = false;
        if (status == kHttpNoContent) {
            // The busy answer's body goes now: the repository may answer so without end.
            if (!responseFile.empty()) OsUtil::deleteFile(responseFile);
            // On the last busy answer, a pending cancel request ends the fetch without the give-up
            // entry.
            if (++tries == kDownloadTries) {
                if (cancelRequested()) return failed();
                writeEvent(kMsgDownloadGaveUp, task, taskData, nameAndHost,
                           "HTTP_STATUS: " + std::to_string(status), kResultDownloadGaveUp);
                return failed();
            }
            writeEvent(kMsgRepositoryBusy, task, "");
            pauseBeforeAsking();
            if (cancelRequested()) return failed();
            continue;
        }
        // Only a 200 with a non-empty body file counts. KeepFile moves that file to the target,
        // and if the move fails both files are removed.
        if (status == kHttpOk && !responseFile.empty() && OsUtil::getFileSize(responseFile) != 0) {
            if (client.KeepFile(true, target.c_str())) {
                writeEvent(kMsgPackageSaved, task, taskData, nameAndHost);
                saved = true;
            } else {
                OsUtil::deleteFile(responseFile);
                OsUtil::deleteFile(target);
                errorText =
                    ktLog::GetMessageText(kMsgFileNotMoved,
                                          {uString(responseFile), uString(target)}, uString())
                        .str();
            }
        } else {
            if (!responseFile.empty()) OsUtil::deleteFile(responseFile);
            // An answer refused by the client says why; one taken whole gives its status.
            errorText = answer_failure::describe(client);
            if (errorText.empty()) errorText = "HTTP_STATUS: " + std::to_string(status);
        }

        // Cancel is checked before the saved result, so a cancel seen after a save still answers
        // "" and leaves the file in the cache.
        if (cancelRequested()) return failed();
        if (saved) return target;
        if (++tries == kDownloadTries) {
            writeEvent(kMsgDownloadGaveUp, task, taskData, nameAndHost, errorText,
                       kResultDownloadGaveUp);
            return failed();
        }
        writeEvent(kMsgDownloadRetry, task, taskData, nameAndHost, errorText, kResultDownloadRetry);
        pauseBeforeAsking();
    }
}

}  // namespace

// The install-run fetch: its failures set the current task's download status.
std::string downloadPackage(const std::string& address, const std::string& localName) {
    return fetch(address, localName, copyTask(), true);
}

std::string downloadPackage(const std::string& address, const std::string& localName,
                            const DownloadAccount& account) {
    return fetch(address, localName, account, false);
}
