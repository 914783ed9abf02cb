/*
 * Wraps a byte string in a Xerces memory input source and runs it through one of the outside-XML
 * parsers, reducing each attempt to whether the parser accepted it. A document counts as read only
 * when parse returns without a caught exception and the parser's error count is zero. The DOM
 * helpers give back the built tree or its depth; the SAX helper installs a throwing error handler
 * for that one call.
 */
#include "tests/foundation/outsidexmlreads.h"

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/sax/ErrorHandler.hpp>
#include <xercesc/sax/SAXParseException.hpp>

#include "tests/support/outsidexmlfixtures.h"

namespace outsidexmltest {

const xercesc::DOMDocument* parsed(Xml::OutsideDomParser& parser, const std::string& bytes) {
    xercesc::MemBufInputSource input(reinterpret_cast<const XMLByte*>(bytes.data()), bytes.size(),
                                     "fixture");
    try {
        parser.parse(input);
    } catch (...) {
        return nullptr;
    }
    // A parse that returns normally can still have counted errors, so the tree is handed back only
    // when none were recorded.
    return parser.getErrorCount() == 0 ? parser.getDocument() : nullptr;
}

int domDepth(const std::string& bytes, Xml::OutsideSource source) {
    Xml::OutsideDomParser parser(source);
    const xercesc::DOMDocument* doc = parsed(parser, bytes);
    return doc ? testsupport::outsidexml::treeDepth(doc) : -1;
}

bool saxReads(Xml::OutsideSaxParser& parser, const std::string& bytes) {
    Throwing errors;
    parser.setErrorHandler(&errors);
    xercesc::MemBufInputSource input(reinterpret_cast<const XMLByte*>(bytes.data()), bytes.size(),
                                     "fixture");
    bool read = true;
    try {
        parser.parse(input);
    } catch (const xercesc::SAXParseException&) {
        // Throwing rethrows fatal errors as SAXParseException, which ends the parse here; any
        // other exception type passes on to the caller.
        read = false;
    }
    // The handler is a local, so it is detached before returning and the parser keeps no pointer
    // to it.
    parser.setErrorHandler(nullptr);
    return read && parser.getErrorCount() == 0;
}

bool namespacedReads(const std::string& bytes, Xml::OutsideSource source) {
    Xml::OutsideDomParser parser(source);
    // Namespace processing is set before the parse, so its checks apply to this read.
    parser.setDoNamespaces(true);
    xercesc::MemBufInputSource input(reinterpret_cast<const XMLByte*>(bytes.data()), bytes.size(),
                                     "fixture");
    try {
        parser.parse(input);
    } catch (...) {
        return false;
    }
    return parser.getErrorCount() == 0 && parser.getDocument();
}

}  // namespace outsidexmltest
