#include "agent/inventory/ignorelist.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <xercesc/dom/DOM.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/sax/HandlerBase.hpp>

#include "agent/core/requesthandler.h"
#include "agent/inventory/invconst.h"
#include "agent/inventory/invhandler.h"
#include "foundation/paths.h"
#include "foundation/xmlplatform.h"
#include "foundation/xpath.h"
#include "foundation/xslt.h"

namespace {

const XMLCh kItem[] = u"ignoreitem";
const XMLCh kList[] = u"ignoreitemlist";
const XMLCh kKey[] = u"key";
const XMLCh kVersion[] = u"version";

// The value of the first child of the entry's one `name` element; false when the entry has not
// exactly one such element or it has no child.
bool onlyChildValue(xercesc::DOMElement* entry, const XMLCh* name, uString& value) {
    xercesc::DOMNodeList* found = entry->getElementsByTagName(name);
    if (found->getLength() != 1) return false;
    xercesc::DOMNode* child = found->item(0)->getFirstChild();
    if (!child) return false;
    value = Xml::fromXmlCh(child->getNodeValue());
    return true;
}

// Throws the parser's exceptions (a malformed list: SAXParseException with its position).
class ThrowingErrors : public xercesc::HandlerBase {
public:
    void fatalError(const xercesc::SAXParseException& e) override { throw e; }
    void error(const xercesc::SAXParseException& e) override { throw e; }
};

}  // namespace

namespace inv_handler {

uString getIgnoreListPath() { return OsUtil::getEtcDir() + InvConst::kIgnoreListName; }

uString identityStylesheet() {
    const uString resolved = getIdentityStylesheetPath();
    if (!resolved.isEmpty()) return resolved;
    return OsUtil::getEtcDir() + "sm/xsl/" + InvConst::kIdentityStylesheet;
}

bool rewriteIgnoreList(xercesc::DOMDocument* list, const uString& stylesheet) {
    if (!list) return false;
    const std::string target = getIgnoreListPath().str();
    std::string temp = target + ".XXXXXX";
    const int fd = mkstemp(&temp[0]);
    if (fd < 0) return false;
    ::close(fd);
    XSLTTransform transform;
    transform.setStylesheet(stylesheet.isEmpty() ? identityStylesheet() : stylesheet);
    bool done = false;
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        done = out && transform.applyTransform(list, &out);
        out.close();
        done = done && !out.fail();
    }
    done = done && std::rename(temp.c_str(), target.c_str()) == 0;
    if (!done) std::remove(temp.c_str());
    return done;
}

void applyIgnoreList(RequestHandler& handler, xercesc::DOMDocument* inventory,
                     xercesc::DOMElement* installedSoftware) {
    const uString path = getIgnoreListPath();
    if (!OsUtil::isFile(path)) return;
    xercesc::XercesDOMParser parser;
    Xml::secureParser(parser);
    ThrowingErrors errors;
    parser.setErrorHandler(&errors);
    parser.parse(path.c_str());
    xercesc::DOMDocument* list = parser.getDocument();
    if (!list) return;

    bool changed = false;
    xercesc::DOMNodeList* entries = list->getElementsByTagName(kItem);
    std::vector<xercesc::DOMElement*> visit;
    for (XMLSize_t i = 0; i < entries->getLength(); ++i)
        visit.push_back(static_cast<xercesc::DOMElement*>(entries->item(i)));
    for (xercesc::DOMElement* entry : visit) {
        uString key, version;
        if (!onlyChildValue(entry, kKey, key) || key.isEmpty()) continue;
        if (!onlyChildValue(entry, kVersion, version)) continue;
        if (key.find('\'') != uString::npos || version.find('\'') != uString::npos) continue;
        // Each query selects the matching item's key, whose text is not empty when it matched.
        const std::string item =
            "/softwareInventory/installedSoftware/swItemList/swItem[key='" + key.str() + "'";
        if (getXPathValue(inventory, item + "]/key", uString(), "/").empty()) continue;
        if (!getXPathValue(inventory, item + " and installedVer='" + version.str() + "']/key",
                           uString(), "/")
                 .empty())
            continue;
        entry->getParentNode()->removeChild(entry)->release();
        changed = true;
    }
    if (changed) {
        if (getIdentityStylesheetPath().isEmpty())
            setIdentityStylesheetPath(
                handler.GetLocalizedPath(InvConst::kStylesheetKind, InvConst::kIdentityStylesheet));
        rewriteIgnoreList(list);
    }
    xercesc::DOMNodeList* lists = list->getElementsByTagName(kList);
    if (lists->getLength() > 0)
        installedSoftware->appendChild(inventory->importNode(lists->item(0), true));
}

}  // namespace inv_handler
