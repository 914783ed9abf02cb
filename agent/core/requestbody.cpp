#include "agent/core/requestbody.h"

#include <utility>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/sax/SAXParseException.hpp>

#include "agent/core/dispatchconst.h"
#include "agent/core/requestdump.h"
#include "foundation/outsidexml.h"

void postXmlErrHandler::fatalError(const xercesc::SAXParseException& e) { throw e; }

RequestBody::RequestBody(const std::uint8_t* data, std::size_t size, std::string contentType)
    : data_(data), size_(size), contentType_(std::move(contentType)) {}

xercesc::DOMDocument* RequestBody::document() {
    read();
    return document_;
}

const smartPtr<xercesc::XercesDOMParser, 0>& RequestBody::parser() {
    read();
    return parser_;
}

std::size_t RequestBody::errorCount() {
    read();
    return errors_;
}

const std::string& RequestBody::dumpText() {
    if (!dumped_) {
        dump_ = RequestDump::bodyText(*this);
        dumped_ = true;
    }
    return dump_;
}

void RequestBody::read() {
    if (read_) return;
    read_ = true;
    postXmlErrHandler errors;
    smartPtr<xercesc::XercesDOMParser, 0> parser;
    try {
        parser = new Xml::OutsideDomParser(Xml::OutsideSource::kCaller);
        parser->setErrorHandler(&errors);
        parser->setValidationScheme(xercesc::XercesDOMParser::Val_Auto);
        parser->setDoNamespaces(true);
        xercesc::MemBufInputSource source(reinterpret_cast<const XMLByte*>(data()), size(),
                                          Dispatch::kRequestSourceName, false);
        parser->parse(source);
        xercesc::DOMDocument* doc = parser->getDocument();
        if (doc && doc->getDocumentElement()) {
            document_ = doc;
            errors_ = parser->getErrorCount();
        }
    } catch (...) {
        // Not well-formed: no document.
        document_ = nullptr;
    }
    // A handler may keep the parser; it must not point at this function's error handler.
    if (!parser.isNull()) parser->setErrorHandler(nullptr);
    if (document_) parser_ = parser;
}
