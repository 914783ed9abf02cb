// Classification of a request, its handler look-up, the access check and the accessors.
#include "agent/core/requesthandler.h"

#include <strings.h>

#include <cstring>
#include <stdexcept>
#include <xercesc/dom/DOM.hpp>

#include "agent/core/dispatchconst.h"
#include "agent/core/handlerregistry.h"
#include "agent/core/requestbody.h"
#include "agent/core/requestorigin.h"
#include "agent/core/requestxml.h"
#include "agent/core/unknownrequesthandler.h"

namespace {

// True when text begins with prefix, ignoring ASCII case; a text shorter than the prefix fails at
// its terminating NUL.
bool startsWithNoCase(const char* text, const char* prefix) {
    return strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

uString text(const std::u16string& value) { return uString(value.c_str()); }

// The request body's document element's tag name, read with the reader of XML from outside as
// a caller's body; "" when the body is no well-formed document.
uString rootName(CEcb& ecb) {
    const BodyOutline* body = ecb.Body().outline();
    return body ? text(body->rootName) : uString();
}

}  // namespace

RequestHandler::RequestHandler(CEcb* ecb, std::int32_t requiredAccess)
    : requiredAccess(requiredAccess), ecb(ecb) {}

RequestHandler::RequestHandler(const RequestHandler& other, std::int32_t requiredAccess)
    : requiredAccess(requiredAccess), ecb(other.ecb) {}

// Adopted documents are released by hand before the members go; xerces_ is declared first, so it
// is destroyed last and the library is still started for these releases.
RequestHandler::~RequestHandler() {
    for (xercesc::DOMDocument* doc : ownedDocuments) doc->release();
    ownedDocuments.clear();
    keptParsers.clear();
}

// Classification reads only the method, the content type, two header values and the body's
// outline, never a tree; GET and form posts find their handler under the empty name, XML methods
// and CIM calls under a name taken from the body.
smartPtr<RequestHandler, 0> RequestHandler::Create(CEcb* ecb) {
    std::int32_t kind = RK_OTHER;

    const char* method = ecb->lpszMethod;
    // A null method, or one that is neither GET nor POST with case ignored, stays RK_OTHER.
    if (method && strcasecmp(method, Dispatch::kMethodGet) == 0) {
        kind = RK_GET;
    } else if (method && strcasecmp(method, Dispatch::kMethodPost) == 0) {
        const char* type = ecb->lpszContentType;
        // A POST without a content type stays RK_OTHER. The form type must match in whole, while
        // either XML type need only begin the value, so parameters after it are allowed.
        if (!type || !*type) {
            // no content type: unclassified
        } else if (strcasecmp(type, Dispatch::kFormContentType) == 0) {
            kind = RK_FORM_POST;
        } else if (startsWithNoCase(type, Dispatch::kXmlContentType1) ||
                   startsWithNoCase(type, Dispatch::kXmlContentType2)) {
            const uString root = rootName(*ecb);
            if (!root.isEmpty()) {
                // A request that names its operation in "CIMOperation" is never a CIM call.
                if (ecb->requestHeaders.Get(Dispatch::kCimOperationHeader).empty() &&
                    strcasecmp(ecb->requestHeaders.Get(Dispatch::kCimOperationVariable).c_str(),
                               Dispatch::kCimOperationMethodCall) == 0 &&
                    root == Dispatch::kRootCim) {
                    // Reached only when CIMOperation is absent, the method-call variable equals
                    // kCimOperationMethodCall with case ignored, and the root is kRootCim; failing
                    // any of the three leaves the XML method test.
                    kind = RK_CIM_CALL;
                }
                // Tested only after the CIM test failed, so a request never takes both kinds.
                if (kind != RK_CIM_CALL && root == uString(Dispatch::kRootMethod))
                    kind = RK_XML_METHOD;
            }
        }
    }

    smartPtr<RequestHandler, 0> handler;
    // Filled only for CIM calls, and kept so that an unserved CIM call's UnknownRequestHandler
    // still carries its message id and method name.
    CimXmlData cim;
    switch (kind) {
        case RK_GET:
        case RK_FORM_POST:
            handler = HandlerRegistry::Instance()->Find(ecb, "");
            break;
        case RK_XML_METHOD:
            // outline() is not null here, because this kind is set only after a non-empty root
            // name, which needs an outline.
            handler = CreateForXmlMethod(ecb, *ecb->Body().outline());
            break;
        case RK_CIM_CALL:
            handler = CreateForCimCall(ecb, *ecb->Body().outline(), cim);
            break;
        default:
            break;
    }
    if (handler.isNull()) {
        handler = smartPtr<RequestHandler, 0>(new UnknownRequestHandler(ecb));
        if (kind == RK_CIM_CALL) handler->cimData = cim;
    }
    // Set after construction, so every handler, the fallback included, answers errors in the form
    // of its request's kind.
    handler->requestKind = kind;
    return handler;
}

smartPtr<RequestHandler, 0> RequestHandler::CreateForXmlMethod(CEcb* ecb, const BodyOutline& body) {
    smartPtr<RequestHandler, 0> handler;
    try {
        // Only a root with a non-empty name whose type attribute equals kTypeCall is looked up, by
        // that name; an exception from the registry is treated like no handler.
        const uString name = text(body.rootNameAttribute);
        const uString type = text(body.rootTypeAttribute);
        if (!name.isEmpty() && !type.isEmpty() && type == Dispatch::kTypeCall)
            handler = HandlerRegistry::Instance()->Find(ecb, name.str());
    } catch (...) {
        // A handler that cannot be made leaves the call unserved.
        handler = smartPtr<RequestHandler, 0>();
    }
    if (handler.isNull()) return handler;

    // Task id and caller name are taken only when exactly one caller was outlined, and each only
    // when non-empty.
    if (body.callers == 1) {
        const uString task = text(body.callerTaskId);
        const uString name = text(body.callerName);
        if (!task.isEmpty()) handler->taskId = task;
        if (!name.isEmpty()) handler->callerName = name;
    }
    handler->readsRequestTree = true;
    return handler;
}

smartPtr<RequestHandler, 0> RequestHandler::CreateForCimCall(CEcb* ecb, const BodyOutline& body,
                                                             CimXmlData& data) {
    // Reset first, so a body without a message, or a message with neither kind of call, leaves an
    // empty method name and no look-up.
    data = CimXmlData();
    if (body.hasMessage) {
        data.messageId = text(body.messageId);
        if (body.hasMethodCall) {
            data.callKind = CimXmlData::kMethodCall;
            data.methodName = text(body.methodCallName);
        } else if (body.hasIMethodCall) {
            data.callKind = CimXmlData::kIMethodCall;
            data.methodName = text(body.iMethodCallName);
        }
    }

    smartPtr<RequestHandler, 0> handler;
    if (data.methodName.isEmpty()) return handler;
    handler = HandlerRegistry::Instance()->Find(ecb, data.methodName.str());
    if (handler.isNull()) return handler;
    handler->cimData = data;
    handler->SetTaskIdFromMessageId(data.messageId);
    handler->readsRequestTree = true;
    return handler;
}

const xercesc::DOMElement* RequestHandler::GetRequestRoot() const {
    // requestRoot caches the element, so after a successful read the tree is not asked for again;
    // it is mutable because this accessor is const. Handlers without readsRequestTree always get
    // null.
    if (!requestRoot && readsRequestTree) {
        xercesc::DOMDocument* doc = ecb->Body().document();
        // Read without a tree the body was well-formed; a tree that cannot be built (past the
        // reader's memory budget) leaves the handler nothing to serve: the internal error.
        if (!doc) throw std::runtime_error("the request's document could not be read");
        requestRoot = doc->getDocumentElement();
    }
    return requestRoot;
}

void RequestHandler::CheckAccess() {
    bool allowed = false;
    // READ_ONLY needs read on kPrivReadOnly, and OPER_READ_WRITE needs both read and write on
    // kPrivReadWrite; any other level is refused.
    if (requiredAccess == READ_ONLY) {
        allowed = CanRead(Dispatch::kPrivReadOnly);
    } else if (requiredAccess == OPER_READ_WRITE) {
        allowed = ecb->CanRead(Dispatch::kPrivReadWrite) && ecb->CanWrite(Dispatch::kPrivReadWrite);
    }
    if (!allowed) throw HttpException(Dispatch::kStatusForbidden, Dispatch::kMsgAccessDenied);
}

void RequestHandler::CheckOrigin() {
    // Only form posts are checked; other kinds pass without reading any server variable.
    if (requestKind != RK_FORM_POST) return;
    auto variable = [this](const char* name) {
        char buffer[Dispatch::kOriginVariableSize] = {};
        std::uint32_t size = sizeof buffer;
        // A variable the call cannot deliver yields an empty text, which RequestOrigin treats as
        // absent; the last byte is forced to NUL so that a full buffer still ends.
        if (!ecb->GetServerVariable(name, buffer, &size)) return std::string();
        buffer[sizeof buffer - 1] = '\0';
        return std::string(buffer);
    };
    RequestOrigin origin;
    origin.fetchSite = variable(Dispatch::kFetchSiteVariable);
    origin.origin = variable(Dispatch::kOriginVariable);
    origin.referer = variable(Dispatch::kRefererVariable);
    origin.host = variable(Dispatch::kHostVariable);
    // The scheme the web host served, which may differ from the one between it and the agent:
    // its HTTPS variable, else its protocol variable.
    const std::string https = variable(Dispatch::kHttpsVariable);
    // Example: HTTPS "on" gives true, while "off" or "0" give false, with case ignored; with no
    // HTTPS value the connection's own isHttps decides.
    origin.servedHttps = https.empty() ? ecb->isHttps
                                       : strcasecmp(https.c_str(), "off") != 0 &&
                                             strcasecmp(https.c_str(), "0") != 0;
    if (isForeignRequest(origin))
        throw HttpException(Dispatch::kStatusForbidden, Dispatch::kMsgAccessDenied);
}

std::string RequestHandler::GetHeader(const std::string& name) const {
    return ecb->requestHeaders.Get(name);
}

std::string RequestHandler::GetLanguage(bool full) const { return ecb->GetLanguage(full); }

std::string RequestHandler::GetRequestPath() const {
    // A legacy URI, when set, replaces the path info; a null path info gives an empty path.
    if (!ecb->legacyUri.empty()) return ecb->legacyUri;
    return ecb->lpszPathInfo ? ecb->lpszPathInfo : "";
}

std::string RequestHandler::GetQueryString() const { return ecb->queryData.ToString(); }

CURLEncodedData RequestHandler::GetParameters() const {
    // Parameters from SetParameters override the query data only while their text form is
    // non-empty; an empty set falls back to the query.
    if (!parameters.ToString().empty()) return parameters;
    return ecb->queryData;
}

void RequestHandler::SetParameters(const CURLEncodedData& params) { parameters = params; }

CURLEncodedData RequestHandler::GetFormData() const { return ecb->formData; }

void RequestHandler::SetHttpStatus(std::uint32_t status) { ecb->dwHttpStatusCode = status; }

bool RequestHandler::SendResponse(const char* contentType, const char* body, std::uint32_t length,
                                  bool withExpiry) {
    return ecb->SendResponse(contentType, body, length, withExpiry);
}

bool RequestHandler::SendHeader(const char* extraHeaders) { return ecb->SendHeader(extraHeaders); }

bool RequestHandler::SendFile(const char* path, bool cacheable) {
    return ecb->SendFile(path, cacheable);
}

bool RequestHandler::CanRead(const char* privilege) const { return ecb->CanRead(privilege); }

bool RequestHandler::CanWrite(const char* privilege) const { return ecb->CanWrite(privilege); }
