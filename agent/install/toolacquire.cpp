#include "agent/install/toolacquire.h"

#include <sys/stat.h>

#include <sstream>

#include "agent/install/cachelist.h"
#include "agent/install/domfile.h"
#include "agent/install/installconst.h"
#include "agent/install/instnames.h"
#include "agent/install/instthrd.h"
#include "agent/install/pkgdownload.h"
#include "agent/inventory/inventorylock.h"
#include "agent/inventory/oskey.h"
#include "foundation/hostinfo.h"
#include "foundation/paths.h"
#include "foundation/strutil.h"

namespace {

using namespace InstallConst;

bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// The last occurrence of the suffix, when there is one, ends the name.
bool lastEndsName(const std::string& name, const std::string& suffix) {
    const std::size_t at = name.rfind(suffix);
    return at == std::string::npos || at + suffix.size() == name.size();
}

// The newest package of the tool's item in the extended inventory, or "".
std::string chooseNewestPackage(const char16_t* toolKey) {
    const std::string path = getInstallCacheDir() + kExtendedInventoryName;
    if (!OsUtil::isFile(path)) return "";
    InventoryLock lock;
    DomFile file(path);
    if (!file.root()) return "";
    const auto software = elementsByTag(file.root(), u"installedSoftware");
    if (software.empty()) return "";
    std::string chosen;
    for (const xercesc::DOMElement* item : elementsByTag(software[0], u"swItem")) {
        const auto keys = elementsByTag(item, u"key");
        if (keys.size() != 1) return "";
        if (!keys[0]->getFirstChild() || firstChildText(keys[0]) != Xml::fromXmlCh(toolKey).str())
            continue;
        const auto versions = elementsByTag(item, u"availableVersions");
        if (versions.size() != 1) return "";
        for (const xercesc::DOMElement* v : elementsByTag(versions[0], u"availableVersion")) {
            if (attributeText(v, u"category") != kNewestCategory) continue;
            const auto packages = elementsByTag(v, u"package");
            if (packages.empty()) return "";
            if (packages[0]->getFirstChild()) chosen = firstChildText(packages[0]);
        }
        return chosen;
    }
    return "";
}

// Runs a shell line in the cache and gives its output's words.
std::vector<std::string> runInCache(const std::string& line) {
    OsUtil::ProcessOptions options;
    options.workingDir = getInstallCacheDir();
    options.environment = {kCommandLocale};
    std::string output;
    std::vector<std::string> words;
    if (OsUtil::runProcessOutput({OsUtil::kShell, "-c", line}, output, options) == -1) return words;
    std::istringstream in(output);
    std::string word;
    while (in >> word) words.push_back(word);
    return words;
}

// A word as the install step's shell runs it: a bare name gets "./" so PATH is never searched.
std::string asCommand(const std::string& word) {
    return word.find('/') == std::string::npos ? "./" + word : word;
}

void makeOwnerExecutable(const std::string& path) {
    if (OsUtil::isFile(path)) chmod(path.c_str(), kToolMode);
}

// Steps shared by both tools up to the fetch: the saved path, or "" (result set when reused).
bool fetchOrReuse(const std::string& chosen, const std::string& cached,
                  const std::string& repositoryUrl, const std::string& querySuffix,
                  std::string& saved) {
    if (!cached.empty() && cached == chosen) return false;  // reused
    if (!cached.empty()) cleanCacheDir();
    saved = downloadPackage(
        repositoryUrl + kFileQueryPrefix + OsUtil::urlEncode(chosen.c_str(), true) + querySuffix,
        chosen);
    return true;
}

}  // namespace

std::string getDeploymentUtility(const std::string& repositoryUrl, const std::string& querySuffix) {
    try {
        const std::string chosen = chooseNewestPackage(kDeploymentUtilityKey);
        if (chosen.empty() || !lastEndsName(chosen, ".tar.gz")) return "";
        std::string saved;
        if (!fetchOrReuse(chosen, findCachedDeploymentPackage(), repositoryUrl, querySuffix,
                          saved)) {
            const std::string script = findCachedInstallScript();
            return script.empty() ? "" : "./" + script;
        }
        if (saved.empty()) return "";
        OsUtil::createDirectory(getInstallCacheDir());
        std::string script;
        for (const std::string& word :
             runInCache("tar zxvf " + OsUtil::shellQuote(saved) + " 2>/dev/null 2>/dev/null"))
            if (baseName(word).rfind(kInstallScriptPrefix, 0) == 0) script = word;
        return script.empty() ? "" : asCommand(script);
    } catch (...) {
        return "";
    }
}

std::string getUpdateTool(const std::string& repositoryUrl, const std::string& querySuffix) {
    try {
        const std::string chosen = chooseNewestPackage(kUpdateToolKey);
        if (chosen.empty() || !lastEndsName(chosen, ".vlexe") || !lastEndsName(chosen, ".rpm"))
            return "";
        std::string saved;
        if (!fetchOrReuse(chosen, findCachedUpdateToolPackage(), repositoryUrl, querySuffix,
                          saved)) {
            const std::string tool = findUnpackedUpdateTool();
            return tool.empty() ? "" : "./" + tool;
        }
        if (saved.empty()) return "";
        const std::string cache = getInstallCacheDir();
        OsUtil::createDirectory(cache);
        const std::string quoted = OsUtil::shellQuote("./" + chosen);
        std::string result;
        std::string toolDir = cache;
        if (contains(chosen, ".vlexe")) {
            if (chmod(saved.c_str(), kToolMode) != 0) return "";
            for (const std::string& word : runInCache(quoted + "  --unpack=. 2>/dev/null")) {
                if (word == kUpdateToolName) {
                    result = std::string("./") + kUpdateToolName;
                    break;
                }
            }
        } else if (contains(chosen, ".rpm")) {
            toolDir = cache + kUpdateToolDir;
            for (const std::string& word :
                 runInCache("rpm2cpio " + quoted + " | cpio -idv --no-absolute-filenames 2>&1")) {
                if (contains(word, kUpdateToolRpmPath)) {
                    result = word;
                    break;
                }
            }
        }
        makeOwnerExecutable(toolDir + kUpdateToolName);
        makeOwnerExecutable(toolDir + kUpdateToolClient);
        return result;
    } catch (...) {
        return "";
    }
}

std::string osKeyToUpdateToolOsName() {
    const std::string key = getOsKey().str();
    if (key.empty()) return "";
    for (const auto& row : kUpdateToolOsNames)
        if (stricmp(key.c_str(), row[0]) == 0) return row[1];
    return "";
}
