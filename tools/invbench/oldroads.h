// The earlier implementations of three inventory steps, kept only to time them beside the
// current ones on the same documents: pruning with two XPath queries per entry over a saved copy
// of the inventory, the status adjustment over a temporary file, and the answer copied node by
// node into a new document.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>
#include <xercesc/dom/DOM.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>

#include "agent/inventory/ignorelist.h"
#include "foundation/domwriter.h"
#include "foundation/paths.h"
#include "foundation/smcfg.h"
#include "foundation/xmlplatform.h"
#include "foundation/xpath.h"

namespace invbench {
namespace old {

inline bool onlyChildValue(xercesc::DOMElement* entry, const XMLCh* name, uString& value) {
    xercesc::DOMNodeList* found = entry->getElementsByTagName(name);
    if (found->getLength() != 1) return false;
    xercesc::DOMNode* child = found->item(0)->getFirstChild();
    if (!child) return false;
    value = Xml::fromXmlCh(child->getNodeValue());
    return true;
}

// Prunes the list file against the inventory; true when the list was rewritten.
inline bool prune(xercesc::DOMDocument* inventory) {
    xercesc::XercesDOMParser parser;
    Xml::ownFileParser(parser);
    parser.parse(inv_handler::getIgnoreListPath().c_str());
    xercesc::DOMDocument* list = parser.getDocument();
    if (!list) return false;
    bool changed = false;
    xercesc::DOMNodeList* entries = list->getElementsByTagName(u"ignoreitem");
    std::vector<xercesc::DOMElement*> visit;
    for (XMLSize_t i = 0; i < entries->getLength(); ++i)
        visit.push_back(static_cast<xercesc::DOMElement*>(entries->item(i)));
    for (xercesc::DOMElement* entry : visit) {
        uString key, version;
        if (!onlyChildValue(entry, u"key", key) || key.isEmpty()) continue;
        if (!onlyChildValue(entry, u"version", version)) continue;
        if (key.find('\'') != uString::npos || version.find('\'') != uString::npos) continue;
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
    if (changed) inv_handler::rewriteIgnoreList(list);
    return changed;
}

// The queries of the status adjustment over a temporary file (the document is not changed).
inline std::size_t adjustQueries(xercesc::DOMDocument* extended) {
    SmCfg settings(nullptr);
    OsUtil::TempFile temp;
    if (temp.path.isEmpty() || !saveDocument(temp.path, extended)) return 0;
    auto values = [&](const char* e) { return evaluateXPath(e, temp.path, "/"); };
    std::size_t n = 0;
    n += getXPathValue(nullptr, "softwareInventory/bundle/name/name_xlate[@lang='en']", temp.path,
                       "/")
             .size();
    n += getXPathValue(nullptr, "softwareInventory/installedSoftware/status/@value", temp.path, "/")
             .size();
    n += values(
             "softwareInventory/installedSoftware/swItemList/"
             "swItem[availableVersions/availableVersion/@category='bundle']/installedVer")
             .size();
    n += values(
             "softwareInventory/installedSoftware/swItemList/swItem/availableVersions/"
             "availableVersion[@category='bundle']/@value")
             .size();
    n += values(
             "softwareInventory/bundle/packageList/package[@fileName = "
             "//availableVersions/availableVersion/package/text()]/@fileName")
             .size();
    n += values("softwareInventory/bundle/packageList/package/@fileName").size();
    return n;
}

// The answer's inventory copied into a new document, released at once.
inline void copyAnswer(const std::string& file) {
    xercesc::XercesDOMParser parser;
    Xml::ownFileParser(parser);
    parser.parse(file.c_str());
    xercesc::DOMDocument* answer = parser.getDocument();
    xercesc::DOMNode* inventory = answer->getElementsByTagName(u"softwareInventory")->item(0);
    xercesc::DOMDocument* result =
        xercesc::DOMImplementationRegistry::getDOMImplementation(u"Core")->createDocument();
    result->appendChild(result->importNode(inventory, true));
    result->release();
}

}  // namespace old
}  // namespace invbench
