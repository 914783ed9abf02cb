/*
 * Reads a package manifest's XML and fetches the files it lists. Every failure goes through fail,
 * which records the status in the current task's downloadStatus, writes the manifest error entry
 * and yields "", so callers treat "" as a failure already reported. Each reader parses the file
 * anew. fetchRelatedFiles downloads each listed file not yet in the cache for the task and adds it
 * to the entry's cleanup list under the install lock. It returns the last qualifying install
 * script as "./name".
 */
#include "agent/install/manifest.h"

#include <cctype>

#include "agent/install/domfile.h"
#include "agent/install/enginestate.h"
#include "agent/install/installconst.h"
#include "agent/install/instnames.h"
#include "agent/install/pkgdownload.h"
#include "foundation/ktlog.h"
#include "foundation/paths.h"
#include "foundation/strutil.h"

namespace {

using namespace InstallConst;

// Sets the download status and writes entry 703; always "".
std::string fail(int status) {
    {
        InstallLock lock;
        installEngine().currentInstallTask.downloadStatus = status;
    }
    logManifestError();
    return "";
}

// A name the package may take in the cache: one plain file name that is none of the agent's
// own files there.
bool isPackageFileName(const std::string& name) {
    // Rejects names that could leave the cache directory or name it: any "/", plus "." and "..".
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return false;
    for (const char* reserved : kReservedCacheNames)
        if (name == reserved) return false;
    return true;
}

bool isScriptNameSafe(const std::string& name) {
    // Only letters, digits, ".", "-", "_" and "+" pass, since the name becomes a shell command.
    // Casting to unsigned char keeps isalnum defined for bytes above 127.
    for (unsigned char c : name)
        if (!std::isalnum(c) && c != '.' && c != '-' && c != '_' && c != '+') return false;
    return true;
}

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The first element of the tag: its first child's text, or the attribute when one is named.
std::string readFirst(const std::string& path, const char16_t* tag, const char16_t* attribute) {
    // Parse errors from DomFile or the DOM calls are caught and reported as an unusable manifest.
    try {
        DomFile file(path);
        if (!file.root()) return fail(kManifestUnusable);
        const auto found = elementsByTag(file.root(), tag);
        if (found.empty()) return fail(kManifestUnusable);
        const std::string value =
            attribute ? attributeText(found[0], attribute) : firstChildText(found[0]);
        // An element that is present but empty counts as unusable, just like a missing one.
        if (value.empty()) return fail(kManifestUnusable);
        return value;
    } catch (...) {
        return fail(kManifestUnusable);
    }
}

// A file of that name fetched for any package of the task is still in the cache.
bool alreadyPresent(const std::string& name) {
    InstallLock lock;
    for (const PackageEntry& p : installEngine().currentInstallTask.packages)
        for (const std::string& path : p.cleanupFiles)
            if (baseName(path) == name && OsUtil::isFile(path)) return true;
    return false;
}

}  // namespace

void logManifestError() {
    std::string taskId;
    {
        InstallLock lock;
        taskId = installEngine().currentInstallTask.taskId;
    }
    KTALog::TaskEvent event(kMsgXmlError, taskId, uString());
    event.data = ktLog::GetMessageText(kMsgManifestUnusable, ktLog::NoArgs, uString());
    ktLog::Instance()->Write(event);
}

std::string readManifestFileName(const std::string& manifestPath) {
    const std::string name = readFirst(manifestPath, u"filename", nullptr);
    // readFirst has already written the entry, so no second one is written.
    if (name.empty()) return "";
    return isPackageFileName(name) ? name : fail(kManifestUnusable);
}

std::string readManifestVersion(const std::string& manifestPath) {
    return readFirst(manifestPath, u"version", u"value");
}

std::string readManifestSoftwareKey(const std::string& manifestPath) {
    return readFirst(manifestPath, u"sw_key", u"name");
}

std::string fetchRelatedFiles(const std::string& manifestPath, const std::string& packageFileName,
                              const std::string& repositoryUrl, const std::string& querySuffix,
                              PackageEntry& entry) {
    try {
        DomFile file(manifestPath);
        if (!file.root()) return fail(kManifestUnusable);
        const auto lists = elementsByTag(file.root(), u"related_files");
        if (lists.empty()) return fail(kManifestUnusable);
        // The package's base name, URL-encoded, goes into every related file's query as catref.
        const std::string catref = OsUtil::urlEncode(baseName(packageFileName).c_str(), true);
        std::string installer;
        for (const xercesc::DOMElement* list : lists) {
            const auto files = elementsByTag(list, u"related_file");
            // One list without any related_file fails the whole manifest, even if other lists are
            // fine.
            if (files.empty()) return fail(kRelatedFilesMissing);
            for (const xercesc::DOMElement* related : files) {
                const auto names = elementsByTag(related, u"filename");
                // Exactly one filename child is needed. Zero or several give "", which fails
                // below; the ".txt" test cannot skip it first.
                const std::string name = names.size() == 1 ? firstChildText(names[0]) : "";
                // Text files are neither downloaded nor considered as the installer.
                if (endsWith(name, ".txt")) continue;
                if (name.empty()) return fail(kRelatedFilesMissing);
                if (!alreadyPresent(name)) {
                    const std::string file = OsUtil::urlEncode(name.c_str(), true);
                    // Both branches give the same concatenation; the empty suffix just adds
                    // nothing between the file name and "&catref=".
                    const std::string address =
                        querySuffix.empty()
                            ? repositoryUrl + kFileQueryPrefix + file + "&catref=" + catref
                            : repositoryUrl + kFileQueryPrefix + file + querySuffix +
                                  "&catref=" + catref;
                    const std::string saved = downloadPackage(address, name);
                    // Returns "" without calling fail, so downloadStatus and the manifest entry
                    // are not set here.
                    if (saved.empty()) return "";
                    InstallLock lock;
                    entry.cleanupFiles.push_back(saved);
                }
                // Files already present can also become the installer. A later qualifying name
                // replaces an earlier one, so the last one wins.
                if (isInstallScriptName(name) && isScriptNameSafe(name)) installer = "./" + name;
            }
        }
        // A manifest without a qualifying install script is unusable, even when every file was
        // fetched.
        if (installer.empty()) return fail(kManifestUnusable);
        return installer;
    } catch (...) {
        return fail(kManifestUnusable);
    }
}
