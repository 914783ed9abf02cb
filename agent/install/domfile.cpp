/*
 * Reads repository XML files into a DOM that DomFile owns, and gives small readers over its
 * elements: descendants by tag, first-child text and attribute values, each returned as
 * std::string.
 */
#include "agent/install/domfile.h"

#include "foundation/domwalk.h"
#include "foundation/outsidexml.h"

// Manifests and catalogs come from the repository: read as a peer's answer.
DomFile::DomFile(const std::string& path)
    : document_(Xml::readOutsideXmlFile(path, Xml::OutsideSource::kPeer)) {}

std::vector<xercesc::DOMElement*> elementsByTag(const xercesc::DOMElement* parent,
                                                const char16_t* tag) {
    return Xml::elementsBelow(parent, tag);
}

std::string firstChildText(const xercesc::DOMElement* element) {
    const xercesc::DOMNode* child = element->getFirstChild();
    // Only the first child counts, so a comment or element placed before the text yields its own
    // value or "".
    if (!child) return "";
    const XMLCh* value = child->getNodeValue();
    return value ? Xml::fromXmlCh(value).str() : std::string();
}

std::string attributeText(const xercesc::DOMElement* element, const char16_t* name) {
    return Xml::fromXmlCh(element->getAttribute(name)).str();
}
