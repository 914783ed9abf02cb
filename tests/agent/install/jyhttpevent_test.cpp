// Completion events rendered from the real log and posted to the management-host stand-in's
// event receiver.
#include "agent/install/jyhttpevent.h"

#include <gtest/gtest.h>

#include <memory>
#include <xercesc/dom/DOM.hpp>

#include "foundation/ustring.h"
#include "tests/agent/client/clientfixture.h"
#include "tests/agent/install/installfixture.h"
#include "tests/support/xmldoc.h"

namespace {

using installtest::messageText;
using installtest::writeEntry;

TEST(EventTimeStampTest, CalendarMonthsAndTheLastSecondOfTheYear) {
    // The stamp is UTC in single quotes: fourteen digits and Z. One second before the first case,
    // every field rolls back, the year included.
    EXPECT_EQ(eventTimeStamp(1767225600), "'20260101000000Z'");  // 1 January 2026
    EXPECT_EQ(eventTimeStamp(1767225599), "'20251231235959Z'");
    EXPECT_EQ(eventTimeStamp(1781344623), "'20260613095703Z'");
}

TEST(EventParametersTest, HostParametersOnlyWhenNotEmpty) {
    Xml::XalanScope xalan;
    struct Case {
        const char* name;
        const char* address;
        std::size_t count;
    } cases[] = {{"", "", 0}, {"host1", "", 1}, {"", "10.0.0.1", 1}, {"host1", "10.0.0.1", 2}};
    for (const Case& c : cases) {
        XSLTParameters p;
        // Each parameter is added only when its text is not empty, so the four cases give 0, 1, 1
        // and 2 parameters.
        addHostParameters(p, c.name, c.address);
        EXPECT_EQ(p.size(), c.count) << c.name << "/" << c.address;
        EXPECT_EQ(p.count(xalanc::XalanDOMString(u"machine")), *c.name ? 1u : 0u);
        EXPECT_EQ(p.count(xalanc::XalanDOMString(u"systemIpAddr")), *c.address ? 1u : 0u);
    }
}

class CompletionEventTest : public clienttest::ClientTest {
protected:
    void SetUp() override {
        startHost();
        data_ = std::make_unique<installtest::AgentData>();
    }
    void TearDown() override { data_.reset(); }

    void answer(const std::string& how) { configure("event-answer=" + how); }
    std::vector<clienttest::Request> events() const { return requestsTo("/events"); }
    bool sendInstallComplete(const std::string& task, int result) {
        // The log URL is built from the task id, and result becomes the event's code.
        InstallCompleteEvent event(task, "https://h/log?task=" + task, data_->eventStylesheet(),
                                   url("/events"), result);
        return event.send();
    }

    std::unique_ptr<installtest::AgentData> data_;
};

// Each answer leads to one outcome entry: 25 when the send succeeds, or 210 with the returned
// status added as the last argument. The "login" answer logs 706 before the outcome. The receiver
// gets a request in every case.
TEST_F(CompletionEventTest, OutcomeEntriesPerAnswer) {
    struct Case {
        std::string answer;
        bool sent;
        std::string status;  // "" for entry 25
        int extraMsg;        // an entry before the outcome, -1 none
    } cases[] = {
        {"200", true, "", -1},        {"404", false, "404", -1},
        {"500", false, "500", -1},    {"drop", false, "4294967295", -1},
        {"login", false, "302", 706},  // no credentials: the login fails
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        answer(c.answer);
        const std::string task = "T" + std::to_string(++n);
        // The log keeps growing across cases, so only the entries added after this count are
        // compared.
        const auto before = data_->entries().size();
        EXPECT_EQ(sendInstallComplete(task, 2), c.sent);
        const auto all = data_->entries();
        std::vector<installtest::LogEntry> added(all.begin() + before, all.end());
        const std::vector<std::string> args = {"InstallComplete", "2", url("/events")};
        ASSERT_EQ(added.size(), c.extraMsg == -1 ? 1u : 2u);
        if (c.extraMsg != -1) {
            EXPECT_EQ(added.front().msgId, c.extraMsg);
        }
        const installtest::LogEntry& outcome = added.back();
        EXPECT_EQ(outcome.taskId, task);
        if (c.sent) {
            EXPECT_EQ(outcome.msgId, 25);
            EXPECT_EQ(outcome.text, messageText(25, args));
        } else {
            auto failed = args;
            failed.push_back(c.status);
            EXPECT_EQ(outcome.msgId, 210);
            EXPECT_EQ(outcome.text, messageText(210, failed));
        }
        EXPECT_FALSE(events().empty());
    }
}

// The same event object is sent twice. The second failure's entry lists both statuses, 404 and
// then 500, so the event keeps the statuses of earlier sends.
TEST_F(CompletionEventTest, SecondSendAppendsSecondStatus) {
    answer("404");
    InstallCompleteEvent event("T9", "", data_->eventStylesheet(), url("/events"), 0);
    EXPECT_FALSE(event.send());
    answer("500");
    EXPECT_FALSE(event.send());
    const auto failed = data_->entries(210);
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(failed[1].text,
              messageText(210, {"InstallComplete", "0", url("/events"), "404", "500"}));
}

// The posted request: header, type, URL as given, and a document that holds only the event's
// own task, from its start entry to its end entry.
TEST_F(CompletionEventTest, RequestAndDocumentOfOneTask) {
    // The log mixes entries for OTHER with two runs of the task. Only the last run, from its start
    // entry 20 to its end entry 24, should reach the document. The task id contains a quote and an
    // angle bracket to check that they are escaped.
    answer("200");
    const std::string task = "a'b<c";
    writeEntry(20, "OTHER");
    writeEntry(21, task, {"old run"});
    writeEntry(24, task, {"1"});
    writeEntry(20, task);
    writeEntry(66, "OTHER");
    writeEntry(21, task, {"p1.rpm"}, 4);
    writeEntry(24, task, {"1"});
    writeEntry(24, "OTHER", {"0"});

    // The URL's non-ASCII bytes and its percent escape must reach the request line unchanged.
    const std::string eventUrl = url("/events?from=caf\xc3\xa9&x=%41");
    DownloadCompleteEvent event(task, "https://h/log", data_->eventStylesheet(), eventUrl,
                                "repo.example");
    ASSERT_TRUE(event.send());
    const auto posted = events();
    ASSERT_EQ(posted.size(), 1u);
    const clienttest::Request& r = posted[0];
    EXPECT_EQ(r.line, "POST /events?from=caf\xc3\xa9&x=%41 HTTP/1.0");
    EXPECT_EQ(r.header("DTXEventCategory"), "KTAGENT");
    EXPECT_EQ(r.header("Content-Type").rfind("text/xml", 0), 0u);

    testsupport::XmlDoc doc(r.body);
    ASSERT_NE(doc.doc(), nullptr) << r.body;
    xercesc::DOMElement* root = doc.doc()->getDocumentElement();
    EXPECT_EQ(uString(root->getAttribute(u"id")).str(), "DownloadComplete");
    const std::string stamp = uString(root->getAttribute(u"timeStamp")).str();
    // Fourteen digits plus Z: the quotes that eventTimeStamp adds do not appear in the attribute.
    EXPECT_EQ(stamp.size(), 15u);
    EXPECT_EQ(stamp.back(), 'Z');
    auto* taskElement =
        static_cast<xercesc::DOMElement*>(doc.doc()->getElementsByTagName(u"task")->item(0));
    EXPECT_EQ(uString(taskElement->getAttribute(u"id")).str(), task);
    EXPECT_NE(r.body.find("a'b&lt;c"), std::string::npos);
    auto* desc = doc.doc()->getElementsByTagName(u"description")->item(0);
    EXPECT_EQ(uString(desc->getTextContent()).str(), messageText(26, {"repo.example"}));

    xercesc::DOMNodeList* entries = doc.doc()->getElementsByTagName(u"entry");
    std::vector<std::string> got;
    for (XMLSize_t i = 0; i < entries->getLength(); ++i) {
        auto* e = static_cast<xercesc::DOMElement*>(entries->item(i));
        got.push_back(uString(e->getAttribute(u"msgId")).str() + "/" +
                      uString(e->getAttribute(u"result")).str());
    }
    // The entries written with the default result have an empty result attribute; 21 carries its
    // 4.
    EXPECT_EQ(got, (std::vector<std::string>{"20/", "21/4", "24/"}));
}

}  // namespace
