/*
 * Answers the three CIM group-configuration requests at "/cimom". EnumerateInstances refreshes the
 * inventory and renders the agent settings through an XSLT stylesheet. ModifyInstance, under one
 * process-wide mutex, copies the request's PROPERTY values into the settings and checks any
 * repository host they name. It then saves the settings and writes an audit record with the values
 * from before and after the change. Every exception in the first two handlers goes to
 * answerFailure, which logs it, replies with an error and raises the syslog error event in place
 * of the info event. ApplyToAll only replies with success, and static registrars tie each class to
 * its method name.
 */
#include "agent/handlers/grpcfghandlers.h"

#include <cstdlib>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>
#include <xercesc/dom/DOM.hpp>
#include <xercesc/util/XMLException.hpp>

#include "agent/core/cimresponse.h"
#include "agent/core/dispatchconst.h"
#include "agent/core/handlerregistry.h"
#include "agent/core/ktsvc.h"
#include "agent/core/obelclient.h"
#include "agent/inventory/invhandler.h"
#include "agent/inventory/localcache.h"
#include "agent/inventory/localinventory.h"
#include "foundation/domwalk.h"
#include "foundation/hostinfo.h"
#include "foundation/ktlog.h"
#include "foundation/settingskey.h"
#include "foundation/smcfg.h"
#include "foundation/xslt.h"

namespace {

// Settings keys; the repository, the bundle and the two log keys feed the before/after audit
// record.
const char kSoftwareRepository[] = "softwareRepository";
const char kLoginAccount[] = "srLoginAccountName";
const char kLoginPassword[] = "srLoginPassword";
const char kReferenceBundle[] = "referenceBundlekit";
const char kLogAgingDays[] = "ktLogAgingDays";
const char kLogPageSize[] = "ktLogPageSize";
// When this setting equals GrpCfg::kLoginByCertificate ("no"), the saved account and password are
// blanked.
const char kLoginMode[] = "usernamepassword";

// Held by ModifyInstance from reading the settings to saving them.
std::mutex modifyMutex;

// The message text in the message table's default language.
uString defaultText(int messageId, const std::vector<uString>& args = ktLog::NoArgs) {
    return ktLog::GetMessageText(messageId, args, uString());
}

void sendCimReply(RequestHandler& handler, int code, const uString& description) {
    // The reply wraps the request's own CIM data together with the code and the description.
    const uString reply = buildCimResponse(handler.GetCimData(), code, description.c_str());
    handler.SendResponse(kContentTypeXml.c_str(), reply.c_str(),
                         static_cast<std::uint32_t>(reply.length()), true);
}

void reportToSyslog(RequestHandler& handler, bool failed) {
    // The event's only insertion string is the request's task log URL; `failed` chooses between
    // the error and the info type and id.
    const std::vector<uString> strings = {handler.GetLogTaskUrl(nullptr, false)};
    if (failed) {
        KTSvc::ReportEvent(GrpCfg::kSyslogErrorType, GrpCfg::kSyslogErrorId,
                           GrpCfg::kSyslogCategory, strings);
    } else {
        KTSvc::ReportEvent(GrpCfg::kSyslogInfoType, GrpCfg::kSyslogInfoId, GrpCfg::kSyslogCategory,
                           strings);
    }
}

// The closing steps after an exception: entry 701 with the request (secrets left out), the
// error reply and the syslog error event.
void answerFailure(RequestHandler& handler, const uString& errorText) {
    KTALog::DataEvent event(GrpCfg::kMsgFailed, handler.DumpRequest());
    // The task id ties the 701 entry to this request's task.
    event.taskId = handler.GetTaskId();
    ktLog::Instance()->Write(event);
    sendCimReply(handler, GrpCfg::kCodeFailed, errorText);
    reportToSyslog(handler, true);
}

// The error text of an exception caught in the guarded steps.
uString errorTextOf(std::exception_ptr error) {
    try {
        // Rethrowing sorts the exception by type: Xerces XML and DOM exceptions give their own
        // message, while everything else, such as Enum's runtime_error for a failed rendering,
        // gives message 703's text.
        std::rethrow_exception(error);
    } catch (const xercesc::XMLException& e) {
        return uString(e.getMessage());
    } catch (const xercesc::DOMException& e) {
        return uString(e.getMessage());
    } catch (...) {
        return defaultText(GrpCfg::kMsgXmlError);
    }
}

// The text of the first child of the first VALUE below a PROPERTY; "" when there is none.
uString propertyValue(const xercesc::DOMElement* property) {
    // The search covers all descendants, so a VALUE nested deeper still counts; an empty VALUE, or
    // one whose first child is an element (its DOM node value is null), gives "".
    const xercesc::DOMNodeList* values = property->getElementsByTagName(GrpCfg::kElemValue);
    if (!values || values->getLength() == 0) return uString();
    const xercesc::DOMNode* first = values->item(0)->getFirstChild();
    const XMLCh* text = first ? first->getNodeValue() : nullptr;
    return text ? Xml::fromXmlCh(text) : uString();
}

// The host part of a repository setting: inside the first "[...]" when it has one.
uString repositoryHost(const uString& setting) {
    // "abc[def]ghi" gives "def", "abc[def" gives "def", "abc" gives itself, and "[]" gives "",
    // which skips the repository check.
    const std::size_t open = setting.find('[');
    if (open == uString::npos) return setting;
    const std::size_t close = setting.find(']', open + 1);
    return close == uString::npos ? setting.substr(open + 1)
                                  : setting.substr(open + 1, close - open - 1);
}

}  // namespace

POSTGrpCfgEnumHandler::POSTGrpCfgEnumHandler(CEcb* ecb) : RequestHandler(ecb, OPER_READ_WRITE) {}

POSTGrpCfgEnumHandler::~POSTGrpCfgEnumHandler() = default;

int POSTGrpCfgEnumHandler::Handle() {
    try {
        // The inventory is refreshed before anything is read or rendered.
        inv_handler::refreshInventory(*this);

        SmCfg settings(nullptr);
        // Applied before rendering, so the reply shows the password only in its encrypted form.
        settings.encryptValue(kLoginPassword);
        // An empty page size is shown as "25".
        if (settings.getValue(kLogPageSize).isEmpty())
            settings.setValue(kLogPageSize, GrpCfg::kDefaultPageSize);

        XSLTParameters params;
        // The request's CIM message id reaches the stylesheet as a literal parameter.
        params.add(XslParam::kMessageId, xslParamLiteral(GetCimData().messageId.str()));
        XSLTTransform transform;
        transform.setStylesheet(GetLocalizedPath(Dispatch::kKindXsl, GrpCfg::kStylesheet));
        transform.setParameters(params);
        std::ostringstream out;
        // A failed rendering is answered as an error, never as an empty reply.
        if (!transform.applyTransform(settings.getDocument(), &out))
            throw std::runtime_error("the settings could not be rendered");
        const std::string reply = out.str();
        SendResponse(kContentTypeXml.c_str(), reply.c_str(),
                     static_cast<std::uint32_t>(reply.size()), true);
    } catch (...) {
        // The early return skips the info event, so a failed request raises only the syslog error
        // event.
        answerFailure(*this, errorTextOf(std::current_exception()));
        return 1;
    }
    reportToSyslog(*this, false);
    return 1;
}

POSTGrpCfgModifyHandler::POSTGrpCfgModifyHandler(CEcb* ecb)
    : RequestHandler(ecb, OPER_READ_WRITE) {}

POSTGrpCfgModifyHandler::~POSTGrpCfgModifyHandler() = default;

int POSTGrpCfgModifyHandler::Handle() {
    try {
        // The lock lives inside the try block, so it is released during unwinding, before
        // answerFailure runs.
        std::lock_guard<std::mutex> serialised(modifyMutex);
        SmCfg settings(nullptr);
        // Taken before any change, for the "before" half of the audit record.
        const SmCfg::Settings old = settings.getSettings();

        const xercesc::DOMElement* root = GetRequestRoot();
        // PROPERTY elements are collected from the whole request document; with no root there are
        // none, and the check and the save still run.
        const std::vector<xercesc::DOMElement*> properties =
            root ? Xml::elementsBelow(root->getOwnerDocument(), GrpCfg::kElemProperty)
                 : std::vector<xercesc::DOMElement*>();
        for (const xercesc::DOMElement* property : properties) {
            const uString name = Xml::fromXmlCh(property->getAttribute(GrpCfg::kAttrName));
            // Any named property is stored, whatever its name.
            if (name.isEmpty()) continue;
            const uString value = propertyValue(property);
            settings.setValue(name, value);
            // A non-empty password is stored, then decrypted in place; an empty one stays empty.
            if (name == kLoginPassword && !value.isEmpty()) settings.decryptValue(kLoginPassword);
        }
        if (settings.getValue(kLoginMode) == GrpCfg::kLoginByCertificate) {
            settings.setValue(kLoginAccount, uString());
            settings.setValue(kLoginPassword, uString());
        }

        int code = GrpCfg::kCodeOk;
        uString description;
        const uString host = repositoryHost(settings.getValue(kSoftwareRepository));
        if (!host.isEmpty()) {
            // A host whose address lookup gives nothing is reported unreachable with code 4, and
            // the inventory fetch never runs.
            if (OsUtil::getHostAddress(host.c_str()).isEmpty()) {
                description = defaultText(GrpCfg::kMsgNotReachable, {host});
                code = GrpCfg::kCodeRepository;
            } else {
                ObelClient::Logout(host.str());
                xercesc::DOMDocument* inventory = nullptr;
                // Results 1 and 2 pass; 6 and 11 report the host as unreachable (the page
                // constants give 11 as a logout over the time limit); 7 to 10 report a failed
                // check; any other result is answered as "not saved" with code 1.
                switch (inv_handler::getInventoryDOM(*this, inventory, settings)) {
                    case GrpCfg::kCheckLocalOnly:
                    case GrpCfg::kCheckExtended:
                        break;
                    case 6:
                    case 11:
                        description = defaultText(GrpCfg::kMsgNotReachable, {host});
                        code = GrpCfg::kCodeRepository;
                        break;
                    case 7:
                    case 8:
                    case 9:
                    case 10:
                        description = defaultText(GrpCfg::kMsgCheckFailed, {host});
                        code = GrpCfg::kCodeRepository;
                        break;
                    default:
                        description = defaultText(GrpCfg::kMsgNotSaved);
                        code = GrpCfg::kCodeFailed;
                        break;
                }
            }
        }

        const uString user(GetHeader(Dispatch::kUserVariable));
        // Nothing is saved unless every check passed.
        if (code == GrpCfg::kCodeOk) {
            if (!settings.save()) {
                description = defaultText(GrpCfg::kMsgNotSaved);
                code = GrpCfg::kCodeFailed;
            } else {
                inv_handler::clearInventoryCache();
                // atoi gives 0 for an empty or non-numeric value, and a negative value wraps to a
                // large count through the unsigned cast.
                ktLog::Instance()->SetRetentionDays(
                    static_cast<unsigned int>(std::atoi(settings.getValue(kLogAgingDays).c_str())));
                auto oldValue = [&old](const char* key) {
                    // A key missing from the snapshot shows as "".
                    const uString* v = old.find(key);
                    return v ? *v : uString();
                };
                // Four messages are joined by CRLF: the log settings before and after, then the
                // repository and bundle before and after.
                const uString record =
                    FormatMessage(GrpCfg::kMsgLogBefore,
                                  {oldValue(kLogAgingDays), oldValue(kLogPageSize)}) +
                    uString(GrpCfg::kRecordSeparator) +
                    FormatMessage(GrpCfg::kMsgLogAfter, {settings.getValue(kLogAgingDays),
                                                         settings.getValue(kLogPageSize)}) +
                    uString(GrpCfg::kRecordSeparator) +
                    FormatMessage(GrpCfg::kMsgBefore,
                                  {oldValue(kSoftwareRepository), oldValue(kReferenceBundle)}) +
                    uString(GrpCfg::kRecordSeparator) +
                    FormatMessage(GrpCfg::kMsgAfter, {settings.getValue(kSoftwareRepository),
                                                      settings.getValue(kReferenceBundle)});
                KTALog::TaskEvent saved(GrpCfg::kMsgSaved, GetTaskId(), uString());
                saved.userId = user;
                saved.data = record;
                ktLog::Instance()->Write(saved);
            }
        }
        // Any non-zero code, whether from the check or the save, logs task event 502 with the
        // settings' last error text.
        if (code != GrpCfg::kCodeOk) {
            KTALog::TaskEvent failed(GrpCfg::kMsgNotSaved, GetTaskId(), uString());
            failed.userId = user;
            failed.data = uString(settings.getLastError());
            ktLog::Instance()->Write(failed);
        }
        // On success the reply carries code 0 and an empty description.
        sendCimReply(*this, code, description);
    } catch (...) {
        answerFailure(*this, errorTextOf(std::current_exception()));
        return 1;
    }
    reportToSyslog(*this, false);
    return 1;
}

POSTGrpCfgApplyHandler::POSTGrpCfgApplyHandler(CEcb* ecb) : RequestHandler(ecb, OPER_READ_WRITE) {}

POSTGrpCfgApplyHandler::~POSTGrpCfgApplyHandler() = default;

int POSTGrpCfgApplyHandler::Handle() {
    // Replies code 0 without reading the request or the settings, and raises no syslog event.
    sendCimReply(*this, GrpCfg::kCodeOk, uString());
    return 1;
}

// Each registrar binds its handler to "/cimom" and one CIM method name when this file's statics
// are initialized.
static HandlerRegistrar<POSTGrpCfgEnumHandler> enumRegistrar(GrpCfg::kRoute,
                                                             GrpCfg::kEnumerateInstances);
static HandlerRegistrar<POSTGrpCfgModifyHandler> modifyRegistrar(GrpCfg::kRoute,
                                                                 GrpCfg::kModifyInstance);
static HandlerRegistrar<POSTGrpCfgApplyHandler> applyRegistrar(GrpCfg::kRoute, GrpCfg::kApplyToAll);
