// RequestBody: the body of one request as the agent reads it, each reading made at most once for
// the whole request, however many roads ask for it before and after the rights check: its reading
// as a caller's XML (the classification, the lite repository's methods and the request dump read
// the same document) and its dump text. The bytes belong to the control block and must outlive
// this object; the parser and its document are shared with any handler that keeps the parser.
// Owned by the request's CEcb and used by its worker thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <xercesc/dom/DOMDocument.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/sax/ErrorHandler.hpp>

#include "foundation/smartptr.h"
#include "foundation/xmlplatform.h"

// Error handler of request-body parses: only a fatal error stops the parse (it is rethrown).
class postXmlErrHandler : public xercesc::ErrorHandler {
public:
    ~postXmlErrHandler() override = default;
    void warning(const xercesc::SAXParseException&) override {}
    void error(const xercesc::SAXParseException&) override {}
    void fatalError(const xercesc::SAXParseException& e) override;
    void resetErrors() override {}
};

class RequestBody {
public:
    // data may be null for a request without a body.
    RequestBody(const std::uint8_t* data, std::size_t size, std::string contentType);
    RequestBody(const RequestBody&) = delete;
    RequestBody& operator=(const RequestBody&) = delete;

    const char* data() const { return reinterpret_cast<const char*>(data_ ? data_ : kNoBytes); }
    std::size_t size() const { return data_ ? size_ : 0; }
    const std::string& contentType() const { return contentType_; }

    // The body read by the reader of a caller's XML (namespaces on, validity errors go on);
    // null when it is no well-formed document.
    xercesc::DOMDocument* document();
    // The parser holding document(), for a handler to keep; null when there is no document.
    const smartPtr<xercesc::XercesDOMParser, 0>& parser();
    // Errors of that reading that did not end it: validity errors of a document that names a
    // document type.
    std::size_t errorCount();

    // The body as a request dump shows it (requestdump.h).
    const std::string& dumpText();

private:
    static constexpr std::uint8_t kNoBytes[1] = {0};

    void read();

    // Kept first so the XML library outlives the parser.
    Xml::XercesScope xerces_;
    const std::uint8_t* data_;
    std::size_t size_;  // bytes at data_
    std::string contentType_;
    bool read_ = false;
    smartPtr<xercesc::XercesDOMParser, 0> parser_;
    xercesc::DOMDocument* document_ = nullptr;  // owned by parser_
    std::size_t errors_ = 0;
    bool dumped_ = false;
    std::string dump_;
};
