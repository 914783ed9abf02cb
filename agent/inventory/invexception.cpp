#include "agent/inventory/invexception.h"

#include <string>
#include <xalanc/PlatformSupport/XSLException.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/XMLException.hpp>

#include "agent/core/obelclient.h"
#include "agent/core/requesthandler.h"
#include "agent/inventory/invconst.h"
#include "agent/inventory/snmpaccess.h"
#include "foundation/ktlog.h"
#include "foundation/xmlplatform.h"

namespace {

const uString kCrLf("\r\n");

uString xalanText(const xalanc::XalanDOMString& s) { return Xml::fromXmlCh(s.c_str()); }

uString lineOf(XMLFileLoc n) { return uString::fromULong(static_cast<unsigned long>(n), false); }

uString numberData(const uString& prefix, unsigned long value) {
    return prefix + " - Exception!\r\nValue:\t" + uString::fromULong(value, true);
}

// The event for one caught exception.
std::unique_ptr<KTALog::Event> eventFor(const std::exception_ptr& caught, const uString& prefix,
                                        const uString& taskId, const uString& user) {
    using KTALog::DataEvent;
    using KTALog::TaskEvent;
    try {
        std::rethrow_exception(caught);
    } catch (const xalanc::XSLException& e) {
        return std::make_unique<DataEvent>(InvConst::kMsgXmlError,
                                           prefix + " - XSL Exception!\r\nType:\t" +
                                               Xml::fromXmlCh(e.getType()) + kCrLf + "Msg:\t" +
                                               xalanText(e.getMessage()));
    } catch (const xercesc::XMLException& e) {
        return std::make_unique<DataEvent>(InvConst::kMsgXmlError,
                                           prefix + " - XML Exception!\r\nType:\t" +
                                               Xml::fromXmlCh(e.getType()) + kCrLf + "Msg:\t" +
                                               Xml::fromXmlCh(e.getMessage()));
    } catch (const xercesc::SAXParseException& e) {
        return std::make_unique<DataEvent>(
            InvConst::kMsgXmlError,
            prefix + " - SAX Exception!\r\nLine:\t" + lineOf(e.getLineNumber()) + "\r\nCol:\t" +
                lineOf(e.getColumnNumber()) + "\r\nMsg:\t" + Xml::fromXmlCh(e.getMessage()));
    } catch (const xercesc::SAXException& e) {
        return std::make_unique<DataEvent>(
            InvConst::kMsgXmlError,
            prefix + " - SAX Exception!\r\nMsg:\t" + Xml::fromXmlCh(e.getMessage()));
    } catch (const ObelClientLoginException& e) {
        const std::vector<uString> args{uString(e.host)};
        auto event = std::make_unique<KTALog::Event>(InvConst::kMsgRemoteLogin);
        event->userId = user;
        event->args = args;
        event->data = ktLog::GetMessageText(InvConst::kMsgRemoteLogin, args, uString());
        return event;
    } catch (const COsInterfaceException& e) {
        return std::make_unique<TaskEvent>(InvConst::kMsgSnmpError, taskId, uString(e.what()));
    } catch (const char* text) {
        return std::make_unique<DataEvent>(InvConst::kMsgXmlError,
                                           prefix + " - Exception!\r\nMsg:\t" + (text ? text : ""));
    } catch (unsigned int value) {
        return std::make_unique<DataEvent>(InvConst::kMsgXmlError, numberData(prefix, value));
    } catch (unsigned long value) {
        return std::make_unique<DataEvent>(InvConst::kMsgXmlError, numberData(prefix, value));
    } catch (...) {
        return std::make_unique<TaskEvent>(InvConst::kMsgInternalError, taskId, uString());
    }
}

}  // namespace

namespace inv_handler {

void reportException(const std::exception_ptr& caught, const uString& prefix, const uString& taskId,
                     const uString& user) {
    if (!caught) return;
    std::unique_ptr<KTALog::Event> event = eventFor(caught, prefix, taskId, user);
    event->taskId = taskId;
    try {
        ktLog::Instance()->Write(*event);
    } catch (...) {
        // The log itself failed: there is nowhere left to report to.
    }
}

void reportException(const std::exception_ptr& caught, const uString& prefix,
                     RequestHandler& handler) {
    reportException(caught, prefix, handler.GetTaskId(),
                    uString(handler.GetHeader(InvConst::kUserHeader)));
}

}  // namespace inv_handler
