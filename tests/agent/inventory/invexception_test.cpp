// The inventory exception report: each kind of caught exception becomes its one event.
#include "agent/inventory/invexception.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <xalanc/PlatformSupport/XSLException.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/IllegalArgumentException.hpp>

#include "agent/core/obelclient.h"
#include "agent/inventory/snmpaccess.h"
#include "tests/agent/inventory/invfixture.h"

namespace {

// An XSLT exception with a known message and type name, so the expected report text can be written
// out in full; both the message string and the exception use the Xerces global memory manager.
class TestXslException : public xalanc::XSLException {
public:
    TestXslException()
        : xalanc::XSLException(
              xalanc::XalanDOMString("bad template", *xercesc::XMLPlatformUtils::fgMemoryManager),
              *xercesc::XMLPlatformUtils::fgMemoryManager) {}
    // Supplies the Type line, TestXslException, that the XSLT case expects.
    const xalanc::XalanDOMChar* getType() const override { return u"TestXslException"; }
};

struct ReportCase {
    const char* what;
    std::function<void()> raise;
    // 703 for parser, XSLT, text and number throws, 708 for the remote login, 709 for SNMP and 706
    // for anything else, as the cases below expect.
    int msgId;
    std::string data;      // as the log stores it
    std::string taskData;  // as the log stores it
    // Expected only for the remote login case; every other event must carry no user even though
    // alice is passed for all of them.
    std::string userId;
};

using InventoryExceptionReport = invtest::InventoryTest;

TEST_F(InventoryExceptionReport, EachKindBecomesItsEvent) {
    const std::string p = "inv_handler::getExtendedInventoryDOM";
    // Worked values: the number 0xBEEFu is reported as 0x0000BEEF, padded to eight hex digits, and
    // SNMP statuses 2 and 0 become texts in taskData while data stays empty.
    const std::vector<ReportCase> cases = {
        {"XSLT", [] { throw TestXslException(); }, 703,
         p + " - XSL Exception!<br/>Type:\tTestXslException<br/>Msg:\tbad template", "", ""},
        {"XML",
         [] {
             // The message of this exception comes from the parser's own message table, so only
             // the fixed head of the report is compared, at the check below.
             throw xercesc::IllegalArgumentException(__FILE__, __LINE__,
                                                     xercesc::XMLExcepts::CPtr_PointerIsZero);
         },
         703, "", "", ""},  // data checked below: the message text is the parser's own
        {"SAX parse",
         [] { throw xercesc::SAXParseException(u"no root", nullptr, nullptr, 12, 34); }, 703,
         p + " - SAX Exception!<br/>Line:\t12<br/>Col:\t34<br/>Msg:\tno root", "", ""},
        {"SAX", [] { throw xercesc::SAXException(u"stopped"); }, 703,
         p + " - SAX Exception!<br/>Msg:\tstopped", "", ""},
        {"remote login", [] { throw ObelClientLoginException("repohost", 302, ""); }, 708,
         "The login at the remote host repohost failed.", "", "alice"},
        {"SNMP", [] { throw COsInterfaceException(2); }, 709, "",
         "(noSuchName) There is no such variable name in this MIB.", ""},
        {"SNMP status 0", [] { throw COsInterfaceException(0); }, 709, "",
         "An internal error occurred.", ""},
        {"text", [] { throw "writer failed"; }, 703, p + " - Exception!<br/>Msg:\twriter failed",
         "", ""},
        {"number", [] { throw 0xBEEFu; }, 703, p + " - Exception!<br/>Value:\t0x0000BEEF", "", ""},
        {"anything else", [] { throw std::runtime_error("x"); }, 706, "", "", ""},
    };
    // All cases are raised and reported before any check, so the i-th logged event belongs to the
    // i-th case; the size check keeps that pairing valid.
    for (const ReportCase& c : cases) {
        try {
            c.raise();
        } catch (...) {
            // current_exception passes the caught value of any type, including a C string and an
            // unsigned number, on to the reporter.
            inv_handler::reportException(std::current_exception(), p, "T-1", "alice");
        }
    }
    const std::vector<invtest::LoggedEvent> events = loggedEvents();
    ASSERT_EQ(events.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(events[i].msgId, cases[i].msgId);
        EXPECT_EQ(events[i].taskId, "T-1");
        EXPECT_EQ(events[i].taskData, cases[i].taskData);
        EXPECT_EQ(events[i].userId, cases[i].userId);
        if (std::string(cases[i].what) == "XML") {
            const std::string head =
                p + " - XML Exception!<br/>Type:\tIllegalArgumentException<br/>Msg:\t";
            // Beyond the head, the report must only carry some message text.
            EXPECT_EQ(events[i].data.substr(0, head.size()), head);
            EXPECT_GT(events[i].data.size(), head.size());
        } else {
            EXPECT_EQ(events[i].data, cases[i].data);
        }
    }
}

}  // namespace
