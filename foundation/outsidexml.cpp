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

template <class Base>
LimitedParser<Base>::LimitedParser(OutsideSource source) : limits_(source) {
    configure(*this, source);
}

template <>
const xercesc::XMLScanner& LimitedParser<xercesc::XercesDOMParser>::scanner() const {
    return *getScanner();
}

template <>
const xercesc::XMLScanner& LimitedParser<xercesc::SAXParser>::scanner() const {
    return getScanner();
}

template <class Base>
void LimitedParser<Base>::refuse(const char* text) {
    // The error handler hears a fatal error (and may throw), the error count grows.
    const_cast<xercesc::XMLScanner&>(scanner()).emitError(xercesc::XMLErrs::XMLException_Fatal,
                                                          text);
    // The scanner goes on after a fatal error only when told to; never past a limit.
    throw xercesc::XMLErrs::XMLException_Fatal;
}

template <class Base>
void LimitedParser<Base>::startElement(const xercesc::XMLElementDecl& elemDecl,
                                       const unsigned int urlId, const XMLCh* const elemPrefix,
                                       const xercesc::RefVectorOf<xercesc::XMLAttr>& attrList,
                                       const XMLSize_t attrCount, const bool isEmpty,
                                       const bool isRoot) {
    // Checked before the tree grows: attribute nodes are added one by one.
    if (attrCount > kMaxAttributes) refuse(attributesMessage().c_str());
    if (!limits_.enter()) refuse(nestingMessage().c_str());
    const std::size_t depth = limits_.depth();
    Base::startElement(elemDecl, urlId, elemPrefix, attrList, attrCount, isEmpty, isRoot);
    closeEmpty(limits_, depth, isEmpty);
}

template <class Base>
void LimitedParser<Base>::endElement(const xercesc::XMLElementDecl& elemDecl,
                                     const unsigned int urlId, const bool isRoot,
                                     const XMLCh* const elemPrefix) {
    limits_.leave();
    Base::endElement(elemDecl, urlId, isRoot, elemPrefix);
}

template <class Base>
void LimitedParser<Base>::startEntityReference(const xercesc::XMLEntityDecl& entDecl) {
    if (!limits_.enter()) refuse(nestingMessage().c_str());
    Base::startEntityReference(entDecl);
}

template <class Base>
void LimitedParser<Base>::endEntityReference(const xercesc::XMLEntityDecl& entDecl) {
    limits_.leave();
    Base::endEntityReference(entDecl);
}

template <class Base>
void LimitedParser<Base>::startIntSubset() {
    if (!limits_.internalSubsetAllowed()) refuse(kSubsetMessage);
    Base::startIntSubset();
}

template <class Base>
void LimitedParser<Base>::resetDocument() {
    limits_.reset();
    Base::resetDocument();
}

template class LimitedParser<xercesc::XercesDOMParser>;
template class LimitedParser<xercesc::SAXParser>;

OutsideSaxParser::OutsideSaxParser(OutsideSource source) : LimitedParser(source) {
    installAdvDocHandler(&listener_);
    // The parser hears document type events only with a DTD handler of the user's: it hears
    // them always, to see an internal subset.
    const_cast<xercesc::XMLScanner&>(getScanner()).setDocTypeHandler(this);
}

OutsideSaxParser::~OutsideSaxParser() { removeAdvDocHandler(&listener_); }

}  // namespace Xml
