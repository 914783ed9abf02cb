/*
 * Turns a caught exception into a CaughtFailure and then writes that failure as one log event.
 * describeException rethrows the stored pointer and lets the order of its catch clauses pick the
 * kind. Library XSLT, XML and SAX errors get a data text that starts with the prefix and adds the
 * type, line or message. Login and SNMP failures carry their own message ids, thrown texts and
 * numbers become 703, and anything else becomes 706. reportException chains both steps, and its
 * handler overload takes the task id and user from the request.
 */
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

// Line and column numbers are printed through the same unsigned long conversion as thrown numbers.
uString lineOf(XMLFileLoc n) { return uString::fromULong(static_cast<unsigned long>(n), false); }

uString numberData(const uString& prefix, unsigned long value) {
    return prefix + " - Exception!\r\nValue:\t" + uString::fromULong(value, true);
}

using inv_handler::CaughtFailure;

CaughtFailure failure(CaughtFailure::Kind kind, int messageId, const uString& data,
                      const uString& message) {
    CaughtFailure f;
    f.kind = kind;
    f.messageId = messageId;
    f.data = data;
    f.message = message;
    return f;
}

CaughtFailure numberFailure(const uString& prefix, unsigned long value) {
    return failure(CaughtFailure::Kind::kText, InvConst::kMsgXmlError, numberData(prefix, value),
                   uString::fromULong(value, true));
}

}  // namespace

namespace inv_handler {

CaughtFailure describeException(const std::exception_ptr& caught, const uString& prefix) {
    using Kind = CaughtFailure::Kind;
    // An empty pointer yields a kNone failure, which reportFailure then skips, so callers need not
    // test it first.
    if (!caught) return CaughtFailure();
    try {
        std::rethrow_exception(caught);
    } catch (const xalanc::XSLException& e) {
        const uString message = xalanText(e.getMessage());
        return failure(Kind::kXml, InvConst::kMsgXmlError,
                       prefix + " - XSL Exception!\r\nType:\t" + Xml::fromXmlCh(e.getType()) +
                           kCrLf + "Msg:\t" + message,
                       message);
    } catch (const xercesc::XMLException& e) {
        const uString message = Xml::fromXmlCh(e.getMessage());
        return failure(Kind::kXml, InvConst::kMsgXmlError,
                       prefix + " - XML Exception!\r\nType:\t" + Xml::fromXmlCh(e.getType()) +
                           kCrLf + "Msg:\t" + message,
                       message);
    } catch (const xercesc::SAXParseException& e) {
        // This clause comes before the SAXException one below, which SAXParseException derives
        // from, so that parse errors keep their line and column in the data.
        const uString message = Xml::fromXmlCh(e.getMessage());
        return failure(Kind::kXml, InvConst::kMsgXmlError,
                       prefix + " - SAX Exception!\r\nLine:\t" + lineOf(e.getLineNumber()) +
                           "\r\nCol:\t" + lineOf(e.getColumnNumber()) + "\r\nMsg:\t" + message,
                       message);
    } catch (const xercesc::SAXException& e) {
        const uString message = Xml::fromXmlCh(e.getMessage());
        return failure(Kind::kXml, InvConst::kMsgXmlError,
                       prefix + " - SAX Exception!\r\nMsg:\t" + message, message);
    } catch (const ObelClientLoginException& e) {
        // The message keeps the host, while the data becomes the 708 message text with the host as
        // its only argument; withUser makes reportFailure name the signed-in user.
        CaughtFailure f =
            failure(Kind::kLogin, InvConst::kMsgRemoteLogin, uString(), uString(e.host));
        f.args = {uString(e.host)};
        f.data = ktLog::GetMessageText(InvConst::kMsgRemoteLogin, f.args, uString());
        f.withUser = true;
        return f;
    } catch (const COsInterfaceException& e) {
        CaughtFailure f =
            failure(Kind::kSnmp, InvConst::kMsgSnmpError, uString(), uString(e.what()));
        // The exception's own text also goes out as the event's task data.
        f.taskData = f.message;
        return f;
    } catch (const char* text) {
        // A null thrown pointer becomes an empty message instead of reaching the uString
        // constructor.
        const uString message(text ? text : "");
        return failure(Kind::kText, InvConst::kMsgXmlError,
                       prefix + " - Exception!\r\nMsg:\t" + message, message);
    } catch (unsigned int value) {
        // Thrown unsigned int and unsigned long values share numberFailure, the int widened to
        // unsigned long.
        return numberFailure(prefix, value);
    } catch (unsigned long value) {
        return numberFailure(prefix, value);
    } catch (...) {
        return failure(Kind::kOther, InvConst::kMsgInternalError, uString(), uString());
    }
}

void reportFailure(const CaughtFailure& failure, const uString& taskId, const uString& user) {
    if (!failure) return;
    // Any exception from building or writing the event is swallowed, so a report never throws out
    // of the catch blocks that call it, such as Handle's.
    try {
        KTALog::Event event(failure.messageId);
        event.data = failure.data;
        event.taskData = failure.taskData;
        event.args = failure.args;
        event.taskId = taskId;
        if (failure.withUser) event.userId = user;
        ktLog::Instance()->Write(event);
    } catch (...) {
        // The log itself failed: there is nowhere left to report to.
    }
}

void reportException(const std::exception_ptr& caught, const uString& prefix, const uString& taskId,
                     const uString& user) {
    reportFailure(describeException(caught, prefix), taskId, user);
}

void reportException(const std::exception_ptr& caught, const uString& prefix,
                     RequestHandler& handler) {
    // The user is read from the request header named by kUserHeader.
    reportException(caught, prefix, handler.GetTaskId(),
                    uString(handler.GetHeader(InvConst::kUserHeader)));
}

}  // namespace inv_handler
