// RequestBody: the body of one request as the agent reads it, each reading made at most once for
// the whole request, however many roads ask for it before and after the rights check. Before the
// rights nothing builds a tree: the classification and the lite repository's methods take what
// they need from the body's outline, read event by event; the request dump reads the events again
// and keeps no more than its bound. The tree is built for a handler that accepted the caller's
// rights. Every reading is the reader of a caller's XML (foundation/outsidexml.h) with the same
// settings (namespaces on, validity errors go on), so all agree on what is well-formed.
// The bytes belong to the control block and must outlive this object; the parser and its
// document are shared with any handler that keeps the parser. Owned by the request's CEcb and
// used by its worker thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <xercesc/dom/DOMDocument.hpp>
#include <xercesc/framework/XMLDocumentHandler.hpp>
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

// What the request's classification and the lite repository's methods read of an XML body: the
// document element and the first elements of a few names below it, as a tree would show them
// (tag names qualified as written, an attribute's value "" when it is absent).
struct BodyOutline {
    std::u16string rootName;
    std::u16string rootNameAttribute;  // "name"
    std::u16string rootTypeAttribute;  // "type"
    // "caller" elements below the root, and the "taskid" and "name" of the first.
    std::size_t callers = 0;
    std::u16string callerTaskId, callerName;
    // The first "MESSAGE" below the root and its "ID"; the first "METHODCALL" and the first
    // "IMETHODCALL" and their "NAME".
    bool hasMessage = false, hasMethodCall = false, hasIMethodCall = false;
    std::u16string messageId, methodCallName, iMethodCallName;
    // Errors of the reading that did not end it: validity errors of a document that names a
    // document type.
    std::size_t errors = 0;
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

    // The body's outline, read without a tree; null when it is no well-formed document.
    const BodyOutline* outline();
    // Reads the body with the same reader and settings, reporting every event to handler;
    // false when it is no well-formed document (the handler heard part of it then).
    bool readEvents(xercesc::XMLDocumentHandler& handler);

    // The tree, for a handler that accepted the caller's rights: the body read by the reader of
    // a caller's XML; null when it is no well-formed document.
    xercesc::DOMDocument* document();
    // The parser holding document(), for a handler to keep; null when there is no document.
    const smartPtr<xercesc::XercesDOMParser, 0>& parser();

    // The body as a request dump shows it (requestdump.h).
    const std::string& dumpText();

private:
    static constexpr std::uint8_t kNoBytes[1] = {0};

    void readTree();

    // Kept first so the XML library outlives the parser.
    Xml::XercesScope xerces_;
    const std::uint8_t* data_;
    std::size_t size_;  // bytes at data_
    std::string contentType_;
    bool outlined_ = false;
    bool wellFormed_ = false;
    BodyOutline outline_;
    bool treeRead_ = false;
    smartPtr<xercesc::XercesDOMParser, 0> parser_;
    xercesc::DOMDocument* document_ = nullptr;  // owned by parser_
    bool dumped_ = false;
    std::string dump_;
};
