/*
 * Reads the ignore list from the etc directory and keeps it current against the inventory. An
 * entry is dropped when its key is installed but never at the entry's version. When anything was
 * dropped, the list is written back through an XSLT stylesheet into a temporary file that is
 * renamed into place. The first remaining `ignoreitemlist` is then copied under
 * `installedSoftware`. `ListedItems` collects the inventory's keys and key/version pairs once, so
 * each entry costs only set lookups.
 */
#include "agent/inventory/ignorelist.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>
#include <xercesc/dom/DOM.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/sax/HandlerBase.hpp>

#include "agent/core/requesthandler.h"
#include "agent/inventory/invconst.h"
#include "agent/inventory/invhandler.h"
#include "foundation/domwalk.h"
#include "foundation/paths.h"
#include "foundation/xmlplatform.h"
#include "foundation/xslt.h"

namespace {

const XMLCh kItem[] = u"ignoreitem";
const XMLCh kList[] = u"ignoreitemlist";
const XMLCh kKey[] = u"key";
const XMLCh kVersion[] = u"version";

const XMLCh kSoftwareInventory[] = u"softwareInventory";
const XMLCh kInstalledSoftware[] = u"installedSoftware";
const XMLCh kSwItemList[] = u"swItemList";
const XMLCh kSwItem[] = u"swItem";
const XMLCh kInstalledVer[] = u"installedVer";

// The value of the first child of the entry's one `name` element; false when the entry has not
// exactly one such element or it has no child.
bool onlyChildValue(xercesc::DOMElement* entry, const XMLCh* name, std::u16string& value) {
    // getElementsByTagName searches all descendants, not just children, so a key nested deeper in
    // the entry also counts toward the one-match rule.
    xercesc::DOMNodeList* found = entry->getElementsByTagName(name);
    if (found->getLength() != 1) return false;
    xercesc::DOMNode* child = found->item(0)->getFirstChild();
    if (!child) return false;
    // An element child has no node value, so `<version><x/></version>` yields "" and still returns
    // true.
    const XMLCh* text = child->getNodeValue();
    value = text ? text : u"";
    return true;
}

// True while the node still hangs in the document (no ancestor was removed).
bool attached(const xercesc::DOMNode* node, const xercesc::DOMDocument* doc) {
    // A removed subtree's top node has no parent, so the walk ends with null and returns false.
    for (; node; node = node->getParentNode())
        if (node == doc) return true;
    return false;
}

std::u16string textOf(const xercesc::DOMNode* node) {
    const XMLCh* text = node->getTextContent();
    return text ? text : u"";
}

// The keys and versions of the inventory's items as the queries
// "/softwareInventory/installedSoftware/swItemList/swItem[key='K' and installedVer='V']" see
// them: exact comparison of the elements' texts, without ever putting a name into a query.
class ListedItems {
public:
    explicit ListedItems(const xercesc::DOMDocument* inventory) {
        const xercesc::DOMElement* root = inventory ? inventory->getDocumentElement() : nullptr;
        // With another root, both sets stay empty, so hasKey is false for every entry and nothing
        // is dropped.
        if (!root || !xercesc::XMLString::equals(root->getNodeName(), kSoftwareInventory)) return;
        for (const xercesc::DOMElement* installed : Xml::childElements(root, kInstalledSoftware))
            for (const xercesc::DOMElement* itemList : Xml::childElements(installed, kSwItemList))
                for (const xercesc::DOMElement* item : Xml::childElements(itemList, kSwItem))
                    add(item);
    }
    bool hasKey(const std::u16string& key) const { return keys_.count(key) > 0; }
    bool hasKeyWithVersion(const std::u16string& key, const std::u16string& version) const {
        return pairs_.count({key, version}) > 0;
    }

private:
    void add(const xercesc::DOMElement* item) {
        const std::vector<xercesc::DOMElement*> keys = Xml::childElements(item, kKey);
        const std::vector<xercesc::DOMElement*> versions = Xml::childElements(item, kInstalledVer);
        // Each key is paired with every installedVer of the same item: two keys and one version
        // give two pairs. An item with no installedVer adds its key but no pair.
        for (const xercesc::DOMElement* k : keys) {
            const std::u16string key = textOf(k);
            keys_.insert(key);
            for (const xercesc::DOMElement* v : versions) pairs_.insert({key, textOf(v)});
        }
    }

    std::set<std::u16string> keys_;
    std::set<std::pair<std::u16string, std::u16string>> pairs_;
};

// Throws the parser's exceptions (a malformed list: SAXParseException with its position).
class ThrowingErrors : public xercesc::HandlerBase {
public:
    // Rethrowing ends the parse at the first error, and the exception leaves applyIgnoreList
    // uncaught.
    void fatalError(const xercesc::SAXParseException& e) override { throw e; }
    void error(const xercesc::SAXParseException& e) override { throw e; }
};

}  // namespace

namespace inv_handler {

uString getIgnoreListPath() { return OsUtil::getEtcDir() + InvConst::kIgnoreListName; }

uString identityStylesheet() {
    const uString resolved = getIdentityStylesheetPath();
    // A path recorded earlier by applyIgnoreList wins over the built-in location under the etc
    // directory.
    if (!resolved.isEmpty()) return resolved;
    return OsUtil::getEtcDir() + "sm/xsl/" + InvConst::kIdentityStylesheet;
}

bool rewriteIgnoreList(xercesc::DOMDocument* list, const uString& stylesheet) {
    if (!list) return false;
    const std::string target = getIgnoreListPath().str();
    std::string temp;
    // The temporary file sits beside the target so that the rename stays on one file system. The
    // descriptor only reserves the name and is closed before the stream reopens the file.
    const int fd = OsUtil::createTempBeside(target, temp);
    if (fd < 0) return false;
    ::close(fd);
    XSLTTransform transform;
    transform.setStylesheet(stylesheet.isEmpty() ? identityStylesheet() : stylesheet);
    bool done = false;
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        done = out && transform.applyTransform(list, &out);
        out.close();
        // Write errors can appear when the buffer is flushed at close, so the stream is checked
        // again after closing.
        done = done && !out.fail();
    }
    done = done && std::rename(temp.c_str(), target.c_str()) == 0;
    // On any failure the temporary file is removed and the existing list stays untouched.
    if (!done) std::remove(temp.c_str());
    return done;
}

void applyIgnoreList(RequestHandler& handler, xercesc::DOMDocument* inventory,
                     xercesc::DOMElement* installedSoftware) {
    const uString path = getIgnoreListPath();
    // Without a list file, the inventory is left unchanged.
    if (!OsUtil::isFile(path)) return;
    xercesc::XercesDOMParser parser;
    Xml::ownFileParser(parser);
    ThrowingErrors errors;
    parser.setErrorHandler(&errors);
    parser.parse(path.c_str());
    xercesc::DOMDocument* list = parser.getDocument();
    if (!list) return;

    const ListedItems listed(inventory);
    xercesc::DOMNodeList* entries = list->getElementsByTagName(kItem);
    std::vector<xercesc::DOMElement*> visit;
    // The live NodeList is copied first, because removing entries during the walk would shift its
    // indices.
    for (XMLSize_t i = 0; i < entries->getLength(); ++i)
        visit.push_back(static_cast<xercesc::DOMElement*>(entries->item(i)));
    // Dropped entries are released only after the walk: an entry nested in a dropped one is
    // still visited (and skipped), so it must not be freed memory by then.
    std::vector<xercesc::DOMNode*> dropped;
    for (xercesc::DOMElement* entry : visit) {
        if (!attached(entry, list)) continue;
        std::u16string key, version;
        if (!onlyChildValue(entry, kKey, key) || key.empty()) continue;
        if (!onlyChildValue(entry, kVersion, version)) continue;
        // An apostrophe in the key or version leaves the entry in place.
        if (key.find(u'\'') != std::u16string::npos || version.find(u'\'') != std::u16string::npos)
            continue;
        // Example: an entry with key A and version 2 is dropped when the inventory has A only at
        // 1. It is kept when A is installed at 2, or when A is absent.
        if (!listed.hasKey(key) || listed.hasKeyWithVersion(key, version)) continue;
        dropped.push_back(entry->getParentNode()->removeChild(entry));
    }
    for (xercesc::DOMNode* entry : dropped) entry->release();
    if (!dropped.empty()) {
        // The stylesheet path is resolved through the handler only once and then reused by later
        // rewrites.
        if (getIdentityStylesheetPath().isEmpty())
            setIdentityStylesheetPath(
                handler.GetLocalizedPath(InvConst::kStylesheetKind, InvConst::kIdentityStylesheet));
        rewriteIgnoreList(list);
    }
    // The lookup runs after the drops, so the copy reflects the pruned list; importNode
    // deep-copies it into the inventory's document.
    xercesc::DOMNodeList* lists = list->getElementsByTagName(kList);
    if (lists->getLength() > 0)
        installedSoftware->appendChild(inventory->importNode(lists->item(0), true));
}

}  // namespace inv_handler
