#include "foundation/outsidexml.h"

#include <string>
#include <xercesc/framework/XMLErrorCodes.hpp>
#include <xercesc/internal/XMLScanner.hpp>
#include <xercesc/util/SecurityManager.hpp>

namespace Xml {
namespace {

class ExpansionLimit : public xercesc::SecurityManager {
public:
    explicit ExpansionLimit(XMLSize_t limit) { setEntityExpansionLimit(limit); }
};

// Shared by every parser: the managers are read-only once built.
xercesc::SecurityManager& securityManagerFor(OutsideSource source) {
    static ExpansionLimit caller(kCallerEntityExpansionLimit);
    static ExpansionLimit peer(kPeerEntityExpansionLimit);
    return source == OutsideSource::kCaller ? caller : peer;
}

const std::string& nestingMessage() {
    static const std::string text =
        "element nesting deeper than " + std::to_string(kMaxNesting) + " levels";
    return text;
}

const std::string& attributesMessage() {
    static const std::string text =
        "more than " + std::to_string(kMaxAttributes) + " attributes on one element";
    return text;
}

constexpr char kSubsetMessage[] = "document type declaration with an internal subset";

// Ends the parse the way the scanner ends it for a document that is not well-formed: the
// error handler hears a fatal error (and may throw), the error count grows, the scan stops.
void refuse(const xercesc::XMLScanner& scanner, const char* text) {
    const_cast<xercesc::XMLScanner&>(scanner).emitError(xercesc::XMLErrs::XMLException_Fatal, text);
    // The scanner goes on after a fatal error only when told to; never past a limit.
    throw xercesc::XMLErrs::XMLException_Fatal;
}

template <class Parser>
void configure(Parser& parser, OutsideSource source) {
    parser.setLoadExternalDTD(false);
    parser.setDisableDefaultEntityResolution(true);
    parser.setSecurityManager(&securityManagerFor(source));
}

// An empty element has no end event from the scanner, but a parser may end it itself through
// its own endElement: leave its level unless that happened.
void closeEmpty(OutsideLimits& limits, std::size_t depthEntered, bool isEmpty) {
    if (isEmpty && limits.depth() == depthEntered) limits.leave();
}

}  // namespace

void secureOutsideParser(xercesc::XercesDOMParser& parser, OutsideSource source) {
    configure(parser, source);
}

// The DOM parser.

OutsideDomParser::OutsideDomParser(OutsideSource source) : limits_(source) {
    configure(*this, source);
}

void OutsideDomParser::startElement(const xercesc::XMLElementDecl& elemDecl,
                                    const unsigned int urlId, const XMLCh* const elemPrefix,
                                    const xercesc::RefVectorOf<xercesc::XMLAttr>& attrList,
                                    const XMLSize_t attrCount, const bool isEmpty,
                                    const bool isRoot) {
    // Checked before the tree grows: attribute nodes are added one by one.
    if (attrCount > kMaxAttributes) return refuse(*getScanner(), attributesMessage().c_str());
    if (!limits_.enter()) return refuse(*getScanner(), nestingMessage().c_str());
    const std::size_t depth = limits_.depth();
    XercesDOMParser::startElement(elemDecl, urlId, elemPrefix, attrList, attrCount, isEmpty,
                                  isRoot);
    closeEmpty(limits_, depth, isEmpty);
}

void OutsideDomParser::endElement(const xercesc::XMLElementDecl& elemDecl, const unsigned int urlId,
                                  const bool isRoot, const XMLCh* const elemPrefix) {
    limits_.leave();
    XercesDOMParser::endElement(elemDecl, urlId, isRoot, elemPrefix);
}

void OutsideDomParser::startEntityReference(const xercesc::XMLEntityDecl& entDecl) {
    if (!limits_.enter()) return refuse(*getScanner(), nestingMessage().c_str());
    XercesDOMParser::startEntityReference(entDecl);
}

void OutsideDomParser::endEntityReference(const xercesc::XMLEntityDecl& entDecl) {
    limits_.leave();
    XercesDOMParser::endEntityReference(entDecl);
}

void OutsideDomParser::startIntSubset() {
    if (!limits_.internalSubsetAllowed()) return refuse(*getScanner(), kSubsetMessage);
    XercesDOMParser::startIntSubset();
}

void OutsideDomParser::resetDocument() {
    limits_.reset();
    XercesDOMParser::resetDocument();
}

// The SAX parser.

OutsideSaxParser::OutsideSaxParser(OutsideSource source) : limits_(source) {
    configure(*this, source);
    installAdvDocHandler(&listener_);
    // The parser hears document type events only with a DTD handler of the user's: it hears
    // them always, to see an internal subset.
    const_cast<xercesc::XMLScanner&>(getScanner()).setDocTypeHandler(this);
}

OutsideSaxParser::~OutsideSaxParser() { removeAdvDocHandler(&listener_); }

void OutsideSaxParser::startElement(const xercesc::XMLElementDecl& elemDecl,
                                    const unsigned int urlId, const XMLCh* const elemPrefix,
                                    const xercesc::RefVectorOf<xercesc::XMLAttr>& attrList,
                                    const XMLSize_t attrCount, const bool isEmpty,
                                    const bool isRoot) {
    if (attrCount > kMaxAttributes) return refuse(getScanner(), attributesMessage().c_str());
    if (!limits_.enter()) return refuse(getScanner(), nestingMessage().c_str());
    const std::size_t depth = limits_.depth();
    SAXParser::startElement(elemDecl, urlId, elemPrefix, attrList, attrCount, isEmpty, isRoot);
    closeEmpty(limits_, depth, isEmpty);
}

void OutsideSaxParser::endElement(const xercesc::XMLElementDecl& elemDecl, const unsigned int urlId,
                                  const bool isRoot, const XMLCh* const elemPrefix) {
    limits_.leave();
    SAXParser::endElement(elemDecl, urlId, isRoot, elemPrefix);
}

void OutsideSaxParser::startEntityReference(const xercesc::XMLEntityDecl& entDecl) {
    if (!limits_.enter()) return refuse(getScanner(), nestingMessage().c_str());
    SAXParser::startEntityReference(entDecl);
}

void OutsideSaxParser::endEntityReference(const xercesc::XMLEntityDecl& entDecl) {
    limits_.leave();
    SAXParser::endEntityReference(entDecl);
}

void OutsideSaxParser::startIntSubset() {
    if (!limits_.internalSubsetAllowed()) return refuse(getScanner(), kSubsetMessage);
    SAXParser::startIntSubset();
}

void OutsideSaxParser::resetDocument() {
    limits_.reset();
    SAXParser::resetDocument();
}

}  // namespace Xml
