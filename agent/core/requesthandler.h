// RequestHandler: base of every handler. A handler is made per request (by Create, through the
// handler registry, or on another handler's stack to delegate a reply), used by that request's
// worker thread only and released at the request's end. It reaches the request only through
// the accessors and services below; it owns its parsed request document and scratch documents.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>
#include <xercesc/dom/DOMDocument.hpp>
#include <xercesc/dom/DOMElement.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>

#include "agent/core/ecb.h"
#include "agent/core/httpexception.h"
#include "agent/core/requestbody.h"
#include "agent/core/urlencodeddata.h"
#include "foundation/smartptr.h"
#include "foundation/ustring.h"
#include "foundation/xmlplatform.h"

// What a request is; every error reply takes the form of its request's kind.
enum RequestKind : std::int32_t {
    RK_OTHER = -1,
    RK_GET = 0,
    RK_FORM_POST = 1,
    RK_XML_METHOD = 2,
    RK_CIM_CALL = 3,
};

// Access a handler class requires; the same words are the privilege names asked about.
enum AccessLevel : std::int32_t {
    READ_ONLY = 0,
    OPER_READ_WRITE = 1,
};

// The CIM-XML call of a request.
class CimXmlData {
public:
    static constexpr std::int32_t kMethodCall = 0;
    static constexpr std::int32_t kIMethodCall = 1;
    static constexpr std::int32_t kNoCall = 2;

    virtual ~CimXmlData() = default;

    std::int32_t callKind = kNoCall;
    uString messageId;   // "ID" of the first MESSAGE
    uString methodName;  // "NAME" of the first call element
};

class RequestHandler {
public:
    RequestHandler(CEcb* ecb, std::int32_t requiredAccess);
    // A delegate: shares other's request and reply channel, nothing else.
    RequestHandler(const RequestHandler& other, std::int32_t requiredAccess);
    virtual ~RequestHandler();
    RequestHandler& operator=(const RequestHandler&) = delete;

    virtual int Handle() = 0;
    // Logs the error with the request dump and answers it in the form of the request kind.
    virtual int SendError(const HttpException& e);
    // Status 500 and message 706.
    virtual int SendInternalError();

    // Classifies the request and makes its handler (an UnknownRequestHandler when nothing is
    // registered for it); never null.
    static smartPtr<RequestHandler, 0> Create(CEcb* ecb);

    // Throws HttpException(403, 702) unless the caller holds the required access.
    void CheckAccess();
    // Throws HttpException(403, 702) for a form post that the browser marks as sent from
    // another site (requestorigin.h); other kinds of request pass.
    void CheckOrigin();

    // Request accessors.
    std::string GetHeader(const std::string& name) const;
    std::string GetLanguage(bool full) const;
    std::string GetRequestPath() const;
    std::string GetQueryString() const;
    CURLEncodedData GetParameters() const;
    void SetParameters(const CURLEncodedData& params);
    CURLEncodedData GetFormData() const;
    void SetHttpStatus(std::uint32_t status);
    bool SendResponse(const char* contentType, const char* body, std::uint32_t length = 0,
                      bool withExpiry = true);
    bool SendHeader(const char* extraHeaders);
    bool SendFile(const char* path, bool cacheable);
    bool CanRead(const char* privilege) const;
    bool CanWrite(const char* privilege) const;

    std::int32_t GetRequiredAccess() const { return requiredAccess; }
    std::int32_t GetRequestKind() const { return requestKind; }
    // For a handler built directly from a request rather than by Create.
    void SetRequestKind(std::int32_t kind) { requestKind = kind; }
    const CimXmlData& GetCimData() const { return cimData; }
    // The document element of the request's body for a handler of an XML method or a CIM call:
    // the tree is read on the first call, which comes after the rights check; throws when it
    // cannot be built. Null for other handlers.
    const xercesc::DOMElement* GetRequestRoot() const;
    CEcb* GetEcb() const { return ecb; }

    // Services.
    void ShowMessage(int messageId, const uString& detail, const uString& link,
                     const uString& redirParams);
    void ShowMessageWithArgs(int messageId, const std::vector<uString>& args, const uString& detail,
                             const uString& link, const uString& redirParams);
    bool SendXml(const xercesc::DOMNode* node);
    uString GetTaskId();
    void SetTaskIdFromMessageId(const uString& messageId);
    uString GetCallerName();
    uString GetLogEntryUrl(const uString& entryId) const;
    uString GetLogTaskUrl(const char* taskId, bool useServerName);
    // The request as text for log entries; passwords, cookies, credentials and the rights
    // variable are left out, a path or a body is cut to what 64 KB of an entry holds
    // (requestdump.h).
    uString DumpRequest() const;
    uString FormatMessage(int messageId, const std::vector<uString>& args) const;
    uString GetLocalizedPath(std::int32_t kind, const uString& fileName) const;
    xercesc::DOMDocument* NewScratchDocument();
    // A document or a parser made for this request by other code: released with the handler.
    void AdoptDocument(xercesc::DOMDocument* doc);
    void KeepParser(const smartPtr<xercesc::XercesDOMParser, 0>& parser);
    // The error text of the last serialisation that failed while serving this request.
    void SetErrorText(const uString& text) { errorText = text; }
    const uString& GetErrorText() const { return errorText; }

protected:
    // Writes a data event with the request dump; returns the new entry's id.
    uString LogRequestEvent(int messageId, const std::vector<uString>& args, const uString& user);
    // The XML method error document linking to a log entry.
    uString BuildXmlErrorDocument(const uString& entryId, const uString& text) const;

    // Kept first so the XML library outlives the documents below.
    Xml::XercesScope xerces_;

    std::int32_t requiredAccess;
    std::int32_t requestKind = RK_OTHER;
    uString taskId;
    uString callerName;
    mutable xercesc::DOMElement* requestRoot = nullptr;  // read on first use
    CimXmlData cimData;
    CURLEncodedData parameters;
    CEcb* ecb;
    std::list<smartPtr<xercesc::XercesDOMParser, 0>> keptParsers;
    std::list<xercesc::DOMDocument*> ownedDocuments;
    uString errorText;

private:
    static smartPtr<RequestHandler, 0> CreateForXmlMethod(CEcb* ecb, const BodyOutline& body);
    static smartPtr<RequestHandler, 0> CreateForCimCall(CEcb* ecb, const BodyOutline& body,
                                                        CimXmlData& data);

    bool readsRequestTree = false;  // the handler of an XML method or CIM call
};
