// The XML methods GetVersion and GetTaskStatus through the real daemon: the envelope reply, the
// task's entries rendered from the whole log, and the fixed failure reply. The memory a long task
// id takes is measured in xmlmethods_cost_test.cpp.
#include "tests/e2e/xmlmethods.h"

#include <filesystem>
#include <string>
#include <xercesc/dom/DOM.hpp>

#include "foundation/hostinfo.h"
#include "foundation/smcfg.h"
#include "foundation/xmlplatform.h"
#include "tests/support/mgmthost.h"
#include "tests/support/tempdir.h"
#include "tests/support/xmldoc.h"

namespace e2e {
namespace {

using testsupport::XmlDoc;
using xmlmethods::XmlMethodTest;

// Reads an attribute through Xml::fromXmlCh; the DOM gives an empty string for a missing
// attribute, so a failed comparison shows an empty value.
std::string attr(const xercesc::DOMElement* e, const char16_t* name) {
    return Xml::fromXmlCh(e->getAttribute(name)).str();
}

// getTextContent joins the text of all descendants, so for output it also takes in the text of
// child elements.
std::string text(const xercesc::DOMNode* n) { return Xml::fromXmlCh(n->getTextContent()).str(); }

// output comes after the echoed caller and input, so the tests reach it as the method's last
// element child.
const xercesc::DOMElement* lastElement(const xercesc::DOMElement* e) {
    return e->getLastElementChild();
}

TEST_F(XmlMethodTest, GetVersionEchoesTheCallWithItsVersion) {
    start();
    // Method name and path in other cases; a read-only caller is enough.
    const std::string body =
        "<?xml version=\"1.0\"?><method name=\"getversion\" type=\"Call\" version=\"1.0.0\">"
        "<caller name=\"mgr\" taskid=\"T-9\"/><input><x a=\"&amp;\">y</x></input></method>";
    cgifront::Reply r = call(body, "/KTAgent");
    ASSERT_EQ(r.status(), 200) << r.header;
    EXPECT_EQ(r.headerValue("Content-type"), "text/xml");
    // Only the presence of an Expires header is checked, not its value.
    EXPECT_FALSE(r.headerValue("Expires").empty());

    XmlDoc doc(r.body);
    ASSERT_NE(doc.doc(), nullptr) << r.body;
    const xercesc::DOMElement* method = doc.doc()->getDocumentElement();
    // The name and version come back as sent, case included, while type turns from "Call" to
    // "response".
    EXPECT_EQ(attr(method, u"name"), "getversion");
    EXPECT_EQ(attr(method, u"version"), "1.0.0");
    EXPECT_EQ(attr(method, u"type"), "response");
    const xercesc::DOMElement* caller = method->getFirstElementChild();
    ASSERT_NE(caller, nullptr);
    // The caller element and its task id are echoed back.
    EXPECT_EQ(attr(caller, u"taskid"), "T-9");
    const xercesc::DOMElement* input = caller->getNextElementSibling();
    ASSERT_NE(input, nullptr);
    // The attribute sent as &amp; reads back as "&" after parsing, so the echoed input is escaped
    // again and the reply stays well-formed.
    EXPECT_EQ(attr(input->getFirstElementChild(), u"a"), "&");

    const xercesc::DOMElement* output = lastElement(method);
    EXPECT_EQ(Xml::fromXmlCh(output->getTagName()).str(), "output");
    EXPECT_EQ(attr(output, u"result"), "1");
    ASSERT_NE(output->getFirstElementChild(), nullptr);
    EXPECT_EQ(Xml::fromXmlCh(output->getFirstElementChild()->getTagName()).str(), "version");
    // Because the text of all descendants is joined, the whole text under output must be the
    // version string.
    EXPECT_EQ(text(output), "7.3.2-0");

    // Path and name must both match.
    EXPECT_EQ(call(body, "/ktagent/log").status(), 405);
}

TEST_F(XmlMethodTest, GetTaskStatusListsTheEntriesOfTheTaskAskedFor) {
    // "TASK-AB" begins with the id asked for but is another task.
    writeEntries(
        {{"TASK-A", 20}, {"TASK-B", 20}, {"TASK-AB", 212}, {"TASK-A", 212}, {"TASK-A", 24}});
    start();
    const std::string body =
        "<method name=\"GetTaskStatus\" type=\"call\"><caller taskid=\"ME\"/>"
        "<input><taskid>TASK-A</taskid></input></method>";
    cgifront::Reply r = call(body);
    ASSERT_EQ(r.status(), 200);
    EXPECT_EQ(r.headerValue("Content-type"), "text/xml");
    XmlDoc doc(r.body);
    ASSERT_NE(doc.doc(), nullptr) << r.body;
    const xercesc::DOMElement* method = doc.doc()->getDocumentElement();
    EXPECT_EQ(attr(method, u"type"), "response");
    const xercesc::DOMElement* output = lastElement(method);
    EXPECT_EQ(attr(output, u"result"), "1");
    const std::string logLink = "cgi-bin/ktagent/cgi?legacyuri=/ktagent/log&taskid=";
    // The output's loghref names the caller's task ME, while each task element's loghref names its
    // own task.
    EXPECT_NE(attr(output, u"loghref").find(logLink + "ME"), std::string::npos);
    const xercesc::DOMElement* task = output->getFirstElementChild();
    ASSERT_NE(task, nullptr) << r.body;
    EXPECT_EQ(attr(task, u"taskid"), "TASK-A");
    EXPECT_NE(attr(task, u"loghref").find(logLink + "TASK-A"), std::string::npos);
    // writeEntries gives the message 24 entry result code 3, which shows here as the task result;
    // with that entry the status is completed, whereas the next test, whose TASK-A has only a
    // message 20 entry, expects running.
    EXPECT_EQ(attr(task, u"status"), "completed");
    EXPECT_EQ(attr(task, u"result"), "3");

    std::vector<std::string> ids;
    for (const xercesc::DOMElement* e = task->getFirstElementChild(); e;
         e = e->getNextElementSibling())
        ids.push_back(attr(e, u"msgid"));
    // Only TASK-A's three entries appear, in the order they were written; TASK-B and TASK-AB are
    // left out even though TASK-AB shares the prefix.
    EXPECT_EQ(ids, (std::vector<std::string>{"20", "212", "24"}));
    // The first entry, message 20, is rendered as this text.
    EXPECT_EQ(text(task->getFirstElementChild()), "Install task started.");
}

TEST_F(XmlMethodTest, GetTaskStatusWithoutEntriesOrInput) {
    writeEntries({{"TASK-A", 20}});
    start();
    // Each case gives a call body, the text expected first in the reply, and whether the caller's
    // task id is generated because the call has no caller element.
    struct Case {
        std::string body, expectedText;
        bool newCallerTask;
    };
    const Case cases[] = {
        // No input: an empty task id in the message.
        {"<method name=\"GetTaskStatus\" type=\"call\"><caller taskid=\"ME\"/></method>",
         "There are no log entries for task .", false},
        // Markup in the id reaches the stylesheet as text; no caller: a new task id.
        {"<method name=\"GetTaskStatus\" type=\"call\"><input><taskid>a&lt;b&amp;'c\"</taskid>"
         "</input></method>",
         "There are no log entries for task a<b&'c\".", true},
        // A running task.
        {"<method name=\"GetTaskStatus\" type=\"call\"><input><taskid>TASK-A</taskid></input>"
         "</method>",
         "Install task started.", true},
    };
    for (const Case& c : cases) {
        cgifront::Reply r = call(c.body);
        XmlDoc doc(r.body);
        ASSERT_NE(doc.doc(), nullptr) << r.body;
        const xercesc::DOMElement* method = doc.doc()->getDocumentElement();
        const xercesc::DOMElement* output = lastElement(method);
        const xercesc::DOMElement* task = output->getFirstElementChild();
        // With a task element the first entry's text is compared; without one, output holds the
        // no-entries message itself.
        const std::string shown = task ? text(task->getFirstElementChild()) : text(output);
        EXPECT_EQ(shown, c.expectedText) << c.body;
        const std::string callerTask = attr(method->getFirstElementChild(), u"taskid");
        if (c.newCallerTask) {
            // rfind at position 0 matches only at the start, so this checks that the generated id
            // begins with "KTA".
            EXPECT_EQ(callerTask.rfind("KTA", 0), 0u) << callerTask;
        } else {
            EXPECT_EQ(callerTask, "ME");
        }
        // Whether the caller's id is given or generated, the output's loghref ends with it.
        EXPECT_EQ(
            attr(output, u"loghref").substr(attr(output, u"loghref").size() - callerTask.size()),
            callerTask);
        // Only the running-task case reports result 1 with status running; the cases without
        // entries report result 0.
        if (c.expectedText == "Install task started.") {
            EXPECT_EQ(attr(output, u"result"), "1");
            EXPECT_EQ(attr(task, u"status"), "running");
        } else {
            EXPECT_EQ(attr(output, u"result"), "0");
        }
    }
}

TEST_F(XmlMethodTest, GetTaskStatusAnswersTheFixedFailureWhenItCannotRender) {
    // Removing the task status stylesheet before start makes rendering fail, so the fixed failure
    // reply is sent.
    std::filesystem::remove(etc("sm/xsl/taskstatus.xsl"));
    start();
    cgifront::Reply r = call(
        "<method name=\"GetTaskStatus\" type=\"call\"><caller taskid=\"A&amp;B\"/>"
        "<input><taskid>X</taskid></input></method>");
    ASSERT_EQ(r.status(), 200);
    EXPECT_EQ(r.headerValue("Content-type"), "text/xml");
    // The fixed reply is built text for text: CRLF line ends, the host name, port 7443, and the
    // caller's id, which arrived as A&B after parsing, escaped again as A&amp;B; the & in the
    // link's query is escaped too.
    const std::string expected = std::string(
                                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                                     "<method version=\"1.0.0\" type=\"response\">\r\n"
                                     "<output result=\"0\" loghref=\"https://") +
                                 OsUtil::getHostName().str() +
                                 ":7443/cgi-bin/ktagent/cgi?legacyuri=/ktagent/log&amp;"
                                 "taskid=A&amp;B\">\r\n"
                                 "An XML or stylesheet error occurred.\r\n"
                                 "</output>\r\n"
                                 "</method>\r\n";
    // The comparison is byte for byte, so any change in whitespace or attribute order fails it.
    EXPECT_EQ(r.body, expected);
}

// GetInventory: the local inventory without a repository, the extended one (without the
// repository's catalog) with the repository stand-in over TLS.
TEST_F(XmlMethodTest, GetInventoryLocalThenExtended) {
    testsupport::TempDir work("kta-e2e-inv");
    testsupport::writeFile(
        work.sub("offer.json"),
        "{\"status\": \"1\", \"allSoftware\": [{\"category\": \"c\", \"bundle\": \"b.xml\", "
        "\"packages\": [\"a.rpm\"]}]}");
    testsupport::MgmtHostOptions options;
    options.fixedPorts = true;
    options.extraArgs = {"--catalog-offer", work.sub("offer.json")};
    testsupport::MgmtHost host(work.path(), options);
    testsupport::writeFile(
        root_.under("/opt/qv/qvwrx/data/webapp-data/ktagent/clientca.pem"),
        testsupport::readFile(testsupport::MgmtHost::certsDir() + "/clientca.pem"));
    start({{"QVKTATIMESCALE", "0.02"}});
    const std::string body =
        "<method name=\"GetInventory\" type=\"call\"><caller taskid=\"INV\"/></method>";

    // Each call parses into the XmlDoc the caller passes, so the returned element lives as long as
    // that document; hence local and extended are separate documents. When the body does not
    // parse, a failure is recorded and null returned.
    auto inventory = [&](XmlDoc& doc) -> const xercesc::DOMElement* {
        cgifront::Reply r = call(body);
        EXPECT_EQ(r.status(), 200);
        if (!doc.parse(r.body)) {
            ADD_FAILURE() << r.body;
            return nullptr;
        }
        const xercesc::DOMElement* output = lastElement(doc.doc()->getDocumentElement());
        EXPECT_EQ(attr(output, u"result"), "1") << r.body;
        return output->getFirstElementChild();
    };

    XmlDoc local;
    const xercesc::DOMElement* root = inventory(local);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(Xml::fromXmlCh(root->getTagName()).str(), "softwareInventory");
    EXPECT_TRUE(host.requests().empty());

    {
        // The settings are saved and SmCfg goes out of scope before the second call, which is made
        // to the daemon already running.
        SmCfg settings(nullptr);
        settings.setValue("softwareRepository", host.address());
        settings.setValue("srLoginAccountName", "admin");
        settings.setValue("srLoginPassword", "secret");
        settings.setValue("usernamepassword", "yes");
        ASSERT_TRUE(settings.save());
    }
    XmlDoc extended;
    root = inventory(extended);
    ASSERT_NE(root, nullptr);
    // The extended inventory holds one status element but no allSoftware list.
    EXPECT_EQ(root->getElementsByTagName(u"allSoftware")->getLength(), 0u);
    EXPECT_EQ(root->getElementsByTagName(u"status")->getLength(), 1u);
    bool loggedOut = false;
    for (const std::string& r : host.requests())
        loggedOut = loggedOut || r.find("logout") != std::string::npos;
    EXPECT_TRUE(loggedOut);
}
// InstallPackages refreshes the cached catalog from the repository before it expands a bundle.
TEST_F(XmlMethodTest, InstallPackagesExpandsBundlesOfTheFreshCatalog) {
    testsupport::TempDir work("kta-e2e-install");
    // The offered catalog lists fresh.xml with two packages; stale.xml is in no catalog.
    testsupport::writeFile(work.sub("offer.json"),
                           "{\"allSoftware\": [{\"category\": \"c\", \"bundle\": \"fresh.xml\", "
                           "\"packages\": [\"a.rpm\", \"b.rpm\"]}]}");
    testsupport::MgmtHostOptions options;
    options.fixedPorts = true;
    options.extraArgs = {"--catalog-offer", work.sub("offer.json")};
    testsupport::MgmtHost host(work.path(), options);
    testsupport::writeFile(
        root_.under("/opt/qv/qvwrx/data/webapp-data/ktagent/clientca.pem"),
        testsupport::readFile(testsupport::MgmtHost::certsDir() + "/clientca.pem"));
    start({{"QVKTATIMESCALE", "0.02"}});
    {
        SmCfg settings(nullptr);
        settings.setValue("softwareRepository", host.address());
        settings.setValue("srLoginAccountName", "admin");
        settings.setValue("srLoginPassword", "secret");
        settings.setValue("usernamepassword", "yes");
        ASSERT_TRUE(settings.save());
    }
    auto install = [&](const std::string& task, const std::string& bundle) {
        const std::string body =
            "<method name=\"InstallPackages\" type=\"call\"><caller taskid=\"" + task +
            "\"/><installInfo autoReboot=\"false\"/><bundle fileName=\"" + bundle + "\"/></method>";
        return call(body, "/ktagent", kReadWriteRights);
    };
    // A read-only caller may not install.
    cgifront::Reply denied = call(
        "<method name=\"InstallPackages\" type=\"call\"><package fileName=\"a.rpm\"/></method>");
    EXPECT_NE(denied.body.find("result=\"0\""), std::string::npos) << denied.body;
    EXPECT_NE(logText().find("<msgid>702</msgid>"), std::string::npos);

    // A bundle that is not in the catalog is answered with status 400.
    cgifront::Reply unknown = install("UNKNOWN", "stale.xml");
    EXPECT_EQ(unknown.status(), 400);
    EXPECT_NE(unknown.body.find("result=\"0\""), std::string::npos) << unknown.body;

    // After the catalog is refreshed, fresh.xml is found and the install is accepted with 202.
    cgifront::Reply started = install("FRESH", "fresh.xml");
    EXPECT_EQ(started.status(), 202) << started.body;
    XmlDoc doc(started.body);
    ASSERT_NE(doc.doc(), nullptr) << started.body;
    const xercesc::DOMElement* output = lastElement(doc.doc()->getDocumentElement());
    EXPECT_EQ(attr(output, u"result"), "1");
    const std::string href = attr(output, u"loghref");
    // The last six characters of loghref, "=FRESH", show that the link names the caller's task.
    EXPECT_EQ(href.substr(href.size() - 6), "=FRESH");
    // The refreshed catalog, which now names fresh.xml, has been written to the cache file.
    EXPECT_NE(testsupport::readFile(etc("sm/cache/srextinv.xml")).find("fresh.xml"),
              std::string::npos);
}

}  // namespace
}  // namespace e2e
