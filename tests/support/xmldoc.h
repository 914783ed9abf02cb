// A DOM document parsed from text for tests; keeps Xerces started while it lives.
// Parsing errors fail the current test. Not shared between threads.
#pragma once

#include <memory>
#include <string>
#include <xercesc/dom/DOM.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>

#include "foundation/xmlplatform.h"

namespace testsupport {

class XmlDoc {
public:
    // An empty holder; call parse() or create().
    XmlDoc();
    explicit XmlDoc(const std::string& text);
    ~XmlDoc();
    XmlDoc(const XmlDoc&) = delete;
    XmlDoc& operator=(const XmlDoc&) = delete;

    // Parses text (replacing any earlier document); null when it is not well-formed.
    xercesc::DOMDocument* parse(const std::string& text);
    // A new empty document with the root element; owned by this object.
    xercesc::DOMDocument* create(const std::string& rootName);
    xercesc::DOMDocument* doc() const { return doc_; }

private:
    Xml::XercesScope xerces_;
    std::unique_ptr<xercesc::XercesDOMParser> parser_;
    xercesc::DOMDocument* created_ = nullptr;  // owned when made by create()
    xercesc::DOMDocument* doc_ = nullptr;
};

}  // namespace testsupport
