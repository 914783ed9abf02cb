#include "agent/core/requestbody.h"

#include <memory>
#include <string_view>
#include <utility>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/framework/XMLAttr.hpp>
#include <xercesc/framework/XMLElementDecl.hpp>
#include <xercesc/parsers/SAXParser.hpp>
#include <xercesc/sax/SAXParseException.hpp>

#include "agent/core/dispatchconst.h"
#include "agent/core/requestdump.h"
#include "foundation/domparserpool.h"
#include "foundation/memoryreserve.h"
#include "foundation/outsidexml.h"

void postXmlErrHandler::fatalError(const xercesc::SAXParseException& e) { throw e; }

namespace {

// Bodies up to this size leave their event reader to the next request: a parser keeps buffers
// as large as the largest text it read.
constexpr std::size_t kReusedParserLimit = 64 * 1024;

// The tree's reader and settings, for reading event by event.
std::unique_ptr<xercesc::SAXParser> makeEventParser() {
    auto parser = std::make_unique<Xml::OutsideSaxParser>(Xml::OutsideSource::kCaller);
    parser->setValidationScheme(xercesc::SAXParser::Val_Auto);
    parser->setDoNamespaces(true);
    return parser;
}

// An attribute's value by its name as written; "" when absent, as a tree answers.
std::u16string attributeValue(const xercesc::RefVectorOf<xercesc::XMLAttr>& attrs, XMLSize_t count,
                              const char16_t* name) {
    for (XMLSize_t i = 0; i < count; ++i) {
        const xercesc::XMLAttr* attr = attrs.elementAt(i);
        if (std::u16string_view(attr->getQName()) == name) return attr->getValue();
    }
    return std::u16string();
}

// Takes the outline from the events: each element by its name as the tree names it.
class OutlineReader : public xercesc::XMLDocumentHandler {
public:
    explicit OutlineReader(BodyOutline& outline) : outline_(outline) {}

    void startElement(const xercesc::XMLElementDecl& decl, const unsigned int, const XMLCh* prefix,
                      const xercesc::RefVectorOf<xercesc::XMLAttr>& attrs, const XMLSize_t count,
                      const bool, const bool isRoot) override {
        name_ = decl.getBaseName();
        if (prefix && *prefix) name_ = std::u16string(prefix) + u':' + name_;
        if (isRoot) {
            outline_.rootName = name_;
            outline_.rootNameAttribute = attributeValue(attrs, count, Dispatch::kAttrName);
            outline_.rootTypeAttribute = attributeValue(attrs, count, Dispatch::kAttrType);
        } else if (name_ == Dispatch::kElemCaller) {
            if (outline_.callers++ == 0) {
                outline_.callerTaskId = attributeValue(attrs, count, Dispatch::kAttrTaskId);
                outline_.callerName = attributeValue(attrs, count, Dispatch::kAttrName);
            }
        } else if (name_ == Dispatch::kElemMessage && !outline_.hasMessage) {
            outline_.hasMessage = true;
            outline_.messageId = attributeValue(attrs, count, Dispatch::kAttrId);
        } else if (name_ == Dispatch::kElemMethodCall && !outline_.hasMethodCall) {
            outline_.hasMethodCall = true;
            outline_.methodCallName = attributeValue(attrs, count, Dispatch::kAttrCimName);
        } else if (name_ == Dispatch::kElemIMethodCall && !outline_.hasIMethodCall) {
            outline_.hasIMethodCall = true;
            outline_.iMethodCallName = attributeValue(attrs, count, Dispatch::kAttrCimName);
        }
    }
    void endElement(const xercesc::XMLElementDecl&, const unsigned int, const bool,
                    const XMLCh* const) override {}
    void docCharacters(const XMLCh* const, const XMLSize_t, const bool) override {}
    void docComment(const XMLCh* const) override {}
    void docPI(const XMLCh* const, const XMLCh* const) override {}
    void endDocument() override {}
    void endEntityReference(const xercesc::XMLEntityDecl&) override {}
    void ignorableWhitespace(const XMLCh* const, const XMLSize_t, const bool) override {}
    void resetDocument() override {}
    void startDocument() override {}
    void startEntityReference(const xercesc::XMLEntityDecl&) override {}
    void XMLDecl(const XMLCh* const, const XMLCh* const, const XMLCh* const,
                 const XMLCh* const) override {}

private:
    BodyOutline& outline_;
    std::u16string name_;  // of the element being read
};

// Reads data with the event reader, reporting to handler; false when it is not well-formed.
// errors: the errors that did not end the reading.
bool readBody(const char* data, std::size_t size, xercesc::XMLDocumentHandler& handler,
              std::size_t& errors) {
    Xml::LentSaxParser parser(&makeEventParser);
    // Read before the rights: the parser holds no more than the body's size allows.
    Xml::budgetOf(*parser)->setLimit(Xml::callerBudget(size));
    postXmlErrHandler fatalOnly;
    parser->setErrorHandler(&fatalOnly);
    xercesc::MemBufInputSource source(reinterpret_cast<const XMLByte*>(data), size,
                                      Dispatch::kRequestSourceName, false);
    source.setCopyBufToStream(false);  // the bytes outlive the parse
    bool wellFormed = false;
    try {
        const Xml::InstalledHandler installed(*parser, handler);
        parser->parse(source);
        wellFormed = true;
        errors = parser->getErrorCount();
    } catch (...) {
        // Not well-formed, or past one of the reader's limits; memory that ran out says nothing
        // of the body and fails the request.
        if (OsUtil::handlingOutOfMemory()) throw;
    }
    parser->setErrorHandler(nullptr);
    if (wellFormed && size <= kReusedParserLimit) parser.reusable();
    return wellFormed;
}

}  // namespace

RequestBody::RequestBody(const std::uint8_t* data, std::size_t size, std::string contentType)
    : data_(data), size_(size), contentType_(std::move(contentType)) {}

const BodyOutline* RequestBody::outline() {
    if (!outlined_) {
        outlined_ = true;
        OutlineReader reader(outline_);
        wellFormed_ = readBody(data(), size(), reader, outline_.errors);
        if (!wellFormed_) outline_ = BodyOutline();
    }
    return wellFormed_ ? &outline_ : nullptr;
}

bool RequestBody::readEvents(xercesc::XMLDocumentHandler& handler) {
    // A body the outline found not well-formed is not read again.
    if (outlined_ && !wellFormed_) return false;
    std::size_t errors = 0;
    return readBody(data(), size(), handler, errors);
}

xercesc::DOMDocument* RequestBody::document() {
    readTree();
    return document_;
}

const smartPtr<xercesc::XercesDOMParser, 0>& RequestBody::parser() {
    readTree();
    return parser_;
}

const std::string& RequestBody::dumpText() {
    if (!dumped_) {
        dump_ = RequestDump::bodyText(*this);
        dumped_ = true;
    }
    return dump_;
}

void RequestBody::readTree() {
    if (treeRead_) return;
    treeRead_ = true;
    Xml::OutsideReading reading;
    reading.namespaces = true;
    reading.validation = xercesc::XercesDOMParser::Val_Auto;
    reading.nonFatalErrorsGoOn = true;
    reading.systemId = Dispatch::kRequestSourceName;
    try {
        Xml::OutsideDocument read = Xml::readOutsideXml(std::string_view(data(), size()),
                                                        Xml::OutsideSource::kCaller, reading);
        OsUtil::rethrowOutOfMemory(read.failure());
        if (!read) return;  // not well-formed: no document
        document_ = read.document();
        parser_ = read.releaseParser().release();
    } catch (...) {
        document_ = nullptr;
        // Memory that ran out says nothing of the body: the request fails.
        if (OsUtil::handlingOutOfMemory()) throw;
    }
}
