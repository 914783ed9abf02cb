// Reads of a document through the outside-XML parsers as the agent's readers make them, each
// saying only whether the parser took it, for the reader's tests and its cost tests. Free
// functions; a parser passed in is used from the calling thread only.
#pragma once

#include <string>
#include <xercesc/dom/DOM.hpp>
#include <xercesc/sax/ErrorHandler.hpp>
#include <xercesc/sax/SAXParseException.hpp>

#include "foundation/outsidexml.h"

namespace outsidexmltest {

// An error handler that throws on fatal errors, as the request document's reader has.
class Throwing : public xercesc::ErrorHandler {
public:
    void warning(const xercesc::SAXParseException&) override {}
    void error(const xercesc::SAXParseException&) override {}
    void fatalError(const xercesc::SAXParseException& e) override { throw e; }
    void resetErrors() override {}
};

// The tree the parser built of the document; null when it refused it.
const xercesc::DOMDocument* parsed(Xml::OutsideDomParser& parser, const std::string& bytes);

// -1 when the parser refuses the document, else the depth of the tree it built.
int domDepth(const std::string& bytes, Xml::OutsideSource source);

// True when the SAX parser reads the document through, with an error handler that throws on
// fatal errors (as the request document's reader has).
bool saxReads(Xml::OutsideSaxParser& parser, const std::string& bytes);

// True when a DOM parser with namespaces (as a request's classification reads a body) reads
// the document through.
bool namespacedReads(const std::string& bytes, Xml::OutsideSource source);

}  // namespace outsidexmltest
