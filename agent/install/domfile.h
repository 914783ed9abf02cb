// An XML file parsed into a DOM for the install engine's readers (manifests, the extended
// inventory): external entities and DTDs refused, parse errors make an empty document.
// Keeps Xerces started while it lives. One thread at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>
#include <xercesc/dom/DOM.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>

#include "foundation/outsidexml.h"
#include "foundation/xmlplatform.h"

class DomFile {
public:
    explicit DomFile(const std::string& path);
    DomFile(const DomFile&) = delete;
    DomFile& operator=(const DomFile&) = delete;

    // The document element; null when the file is missing or not well-formed.
    xercesc::DOMElement* root() const { return document_.root(); }

private:
    Xml::XercesScope xerces_;  // started before the document is read, stopped after it is gone
    Xml::OutsideDocument document_;
};

// The descendants of `parent` with the tag, in document order.
std::vector<xercesc::DOMElement*> elementsByTag(const xercesc::DOMElement* parent,
                                                const char16_t* tag);
// The text of the element's first child node; "" when it has none.
std::string firstChildText(const xercesc::DOMElement* element);
// The attribute's value; "" when absent.
std::string attributeText(const xercesc::DOMElement* element, const char16_t* name);
