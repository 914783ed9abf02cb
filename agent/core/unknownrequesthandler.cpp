#include "agent/core/unknownrequesthandler.h"

#include <stdexcept>
#include <string>

#include "agent/core/cimresponse.h"
#include "agent/core/dispatchconst.h"
#include "foundation/ktlog.h"

UnknownRequestHandler::UnknownRequestHandler(CEcb* ecb) : RequestHandler(ecb, READ_ONLY) {}

UnknownRequestHandler::~UnknownRequestHandler() = default;

int UnknownRequestHandler::Handle() {
    switch (requestKind) {
        case RK_GET: {
            if (!ecb->lpszPathInfo)
                throw std::runtime_error("request without path info");  // internal-error reply
            const std::string path = ecb->lpszPathInfo;
            if (path.find(Dispatch::kCgiBin) == std::string::npos && SendFile(path.c_str(), true))
                return 1;
            SendNotFoundPage();
            break;
        }
        case RK_FORM_POST:
            SendNotFoundPage();
            break;
        case RK_XML_METHOD:
        case RK_CIM_CALL:
            SendNotAllowed();
            break;
        default:
            LogRequestEvent(Dispatch::kMsgNotServed, ktLog::NoArgs, uString());
            break;
    }
    return 1;
}

void UnknownRequestHandler::SendNotFoundPage() {
    LogRequestEvent(Dispatch::kMsgNotServed, ktLog::NoArgs, uString());
    ShowMessage(Dispatch::kMsgNotServed, DumpRequest(), uString(), uString());
}

void UnknownRequestHandler::SendNotAllowed() {
    const uString entryId = LogRequestEvent(Dispatch::kMsgNotServed, ktLog::NoArgs, uString());
    const uString text = FormatMessage(Dispatch::kMsgNotServed, ktLog::NoArgs);
    const uString body =
        cimData.callKind == CimXmlData::kNoCall
            ? BuildXmlErrorDocument(entryId, text)
            : buildCimResponse(cimData, Dispatch::kCimCodeNotSupported, text.c_str());
    SetHttpStatus(Dispatch::kStatusNotAllowed);
    SendResponse(kContentTypeXml.c_str(), body.c_str(), 0, true);
}
