// GetVersion and GetTaskStatus, the envelope reply they share with the other XML methods, and
// the routes of all four methods (GetInventory and InstallPackages live in files of their own).
#include "agent/handlers/xmlmethods.h"

#include <sstream>
#include <string>
#include <xercesc/dom/DOM.hpp>

#include "agent/core/dispatchconst.h"
#include "agent/core/handlerregistry.h"
#include "foundation/ktlog.h"
#include "foundation/paths.h"
#include "foundation/xpath.h"
#include "foundation/xslt.h"

namespace {

// Line break used between the parts of the failure reply built below.
const char kCrLf[] = "\r\n";

// The reply of a GetTaskStatus whose rendering failed: result "0", the log link of the caller's
// own task and the text of message 703, all escaped so the reply stays well-formed.
std::string taskStatusFailure(const uString& logHref, const uString& text) {
    std::string doc;
    doc += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    doc += kCrLf;
    doc += "<method version=\"1.0.0\" type=\"response\">";
    doc += kCrLf;
    doc += "<output result=\"0\" loghref=\"" + logEscapeText(logHref).str() + "\">";
    doc += kCrLf;
    doc += logEscapeText(text).str() + kCrLf;
    doc += std::string("</output>") + kCrLf;
    doc += std::string("</method>") + kCrLf;
    return doc;
}

// A deep copy of the request's method element as the document element of a new document that
// the handler owns; null without a request element.
xercesc::DOMElement* copyRequestMethod(RequestHandler& handler) {
    const xercesc::DOMElement* request = handler.GetRequestRoot();
    if (!request) return nullptr;
    xercesc::DOMDocument* doc = handler.NewScratchDocument();
    if (!doc) return nullptr;
    // The scratch document's own document element is removed and released first, because a DOM
    // document holds only one document element and appending the copy beside it would fail.
    doc->removeChild(doc->getDocumentElement())->release();
    // A deep import copies the request element with every attribute and descendant into the
    // scratch document; the request document itself is left untouched.
    auto* copy = static_cast<xercesc::DOMElement*>(doc->importNode(request, true));
    doc->appendChild(copy);
    return copy;
}

}  // namespace

xercesc::DOMElement* prepareXmlMethodReply(RequestHandler& handler) {
    xercesc::DOMElement* method = copyRequestMethod(handler);
    if (!method) return nullptr;
    // Only `type` is overwritten, so every other attribute the request carried comes back
    // unchanged in the reply.
    method->setAttribute(Dispatch::kAttrType, XmlMethods::kTypeResponse);
    xercesc::DOMElement* output =
        method->getOwnerDocument()->createElement(XmlMethods::kElemOutput);
    // Appended after the copied children, so `output` follows the request's own `input` content.
    method->appendChild(output);
    return output;
}

POSTGetVersionHandler::POSTGetVersionHandler(CEcb* ecb) : RequestHandler(ecb, READ_ONLY) {}

POSTGetVersionHandler::~POSTGetVersionHandler() = default;

int POSTGetVersionHandler::Handle() {
    xercesc::DOMElement* output = prepareXmlMethodReply(*this);
    // Without a request element there is no envelope to fill, so the request ends as an HTTP
    // internal error instead of an XML reply.
    if (!output) throw HttpException(Dispatch::kStatusInternalError, XmlMethods::kMsgInternalError);
    output->setAttribute(XmlMethods::kAttrResult, XmlMethods::kResultSuccess);
    xercesc::DOMDocument* doc = output->getOwnerDocument();
    xercesc::DOMElement* version = doc->createElement(XmlMethods::kElemVersion);
    // The version string is converted to Xerces characters for the text node.
    version->appendChild(doc->createTextNode(Xml::toXmlCh(OsUtil::getVersion()).c_str()));
    output->appendChild(version);
    // The reply document belongs to the handler; returning 1 marks the request as finished.
    SendXml(doc);
    return 1;
}

POSTGetTaskStatusHandler::POSTGetTaskStatusHandler(CEcb* ecb) : RequestHandler(ecb, READ_ONLY) {}

POSTGetTaskStatusHandler::~POSTGetTaskStatusHandler() = default;

int POSTGetTaskStatusHandler::Handle() {
    // The copy keeps its type: it only serves the look-up of the requested task.
    std::string requested;
    // Without a request element `requested` stays empty and the transform still runs with an empty
    // task id.
    if (xercesc::DOMElement* copy = copyRequestMethod(*this)) {
        requested = getXPathValue(copy->getOwnerDocument(), XmlMethods::kRequestedTaskXPath,
                                  uString(), XmlMethods::kContextPath);
    }
    const uString callerTask = GetTaskId();
    // The caller's own task and log link serve both as stylesheet parameters and in the failure
    // reply.
    const uString callerLogHref = GetLogTaskUrl(callerTask.c_str(), false);

    XSLTParameters params;
    params.add(XslParam::kStartMsgId, XslParam::kTaskStartMsgIdLiteral);
    params.add(XslParam::kEndMsgId, XslParam::kTaskEndMsgIdLiteral);
    params.add(XslParam::kCallerTaskId, xslParamLiteral(callerTask.str()));
    params.add(XslParam::kCallerLogHref, xslParamLiteral(callerLogHref.str()));
    params.add(XslParam::kLogHref, xslParamLiteral(GetLogTaskUrl(requested.c_str(), false).str()));
    params.add(
        XslParam::kMsgNoEntries,
        xslParamLiteral(FormatMessage(XmlMethods::kMsgNoEntries, {uString(requested)}).str()));
    params.add(XslParam::kTaskId, xslParamLiteral(requested));

    XSLTTransform transform;
    transform.setStylesheet(
        GetLocalizedPath(Dispatch::kKindXsl, XmlMethods::kTaskStatusStylesheet));
    transform.setParameters(params);

    std::ostringstream out;
    bool rendered = false;
    {
        // The temporary file exists only inside this block, so it is gone before the reply is
        // sent.
        OsUtil::TempFile log;
        // An empty path means no temporary file could be made; `rendered` stays false and the
        // failure reply goes out.
        if (!log.path.isEmpty()) {
            ktLog::Instance()->WriteTaskEntries(log.path, xslParamText(requested));
            rendered = transform.applyTransform(log.path.str(), &out);
        }
    }
    std::string reply = out.str();
    // A failed transform discards whatever partial output it wrote and sends the escaped failure
    // document instead.
    if (!rendered) {
        reply = taskStatusFailure(callerLogHref, FormatMessage(XmlMethods::kMsgXmlError, {}));
    }
    SendResponse(kContentTypeXml.c_str(), reply.c_str(), static_cast<std::uint32_t>(reply.size()),
                 true);
    return 1;
}

// Static registrars bind each handler class to its method name on the "/ktagent" route during
// static initialization.
static HandlerRegistrar<POSTGetVersionHandler> getVersionRegistrar(XmlMethods::kRoute,
                                                                   XmlMethods::kGetVersion);
static HandlerRegistrar<POSTGetTaskStatusHandler> getTaskStatusRegistrar(
    XmlMethods::kRoute, XmlMethods::kGetTaskStatus);
static HandlerRegistrar<POSTGetInventoryHandler> getInventoryRegistrar(XmlMethods::kRoute,
                                                                       XmlMethods::kGetInventory);
static HandlerRegistrar<POSTInstallPackagesHandler> installPackagesRegistrar(
    XmlMethods::kRoute, XmlMethods::kInstallPackages);
