// The two error replies of every handler, each in the form of the request's kind.
#include <string>

#include "agent/core/cimresponse.h"
#include "agent/core/dispatchconst.h"
#include "agent/core/requesthandler.h"
#include "foundation/ktlog.h"

namespace {

// Line break between the lines of the XML error document.
const char kCrLf[] = "\r\n";

}  // namespace

// Writes one data event carrying the request dump, the task id (made on first use by GetTaskId),
// the message arguments and the user. It returns the log's entry id, which SendError turns into
// the reply's log link.
uString RequestHandler::LogRequestEvent(int messageId, const std::vector<uString>& args,
                                        const uString& user) {
    KTALog::DataEvent event(messageId, DumpRequest());
    event.taskId = GetTaskId();
    event.args = args;
    event.userId = user;
    return ktLog::Instance()->Write(event);
}

// Builds the XML error reply with result="0". The log link goes into an attribute and the message
// into element text, so both pass through logEscapeText first.
uString RequestHandler::BuildXmlErrorDocument(const uString& entryId, const uString& text) const {
    std::string doc;
    doc += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    doc += kCrLf;
    doc += "<method version=\"1.0.0\" type=\"response\">";
    doc += kCrLf;
    doc += "<output result=\"0\" loghref=\"" + logEscapeText(GetLogEntryUrl(entryId)).str() + "\">";
    doc += kCrLf;
    doc += logEscapeText(text).str() + kCrLf;
    doc += std::string("</output>") + kCrLf;
    doc += std::string("</method>") + kCrLf;
    return uString(doc);
}

// Logs before answering, so the entry id exists for the XML reply's link. The user comes from the
// dispatch user header.
int RequestHandler::SendError(const HttpException& e) {
    const uString entryId =
        LogRequestEvent(e.messageId, e.args, uString(GetHeader(Dispatch::kUserVariable)));
    switch (requestKind) {
        case RK_XML_METHOD: {
            // The reply keeps the status already set: the error is in the document.
            const uString doc = BuildXmlErrorDocument(entryId, FormatMessage(e.messageId, e.args));
            SendResponse(kContentTypeXml.c_str(), doc.c_str(), 0, true);
            break;
        }
        // Page requests get the registered message page, filled with the message id and arguments.
        case RK_GET:
        case RK_FORM_POST:
            ShowMessageWithArgs(e.messageId, e.args, uString(), uString(), uString());
            break;
        // A CIM call sets the exception's status before any output, then wraps the formatted text
        // in a CIM reply built from the request's cimData.
        case RK_CIM_CALL: {
            const uString text = FormatMessage(e.messageId, e.args);
            SetHttpStatus(static_cast<std::uint32_t>(e.status));
            const uString reply = buildCimResponse(cimData, e.messageId, text.c_str());
            SendResponse(kContentTypeXml.c_str(), reply.c_str(), 0, true);
            break;
        }
        default:
            // A request of no known kind (a body that was not read) gets no body, but the
            // refusal's status: never an empty success.
            SetHttpStatus(static_cast<std::uint32_t>(e.status));
            SendHeader("");
            break;
    }
    // Every branch reports the request as answered.
    return 1;
}

// Status 500 is set before anything is sent. Page requests get the message page; every other kind
// gets the formatted text as plain text. The log event has no arguments and no user.
int RequestHandler::SendInternalError() {
    SetHttpStatus(Dispatch::kStatusInternalError);
    LogRequestEvent(Dispatch::kMsgInternalError, ktLog::NoArgs, uString());
    if (requestKind == RK_GET || requestKind == RK_FORM_POST) {
        ShowMessage(Dispatch::kMsgInternalError, uString(), uString(), uString());
    } else {
        const uString text = FormatMessage(Dispatch::kMsgInternalError, ktLog::NoArgs);
        SendResponse(Dispatch::kPlainContentType, text.c_str(), 0, true);
    }
    return 1;
}
