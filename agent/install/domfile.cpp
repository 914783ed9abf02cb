#include "agent/install/domfile.h"

#include "foundation/outsidexml.h"

// Manifests and catalogs come from the repository: read as a peer's answer.
DomFile::DomFile(const std::string& path)
    : document_(Xml::readOutsideXmlFile(path, Xml::OutsideSource::kPeer)) {}

std::vector<xercesc::DOMElement*> elementsByTag(const xercesc::DOMElement* parent,
                                                const char16_t* tag) {
    std::vector<xercesc::DOMElement*> out;
    xercesc::DOMNodeList* list = parent->getElementsByTagName(tag);
    for (XMLSize_t i = 0; list && i < list->getLength(); ++i)
        out.push_back(static_cast<xercesc::DOMElement*>(list->item(i)));
    return out;
}

std::string firstChildText(const xercesc::DOMElement* element) {
    const xercesc::DOMNode* child = element->getFirstChild();
    if (!child) return "";
    const XMLCh* value = child->getNodeValue();
    return value ? Xml::fromXmlCh(value).str() : std::string();
}

std::string attributeText(const xercesc::DOMElement* element, const char16_t* name) {
    return Xml::fromXmlCh(element->getAttribute(name)).str();
}
