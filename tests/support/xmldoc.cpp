/*
 * Holds one DOM document, either parsed by its own Xerces parser or created empty. Teardown
 * releases the created document, then destroys the parser, which owns any parsed document, before
 * the Xerces scope member ends.
 */
#include "tests/support/xmldoc.h"

#include <gtest/gtest.h>

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/util/XMLString.hpp>

namespace testsupport {

XmlDoc::XmlDoc() = default;

XmlDoc::XmlDoc(const std::string& text) { parse(text); }

XmlDoc::~XmlDoc() {
    if (created_) created_->release();
    parser_.reset();
}

// Each call makes a new parser, and dropping the old one frees the document it had parsed. Only an
// exception adds a test failure; a document with parse errors just gives null.
xercesc::DOMDocument* XmlDoc::parse(const std::string& text) {
    parser_ = std::make_unique<xercesc::XercesDOMParser>();
    Xml::ownFileParser(*parser_);
    xercesc::MemBufInputSource src(reinterpret_cast<const XMLByte*>(text.data()), text.size(),
                                   u"test");
    try {
        parser_->parse(src);
    } catch (...) {
        ADD_FAILURE() << "parse threw for: " << text;
        return doc_ = nullptr;
    }
    doc_ = parser_->getErrorCount() == 0 ? parser_->getDocument() : nullptr;
    return doc_;
}

// A document made earlier by create() is released before it is replaced. Afterwards doc_ points at
// the new document even when a parsed one is still held.
xercesc::DOMDocument* XmlDoc::create(const std::string& rootName) {
    xercesc::DOMImplementation* impl =
        xercesc::DOMImplementationRegistry::getDOMImplementation(u"Core");
    XMLCh* name = xercesc::XMLString::transcode(rootName.c_str());
    if (created_) created_->release();
    created_ = impl->createDocument(nullptr, name, nullptr);
    xercesc::XMLString::release(&name);
    return doc_ = created_;
}

}  // namespace testsupport
