// The shared services of RequestHandler: localized resources, request dumps, caller names, log
// links and XML replies.
#include <gtest/gtest.h>

#include <filesystem>
#include <new>
#include <string>

#include "agent/core/localizablepath.h"
#include "agent/core/requesthandler.h"
#include "foundation/hostinfo.h"
#include "foundation/paths.h"
#include "tests/agent/core/dispatchfixture.h"
#include "tests/support/tempdir.h"

namespace {

using HeaderCall = bool (*)(HCONN, std::uint32_t, void*, std::uint32_t*, void*);
using dispatchtest::getVars;
using dispatchtest::postVars;
using dispatchtest::Vars;

// A handler that only offers the services to the test.
class ServiceProbe : public RequestHandler {
public:
    explicit ServiceProbe(CEcb* ecb) : RequestHandler(ecb, READ_ONLY) {}
    int Handle() override { return 1; }
    // Sets the handler's taskId, which GetLogTaskUrl uses when it is given nullptr.
    void setTask(const char* id) { taskId = id; }
};

class HandlerServicesTest : public dispatchtest::DispatchTest {
protected:
    // Each call replaces all three objects. The members are declared request, CEcb, probe, so at
    // teardown the probe is destroyed first and the request last.
    ServiceProbe& probe(const Vars& vars, const std::vector<std::string>& data = {}) {
        request_ = CgiObel::HttpRequest::Create(agenttest::document(vars, data));
        ecb_ = std::make_unique<CEcb>(&request_->controlBlock());
        probe_ = std::make_unique<ServiceProbe>(ecb_.get());
        return *probe_;
    }
    smartPtr<CgiObel::HttpRequest, 0> request_;
    std::unique_ptr<CEcb> ecb_;
    std::unique_ptr<ServiceProbe> probe_;
};

TEST_F(HandlerServicesTest, LocalizedPathsPreferLanguageThenEnglishThenPlain) {
    const std::string sm = OsUtil::getEtcDir().str() + "sm/";
    testsupport::writeFile(sm + "xsl.en/a.xsl", "x");
    testsupport::writeFile(sm + "xsl/a.xsl", "x");
    testsupport::writeFile(sm + "xsl/b.xsl", "x");
    testsupport::writeFile(sm + "xml.ja/c.xml", "x");
    testsupport::writeFile(sm + "htm.en/d.htm", "x");
    testsupport::writeFile(sm + "help/Start.htm", "x");
    Vars ja = getVars("/x");
    ja.push_back({"HTTP_ACCEPT_LANGUAGE", "ja,en;q=0.5"});
    ServiceProbe& p = probe(ja);
    struct Case {
        std::int32_t kind;
        const char* file;
        std::string expected;
    };
    // With ja preferred, a file in the language's directory wins, then the ".en" one, then the
    // plain one. A kind finds nothing outside its own directories, which is why the same kind
    // misses a.xsl but finds Start.htm under help.
    const Case cases[] = {
        {2, "a.xsl", sm + "xsl.en/a.xsl"},
        {2, "b.xsl", sm + "xsl/b.xsl"},
        {1, "c.xml", sm + "xml.ja/c.xml"},
        {4, "d.htm", sm + "htm.en/d.htm"},
        {2, "none.xsl", ""},
        {3, "a.xsl", ""},
        {3, "Start.htm", sm + "help/Start.htm"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(p.GetLocalizedPath(c.kind, c.file).str(), c.expected) << c.file;

    // Files that come and go between look-ups are seen at the next one.
    testsupport::writeFile(sm + "xsl.ja/a.xsl", "x");
    std::filesystem::remove(sm + "xsl/b.xsl");
    std::filesystem::remove_all(sm + "xml.ja");
    testsupport::writeFile(sm + "xml/c.xml", "x");
    // Nothing is cached between look-ups: the new ja file wins, the removed b.xsl is gone, and
    // c.xml falls back to the plain directory.
    EXPECT_EQ(p.GetLocalizedPath(2, "a.xsl").str(), sm + "xsl.ja/a.xsl");
    EXPECT_EQ(p.GetLocalizedPath(2, "b.xsl").str(), "");
    EXPECT_EQ(p.GetLocalizedPath(1, "c.xml").str(), sm + "xml/c.xml");

    LocalizablePath<HTML_FILE> backslash(uString("sm\\"));
    // The trailing backslash is handled like a slash, so the base becomes the sm directory plus
    // "htm".
    EXPECT_EQ(backslash.getBase().str(), sm + "htm");
    LocalizablePath<XSL_FILE> none((uString()));
    EXPECT_EQ(none.getBase().str(), OsUtil::getEtcDir().str() + "xsl");
}

TEST_F(HandlerServicesTest, DumpLeavesOutSecretsAndHttpsBodies) {
    const std::string form =
        "user=bob&srLoginPassword=hunter2&x=1&keyPassphrase=opensesame&srLogin%50assword=s3cr3t";
    // Password and passphrase values are masked, including the one whose name is percent-encoded;
    // the dump keeps that name as sent. The cookie and the rights variable are masked whole.
    Vars vars = postVars("/ktagent/configui", "application/x-www-form-urlencoded", form);
    vars.push_back({"HTTP_COOKIE", "session=abc123"});
    vars.push_back({"HTTP_USER_AGENT", "tester"});
    const std::string dump = probe(vars, {form}).DumpRequest().str();
    EXPECT_NE(dump.find("HTTP_USER_AGENT:tester\r\n"), std::string::npos);
    EXPECT_NE(dump.find("HTTP_COOKIE:***\r\n"), std::string::npos);
    EXPECT_NE(dump.find("HTTP_ktagent_Prop:***\r\n"), std::string::npos);
    EXPECT_NE(dump.find("\r\n\r\nuser=bob&srLoginPassword=***&x=1&keyPassphrase=***&"
                        "srLogin%50assword=***"),
              std::string::npos)
        << dump;
    for (const char* secret : {"hunter2", "abc123", "opensesame", "s3cr3t"})
        EXPECT_EQ(dump.find(secret), std::string::npos) << secret;

    vars.push_back({"SERVER_PROTOCOL", "HTTPS"});
    // Over HTTPS the body is left out entirely, and the dump ends with the header lines' CRLF.
    const std::string overHttps = probe(vars, {form}).DumpRequest().str();
    EXPECT_EQ(overHttps.find("user=bob"), std::string::npos);
    EXPECT_EQ(overHttps.substr(overHttps.size() - 2), "\r\n");

    const std::string xml =
        "<CIM><PROPERTY NAME=\"srLoginPassword\" TYPE=\"string\"><VALUE>A1B2</VALUE></PROPERTY>"
        "<input password='p1' name=\"n\"/><srLoginPassword>p2</srLoginPassword></CIM>";
    // Masking reaches PROPERTY values named srLoginPassword, password attributes and
    // srLoginPassword elements. Other attributes, such as name, are kept.
    const std::string xmlDump =
        probe(postVars("/cimom", "text/xml", xml), {xml}).DumpRequest().str();
    for (const char* secret : {"A1B2", "p1", "p2"})
        EXPECT_EQ(xmlDump.find(secret), std::string::npos) << secret << " in " << xmlDump;
    EXPECT_NE(xmlDump.find("name=\"n\""), std::string::npos);

    const std::string get = probe(getVars("/ktagent/log")).DumpRequest().str();
    // A GET has no body, so its dump ends with the path after a CRLF.
    EXPECT_EQ(get.substr(get.size() - 14), "\r\n/ktagent/log");
}

// A body's dump keeps its first 64 KB (never half a character) and counts the rest.
TEST_F(HandlerServicesTest, DumpKeepsTheFirst64KBOfABody) {
    const std::string bound(65536, 'a');
    const std::string below(65535, 'a');
    struct Case {
        std::string body;
        std::string shown;
    };
    // Bodies of 65535 and 65536 bytes are shown whole. In the fourth case a two-byte character
    // starts at byte 65535 and would cross the limit, so the cut falls before it and 2+2=4 bytes
    // are counted. For 1<<20 bytes, 1048576-65536=983040 are counted.
    const Case cases[] = {
        {below, below},
        {bound, bound},
        {bound + "b", bound + "\r\n[1 more bytes left out]"},
        {below + "\xc3\xa9zz", below + "\r\n[4 more bytes left out]"},
        {std::string(1 << 20, 'c'), std::string(65536, 'c') + "\r\n[983040 more bytes left out]"},
    };
    for (const Case& c : cases) {
        const std::string dump =
            probe(postVars("/x", "text/plain", c.body), {c.body}).DumpRequest().str();
        // The body starts after the first blank line.
        const std::size_t start = dump.find("\r\n\r\n");
        ASSERT_NE(start, std::string::npos);
        EXPECT_TRUE(dump.compare(start + 4, std::string::npos, c.shown) == 0)
            << c.body.size() << ": " << dump.substr(dump.size() - 40);
    }
}

TEST_F(HandlerServicesTest, TaskIdsCallerNamesAndLogLinks) {
    Vars vars = getVars("/x");
    vars.push_back({"REMOTE_ADDR", "127.0.0.1"});
    ServiceProbe& p = probe(vars);
    EXPECT_EQ(p.GetCallerName().str(), "localhost");  // the loopback address by its host name
    // Without REMOTE_ADDR the caller name is empty.
    EXPECT_EQ(probe(getVars("/x")).GetCallerName().str(), "");

    ServiceProbe& q = probe(getVars("/x"));
    const uString id = q.GetTaskId();
    EXPECT_FALSE(id.isEmpty());
    // The task id is made on the first call and kept, and SetTaskIdFromMessageId does not replace
    // an existing one.
    EXPECT_EQ(q.GetTaskId().str(), id.str());
    q.SetTaskIdFromMessageId("other");
    EXPECT_EQ(q.GetTaskId().str(), id.str());

    const std::string host = OsUtil::getHostName().str();
    EXPECT_EQ(q.GetLogEntryUrl("E1").str(),
              "https://" + host + ":7443/cgi-bin/ktagent/cgi?legacyuri=/ktagent/log&entry=E1");
    EXPECT_EQ(q.GetLogTaskUrl("T1", true).str(),
              "https://" + host + ":7443/cgi-bin/ktagent/cgi?legacyuri=/ktagent/log&taskid=T1");
    Vars named = getVars("/x");
    named.push_back({"SERVER_NAME", "mgmt.example"});
    ServiceProbe& r = probe(named);
    r.setTask("T2");
    // With true the link uses SERVER_NAME, and with false the local host name. Passing nullptr
    // uses the id set by setTask.
    EXPECT_EQ(r.GetLogTaskUrl(nullptr, true).str(),
              "https://mgmt.example:7443/cgi-bin/ktagent/cgi?legacyuri=/ktagent/log&taskid=T2");
    EXPECT_EQ(r.GetLogTaskUrl(nullptr, false).str(),
              "https://" + host + ":7443/cgi-bin/ktagent/cgi?legacyuri=/ktagent/log&taskid=T2");
}

TEST_F(HandlerServicesTest, ScratchDocumentsGoOutThroughTheIdentityStylesheet) {
    smartPtr<CgiObel::HttpRequest, 0> request =
        CgiObel::HttpRequest::Create(agenttest::document(getVars("/x")));
    {
        CEcb ecb(&request->controlBlock());
        ServiceProbe p(&ecb);
        xercesc::DOMDocument* doc = p.NewScratchDocument();
        ASSERT_NE(doc, nullptr);
        // The scratch document's root element is named dummy, and the "<" in the attribute comes
        // out escaped.
        doc->getDocumentElement()->setAttribute(u"note", u"a<b");
        EXPECT_TRUE(p.SendXml(doc));
    }
    // The reply is read only after the CEcb and the probe have gone.
    EXPECT_NE(request->GetResponseHeaderText().find("Content-type: text/xml"), std::string::npos);
    const std::string body = request->GetResponseBody();
    EXPECT_NE(body.find("<dummy note=\"a&lt;b\""), std::string::npos) << body;

    // Without the stylesheet the reply says it failed instead of an empty success.
    OsUtil::deleteFile(OsUtil::getEtcDir() + uString("sm/xsl/identity.xsl"));
    smartPtr<CgiObel::HttpRequest, 0> failed =
        CgiObel::HttpRequest::Create(agenttest::document(getVars("/x")));
    {
        CEcb ecb(&failed->controlBlock());
        ServiceProbe p(&ecb);
        EXPECT_FALSE(p.SendXml(p.NewScratchDocument()));
    }
    EXPECT_NE(failed->GetResponseHeaderText().find("Status: 500"), std::string::npos);
}

// The front end's header call, failing once as memory that ran out fails it.
HeaderCall g_keptHeaderCall = nullptr;
bool g_headerFailed = false;
bool headerShortOfMemory(HCONN conn, std::uint32_t request, void* buffer, std::uint32_t* size,
                         void* dataType) {
    // Only the first header call throws, so later calls behave normally.
    if (request == SSF_SEND_RESPONSE_HEADER && !g_headerFailed) {
        g_headerFailed = true;
        throw std::bad_alloc();
    }
    return g_keptHeaderCall(conn, request, buffer, size, dataType);
}

// Memory that runs out while the reply is made goes to the worker, which answers 503; the
// failure text alone would have gone out as a reply without a status.
TEST_F(HandlerServicesTest, MemoryThatRunsOutInAnXmlReplyIsLeftToTheWorker) {
    smartPtr<CgiObel::HttpRequest, 0> request =
        CgiObel::HttpRequest::Create(agenttest::document(getVars("/x")));
    g_keptHeaderCall = request->controlBlock().ServerSupportFunction;
    request->controlBlock().ServerSupportFunction = &headerShortOfMemory;
    g_headerFailed = false;
    {
        CEcb ecb(&request->controlBlock());
        ServiceProbe p(&ecb);
        // The bad_alloc passes out of SendXml instead of being turned into a reply, and nothing is
        // written to the body.
        EXPECT_THROW(p.SendXml(p.NewScratchDocument()), std::bad_alloc);
    }
    EXPECT_EQ(request->GetResponseBody(), "");
}

}  // namespace
