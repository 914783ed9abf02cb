#include "agent/install/toolacquire.h"

#include <sys/stat.h>

#include <sstream>
#include <utility>
#include <vector>

#include "agent/install/cachelist.h"
#include "agent/install/domfile.h"
#include "agent/install/installconst.h"
#include "agent/install/instnames.h"
#include "agent/install/instthrd.h"
#include "agent/install/pkgdownload.h"
#include "agent/inventory/inventorylock.h"
#include "agent/inventory/localcache.h"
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

// An swItem and the key elements below it: how many, and the first in document order.
struct ItemKeys {
    const xercesc::DOMElement* item = nullptr;
    std::size_t keys = 0;
    const xercesc::DOMElement* firstKey = nullptr;
};

bool named(const xercesc::DOMNode* node, const char16_t* tag) {
    return node->getNodeType() == xercesc::DOMNode::ELEMENT_NODE &&
           xercesc::XMLString::equals(node->getNodeName(), tag);
}

// The swItem elements below `top` in document order with their keys, in one walk: an item's
// keys are those met between its start and its end, so items nested in items cost no walk of
// their own.
std::vector<ItemKeys> itemKeys(const xercesc::DOMElement* top) {
    std::vector<ItemKeys> items;
    std::vector<const xercesc::DOMElement*> keys;           // met so far
    std::vector<std::pair<std::size_t, std::size_t>> open;  // (item, keys before it) being walked
    const auto leave = [&](const xercesc::DOMNode* node) {
        if (open.empty() || items[open.back().first].item != node) return;
        ItemKeys& item = items[open.back().first];
        item.keys = keys.size() - open.back().second;
        if (item.keys) item.firstKey = keys[open.back().second];
        open.pop_back();
    };
    const xercesc::DOMNode* node = top->getFirstChild();
    while (node) {
        if (named(node, u"swItem")) {
            open.emplace_back(items.size(), keys.size());
            items.push_back({static_cast<const xercesc::DOMElement*>(node), 0, nullptr});
        } else if (named(node, u"key")) {
            keys.push_back(static_cast<const xercesc::DOMElement*>(node));
        }
        if (const xercesc::DOMNode* child = node->getFirstChild()) {
            node = child;
            continue;
        }
        // Ends the node and every ancestor it was the last of, up to the next sibling.
        while (node != top) {
            leave(node);
            if (const xercesc::DOMNode* next = node->getNextSibling()) {
                node = next;
                break;
            }
            node = node->getParentNode();
        }
        if (node == top) break;
    }
    return items;
}

// The newest package of the tool's item in the extended inventory, or "".
std::string chooseNewestPackage(const char16_t* toolKey) {
    const std::string path = getInstallCacheDir() + kExtendedInventoryName;
    if (!OsUtil::isFile(path)) return "";
    // Only a catalog cached for the task's repository is read (its name taken before the lock).
    const uString repository(getInstallTask().repositoryHost);
    InventoryLock lock;
    if (!inv_handler::cachedCatalogFor(repository)) return "";
    DomFile file(path);
    if (!file.root()) return "";
    const auto software = elementsByTag(file.root(), u"installedSoftware");
    if (software.empty()) return "";
    std::string chosen;
    for (const ItemKeys& item : itemKeys(software[0])) {
        if (item.keys != 1) return "";
        if (!item.firstKey->getFirstChild() ||
            firstChildText(item.firstKey) != Xml::fromXmlCh(toolKey).str())
            continue;
        const auto versions = elementsByTag(item.item, u"availableVersions");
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
