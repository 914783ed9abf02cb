/*
 * Keeps the install step's ignore list. load creates or parses the list and checks the extended
 * inventory; addItem looks up a package's key and installed version there and queues them; rewrite
 * appends the queued items to the list as reread from disk. Each of the three runs its locked half
 * inside a try block, so failing to take the inventory lock leaves the list unloaded, the item
 * unrecorded or the rewrite false.
 */
#include "agent/install/ignorelist.h"

#include <stdio.h>

#include <cctype>

#include "agent/install/domfile.h"
#include "agent/install/installconst.h"
#include "agent/install/instthrd.h"
#include "agent/inventory/ignorelist.h"
#include "agent/inventory/inventorylock.h"
#include "agent/inventory/localcache.h"
#include "foundation/paths.h"
#include "foundation/xpath.h"

// The namespace-scope definition of the in-class constant, which code built before C++17 needs
// once kEmptyList is turned into a string.
constexpr char IgnoreList::kEmptyList[];

namespace {

std::string extendedInventory() {
    return getInstallCacheDir() + InstallConst::kExtendedInventoryName;
}

// False when the file cannot be opened, when fewer bytes than the text's size are written, or when
// closing fails; a partial file may stay behind.
bool writeFileWhole(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return (fclose(f) == 0) && ok;
}

}  // namespace

// Example: a'b"c holds both quotes, so it becomes concat('a',"'",'b"c'). Each single quote splits
// the text and is put back as a double-quoted piece.
std::string xpathLiteral(const std::string& text) {
    if (text.find('\'') == std::string::npos) return "'" + text + "'";
    if (text.find('"') == std::string::npos) return "\"" + text + "\"";
    std::string out = "concat(";
    std::size_t start = 0;
    for (;;) {
        const std::size_t quote = text.find('\'', start);
        // When no quote is left, quote - start wraps to a huge count, so substr takes the rest of
        // the text.
        out += "'" + text.substr(start, quote - start) + "'";
        if (quote == std::string::npos) break;
        out += ",\"'\",";
        start = quote + 1;
    }
    return out + ")";
}

std::string IgnoreList::path() { return OsUtil::getEtcDir().str() + InstallConst::kIgnoreListName; }

void IgnoreList::load() {
    try {
        loadLocked();
    } catch (...) {  // the inventory lock could not be taken: no list this run
        loaded_ = false;
    }
}

void IgnoreList::loadLocked() {
    repository_ = uString(getInstallTask().repositoryHost);  // read before the lock
    InventoryLock lock;
    // If the write fails, no file exists, and the next check returns with the list unloaded.
    if (!OsUtil::isFile(path())) writeFileWhole(path(), kEmptyList);
    if (!OsUtil::isFile(path())) return;
    DomFile list(path());
    loaded_ = list.root() != nullptr;
    // Items can be looked up only when the list parsed and the extended inventory exists, is
    // cached for the task's repository and parses.
    if (loaded_ && OsUtil::isFile(extendedInventory()) &&
        inv_handler::cachedCatalogFor(repository_)) {
        DomFile inventory(extendedInventory());
        inventoryRead_ = inventory.root() != nullptr;
    }
}

void IgnoreList::addItem(const std::string& fileName, bool component) {
    if (!loaded_ || !inventoryRead_) return;
    try {
        addItemLocked(fileName, component);
    } catch (...) {
        // the inventory lock could not be taken: the item is not recorded
    }
}

void IgnoreList::addItemLocked(const std::string& fileName, bool component) {
    std::string p = fileName;
    if (component)
        for (char& c : p) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Selects the item whose available versions include one with a non-zero status and this
    // package name.
    const std::string select =
        "/softwareInventory/installedSoftware/swItemList/swItem[availableVersions/"
        "availableVersion[status/@value!=0 and package=" +
        xpathLiteral(p) + "]]/";
    InventoryLock lock;
    if (!inv_handler::cachedCatalogFor(repository_)) return;  // cached since for another one
    const std::string key = getXPathValue(nullptr, select + "key", extendedInventory(), "/");
    // An empty key means no matching item, so nothing is queued.
    if (key.empty()) return;
    const std::string version =
        getXPathValue(nullptr, select + "installedVer", extendedInventory(), "/");
    added_.push_back({p, key, version});
}

bool IgnoreList::rewrite() {
    // Nothing was loaded, so there is nothing to write and no failure to report.
    if (!loaded_) return true;
    try {
        return rewriteLocked();
    } catch (...) {
        return false;
    }
}

bool IgnoreList::rewriteLocked() {
    InventoryLock lock;
    DomFile list(path());  // as found on disk now: a pruning meanwhile stays
    if (!list.root()) return false;
    xercesc::DOMDocument* doc = list.root()->getOwnerDocument();
    for (const Item& item : added_) {
        // Each queued item becomes an ignoreitem with name, key and version children, appended
        // after the list's existing items.
        xercesc::DOMElement* element = doc->createElement(u"ignoreitem");
        const std::pair<const char16_t*, const std::string*> fields[] = {
            {u"name", &item.name}, {u"key", &item.key}, {u"version", &item.version}};
        for (const auto& field : fields) {
            xercesc::DOMElement* child = doc->createElement(field.first);
            child->appendChild(doc->createTextNode(Xml::toXmlCh(uString(*field.second)).c_str()));
            element->appendChild(child);
        }
        list.root()->appendChild(element);
    }
    // Rendered through the identity stylesheet and renamed over the list (the writer the
    // inventory's pruning shares); a failure keeps the old list.
    if (!inv_handler::rewriteIgnoreList(
            doc, uString(OsUtil::getEtcDir().str() + InstallConst::kIdentityStylesheet)))
        return false;
    // Cleared only after a successful write; on failure the items stay queued, and a later rewrite
    // appends them again.
    added_.clear();
    return true;
}
