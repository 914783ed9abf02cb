// Request classification, the handler registry and the error replies of every request kind,
// run through the emulated control block with real request documents.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>

#include "agent/core/cimresponse.h"
#include "agent/core/handlerregistry.h"
#include "agent/core/requesthandler.h"
#include "agent/core/unknownrequesthandler.h"
#include "agent/handlers/msghandler.h"
#include "foundation/hostinfo.h"
#include "foundation/ktlog.h"
#include "foundation/paths.h"
#include "tests/agent/core/dispatchfixture.h"
#include "tests/support/tempdir.h"

namespace {

using dispatchtest::getVars;
using dispatchtest::kReadOnlyRights;
using dispatchtest::kReadWriteRights;
using dispatchtest::postVars;
using dispatchtest::Reply;
using dispatchtest::Vars;

// Test handlers, registered on paths the agent does not serve. Each answers with its tag and
// what it was given.
class ProbeBase : public RequestHandler {
public:
    // The access level handed to RequestHandler is what the access tests compare with the
    // request's rights variable.
    ProbeBase(CEcb* ecb, std::int32_t access, const char* tag)
        : RequestHandler(ecb, access), tag_(tag) {}
    // Replies with the tag and the task id and caller name that classification filled in, e.g.
    // "echo|task=T-7|caller=mgr1". Tests can then tell from the body alone which probe ran and
    // what it was given.
    int Handle() override {
        const std::string text =
            std::string(tag_) + "|task=" + taskId.str() + "|caller=" + callerName.str();
        SendResponse("text/plain", text.c_str(), 0, true);
        return 1;
    }
    // Exposes the fields to tests that hold the handler itself rather than its reply.
    const uString& task() const { return taskId; }
    const uString& caller() const { return callerName; }

private:
    // Points at the string literal each subclass passes, which lives for the whole program.
    const char* tag_;
};

// Each probe is its own type, so each registrar has its own create function. The registry test
// tells entries apart by that factory address.
class ReadProbe : public ProbeBase {
public:
    explicit ReadProbe(CEcb* ecb) : ProbeBase(ecb, READ_ONLY, "read") {}
};
class WriteProbe : public ProbeBase {
public:
    explicit WriteProbe(CEcb* ecb) : ProbeBase(ecb, OPER_READ_WRITE, "write") {}
};
class EchoProbe : public ProbeBase {
public:
    explicit EchoProbe(CEcb* ecb) : ProbeBase(ecb, READ_ONLY, "echo") {}
};
class TreeProbe : public ProbeBase {
public:
    explicit TreeProbe(CEcb* ecb) : ProbeBase(ecb, READ_ONLY, "tree") {}
};
class SlashTreeProbe : public ProbeBase {
public:
    explicit SlashTreeProbe(CEcb* ecb) : ProbeBase(ecb, READ_ONLY, "slashtree") {}
};
class ThrowProbe : public RequestHandler {
public:
    explicit ThrowProbe(CEcb* ecb) : RequestHandler(ecb, READ_ONLY) {}
    // A plain exception, not an HttpException, which drives the internal-error path that answers
    // with message 706.
    int Handle() override { throw std::runtime_error("broken"); }
};
// Fails with status 404, message 708 and an argument full of markup.
class FailProbe : public RequestHandler {
public:
    explicit FailProbe(CEcb* ecb) : RequestHandler(ecb, READ_ONLY) {}
    // The argument holds each of <, &, > and ", so the escaping tests can find it escaped in every
    // reply form.
    int Handle() override { throw HttpException(404, 708, {uString("h<&>\"x")}); }
};

// These registrars run during static initialisation, before any test. A GET is looked up with an
// empty name, an XML or CIM call by its method name, and "*" marks a subtree.
HandlerRegistrar<ReadProbe> r1("/test/page", "");
HandlerRegistrar<WriteProbe> r2("/test/write", "");
HandlerRegistrar<WriteProbe> r3("/test", "Write");
HandlerRegistrar<WriteProbe> r4("/testcim", "ModifyThing");
HandlerRegistrar<ThrowProbe> r5("/test/throw", "");
HandlerRegistrar<ThrowProbe> r6("/test", "Throw");
HandlerRegistrar<ThrowProbe> r7("/testcim", "Throw");
HandlerRegistrar<FailProbe> r8("/test/fail", "");
HandlerRegistrar<FailProbe> r9("/test", "Fail");
HandlerRegistrar<FailProbe> r10("/testcim", "Fail");
HandlerRegistrar<EchoProbe> r11("/test", "Echo");
HandlerRegistrar<EchoProbe> r12("/testcim", "Echo");
// The subtree covers paths below /test/tree/ with any name. /test/tree itself matches only with
// the name "*".
HandlerRegistrar<TreeProbe> r13("/test/tree", "*");
// Registered with a trailing slash: /test/slash/x matches, but /test/slash does not.
HandlerRegistrar<SlashTreeProbe> r14("/test/slash/", "*");
HandlerRegistrar<ReadProbe> r15("/test/two", "");
HandlerRegistrar<EchoProbe> r16("/test/two", "GetVersion");
HandlerRegistrar<WriteProbe> r17("/test/two", "");  // repeated key: the first one wins

// The agent's own method document. A test passes "response" as type to show that a document that
// is no call gets no registered handler.
std::string xmlCall(const std::string& name, const std::string& inner = "",
                    const std::string& type = "call") {
    return "<?xml version=\"1.0\"?><method name=\"" + name + "\" type=\"" + type + "\">" + inner +
           "</method>";
}

// messageId goes in unescaped, so callers can pass character or entity references that the parser
// resolves when it reads the message id.
std::string cimCall(const std::string& messageId, const std::string& calls) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><CIM CIMVERSION=\"2.0\" "
           "DTDVERSION=\"2.0\"><MESSAGE ID=\"" +
           messageId + "\" PROTOCOLVERSION=\"1.0\"><SIMPLEREQ>" + calls +
           "</SIMPLEREQ></MESSAGE></CIM>";
}

Vars xmlVars(const std::string& path, const std::string& body,
             const std::string& rights = kReadWriteRights) {
    return postVars(path, "text/xml", body, rights);
}

// A CIM request is recognised only with HTTP_CIMOPERATION set to MethodCall. The classification
// cases show that without it, or with another value, the kind is RK_OTHER.
Vars cimVars(const std::string& body, const std::string& rights = kReadWriteRights) {
    Vars v = postVars("/testcim", "application/xml; charset=utf-8", body, rights);
    v.push_back({"HTTP_CIMOPERATION", "MethodCall"});
    return v;
}

// The entry id the reply's loghref points at.
std::string logEntryOf(const std::string& body) {
    // Takes the text after "&amp;entry=" up to the next quote, e.g. loghref="...&amp;entry=12"
    // gives "12". If there is no link it returns "", and the full comparison with xmlErrorDocument
    // then fails.
    const std::string tag = "&amp;entry=";
    const std::size_t at = body.find(tag);
    if (at == std::string::npos) return "";
    // If no quote follows, the count wraps to a huge value and substr stops at the end of the
    // body.
    return body.substr(at + tag.size(), body.find('"', at) - at - tag.size());
}

// The expected XML error reply, with CRLF line ends and the host name from OsUtil. Only the entry
// id is read back from the reply, so the rest of the document is checked exactly.
std::string xmlErrorDocument(const std::string& entry, const std::string& text) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
           "<method version=\"1.0.0\" type=\"response\">\r\n"
           "<output result=\"0\" loghref=\"https://" +
           OsUtil::getHostName().str() +
           ":7443/cgi-bin/ktagent/cgi?legacyuri=/ktagent/log&amp;entry=" + entry + "\">\r\n" +
           text + "\r\n</output>\r\n</method>\r\n";
}

// Parses with the parser's default settings. It is true only when no error was counted and a root
// element exists.
bool wellFormed(const std::string& text) {
    xercesc::XercesDOMParser parser;
    xercesc::MemBufInputSource source(reinterpret_cast<const XMLByte*>(text.data()), text.size(),
                                      "reply");
    parser.parse(source);
    return parser.getErrorCount() == 0 && parser.getDocument() &&
           parser.getDocument()->getDocumentElement();
}

// The English text of a log message with its arguments, which the replies are expected to contain.
uString messageText(int id, const std::vector<uString>& args = {}) {
    return ktLog::GetMessageText(id, args, uString("en"));
}

class DispatchTest : public dispatchtest::DispatchTest {
protected:
    // The handler Create makes for a request, with its request kept alive.
    smartPtr<RequestHandler, 0> create(const Vars& vars, const std::vector<std::string>& data) {
        // The request and control block are kept as members so the returned handler can still
        // reach them after create returns. The next call replaces both.
        request_ = CgiObel::HttpRequest::Create(agenttest::document(vars, data));
        ecb_ = std::make_unique<CEcb>(&request_->controlBlock());
        return RequestHandler::Create(ecb_.get());
    }
    smartPtr<CgiObel::HttpRequest, 0> request_;
    std::unique_ptr<CEcb> ecb_;
};

TEST_F(DispatchTest, RegistryTakesExactMatchesFirstThenSubtrees) {
    struct Case {
        const char* path;
        const char* name;
        HandlerFactory expected;  // null: no entry
    };
    // Matching ignores case in both path and name: "/TEST/Page" finds the /test/page entry and
    // "echo" the Echo entry.
    const Case cases[] = {
        {"/TEST/Page", "", &HandlerRegistrar<ReadProbe>::create},
        {"/test", "echo", &HandlerRegistrar<EchoProbe>::create},
        {"/test/page", "Echo", nullptr},  // path and name must both match
        {"/test/tree/", "", &HandlerRegistrar<TreeProbe>::create},
        {"/Test/TREE/a/b/c.html", "Write", &HandlerRegistrar<TreeProbe>::create},
        {"/test/tree", "", nullptr},  // the subtree's own path is not below it
        {"/test/tree", "*", &HandlerRegistrar<TreeProbe>::create},
        {"/test/treehouse", "", nullptr},
        {"/test/slash/x", "", &HandlerRegistrar<SlashTreeProbe>::create},
        {"/test/slash", "", nullptr},
        {"/test/two", "", &HandlerRegistrar<ReadProbe>::create},
        {"/test/two", "GetVersion", &HandlerRegistrar<EchoProbe>::create},
        {"/ktagent/msg", "", &HandlerRegistrar<GETMsgHandler>::create},  // from the object library
    };
    for (const Case& c : cases) {
        const HandlerRegistry::Entry* e = HandlerRegistry::Instance()->Match(c.path, c.name);
        // Comparing factory addresses shows which registrar's entry Match returned, or null when
        // none did.
        EXPECT_EQ(e ? e->factory : nullptr, c.expected) << c.path << " " << c.name;
    }
}

TEST_F(DispatchTest, LegacyUriChoosesTheHandler) {
    // The URL-decoded legacyuri parameter chooses the handler over the path. A GET carries no
    // caller element, so task and caller are empty.
    Reply r = run(getVars("/elsewhere/x.gif", "legacyuri=%2Ftest%2Fpage"));
    EXPECT_EQ(r.body, "read|task=|caller=");
}

TEST_F(DispatchTest, ClassifiesByMethodContentTypeAndDocument) {
    struct Case {
        Vars vars;
        std::string body;
        RequestKind kind;
        bool known;  // a registered handler, not the unknown-request handler
    };
    const std::string echo = xmlCall("Echo");
    const std::string cim = cimCall("1", "<METHODCALL NAME=\"Echo\"/>");
    const std::string response = xmlCall("Echo", "", "response");
    const std::string nothing = xmlCall("Nothing");
    Vars put = getVars("/test/page");
    // Entry 0 of the variables is overwritten to change the request method. PUT and HEAD give
    // RK_OTHER, while lower-case get and post are still read as GET and form POST.
    put[0].second = "PUT";
    Vars head = getVars("/test/page");
    head[0].second = "HEAD";
    Vars lowerPost = postVars("/test/page", "application/x-www-form-urlencoded", "a=1");
    lowerPost[0].second = "post";
    Vars lowerGet = getVars("/test/page");
    lowerGet[0].second = "get";
    Vars cimNoOperation = postVars("/testcim", "text/xml", cim);
    Vars cimOtherOperation = cimVars(cim);
    cimOtherOperation.back().second = "MethodResponse";
    // A form POST with a charset parameter is RK_OTHER. An XML content type may carry a charset
    // and any case. A response document or an unknown method name is still RK_XML_METHOD but goes
    // to the unknown-request handler, as does Echo posted to /test/page, where no Echo is
    // registered.
    const Case cases[] = {
        {lowerGet, "", RK_GET, true},
        {lowerPost, "a=1", RK_FORM_POST, true},
        {postVars("/test/page", "application/x-www-form-urlencoded; charset=UTF-8", "a=1"), "a=1",
         RK_OTHER, false},
        {postVars("/test", "text/xml; charset=UTF-8", echo), echo, RK_XML_METHOD, true},
        {postVars("/test", "Application/XML", echo), echo, RK_XML_METHOD, true},
        {postVars("/test", "text/plain", echo), echo, RK_OTHER, false},
        {postVars("/test", "", echo), echo, RK_OTHER, false},
        {put, "", RK_OTHER, false},
        {head, "", RK_OTHER, false},
        {postVars("/test", "text/xml", "<method name=\"Echo\""), "<method name=\"Echo\"", RK_OTHER,
         false},
        {postVars("/test", "text/xml", "<other/>"), "<other/>", RK_OTHER, false},
        {cimVars(cim), cim, RK_CIM_CALL, true},
        {cimNoOperation, cim, RK_OTHER, false},
        {cimOtherOperation, cim, RK_OTHER, false},
        {postVars("/test", "text/xml", response), response, RK_XML_METHOD, false},
        {postVars("/test", "text/xml", nothing), nothing, RK_XML_METHOD, false},
        {postVars("/test/page", "text/xml", echo), echo, RK_XML_METHOD, false},
    };
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const Case& c = cases[i];
        smartPtr<RequestHandler, 0> h = create(
            c.vars, c.body.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.body});
        // Create returns a handler for every case; an unserved request gets an
        // UnknownRequestHandler, which the dynamic_cast detects.
        ASSERT_FALSE(h.isNull());
        EXPECT_EQ(h->GetRequestKind(), c.kind) << "case " << i;
        EXPECT_EQ(dynamic_cast<UnknownRequestHandler*>(h.get()) == nullptr, c.known)
            << "case " << i;
    }
}

TEST_F(DispatchTest, XmlMethodTakesTaskIdAndCallerFromTheOnlyCallerElement) {
    // The caller element is found even when nested inside input.
    Reply one = run(xmlVars("/test", ""),
                    {xmlCall("Echo", "<input><caller taskid=\"T-7\" name=\"mgr1\"/></input>")});
    EXPECT_EQ(one.body, "echo|task=T-7|caller=mgr1");
    // With two caller elements neither is used, so task and caller stay empty, yet Echo is still
    // served.
    Reply two = run(xmlVars("/test", ""), {xmlCall("Echo",
                                                   "<caller taskid=\"A\" name=\"a\"/>"
                                                   "<caller taskid=\"B\" name=\"b\"/>")});
    EXPECT_EQ(two.body, "echo|task=|caller=");
}

TEST_F(DispatchTest, CimCallReadsTheFirstCallAndItsMessageId) {
    smartPtr<RequestHandler, 0> h =
        create(cimVars(""), {cimCall("&#13;&#10; 10&#9;0 1 ",
                                     "<IMETHODCALL NAME=\"Throw\"/><METHODCALL NAME=\"Echo\"/>")});
    ASSERT_NE(dynamic_cast<EchoProbe*>(h.get()), nullptr);
    EXPECT_EQ(h->GetCimData().callKind, CimXmlData::kMethodCall);
    EXPECT_EQ(h->GetCimData().methodName.str(), "Echo");
    // The character references are resolved, giving "\r\n 10\t0 1 ". The task id then holds only
    // its non-blank characters: "1", "0", "0", "1" give "1001".
    EXPECT_EQ(h->GetCimData().messageId.str(), "\r\n 10\t0 1 ");
    EXPECT_EQ(static_cast<EchoProbe*>(h.get())->task().str(), "1001");
    ASSERT_NE(h->GetRequestRoot(), nullptr);  // the parsed document stays with the handler
    EXPECT_EQ(uString(h->GetRequestRoot()->getTagName()).str(), "CIM");

    smartPtr<RequestHandler, 0> intrinsic =
        create(cimVars(""), {cimCall("5", "<IMETHODCALL NAME=\"Unregistered\"/>")});
    EXPECT_EQ(intrinsic->GetCimData().callKind, CimXmlData::kIMethodCall);
    EXPECT_EQ(intrinsic->GetCimData().methodName.str(), "Unregistered");
}

TEST_F(DispatchTest, ExternalEntitiesInRequestBodiesAreNotRead) {
    testsupport::TempDir dir;
    const std::string secret = dir.sub("secret.txt");
    testsupport::writeFile(secret, "TOPSECRET");
    // Builds a call whose internal subset declares entity x, either as literal text or as SYSTEM
    // pointing at the secret file.
    auto call = [](const std::string& entity, const std::string& inner) {
        return "<?xml version=\"1.0\"?><!DOCTYPE method [<!ENTITY x " + entity +
               ">]><method name=\"Echo\" type=\"call\">" + inner + "</method>";
    };
    // A caller's body carries no internal subset: with one, internal or external entities,
    // the body is unreadable, so no handler serves it, and no file is opened.
    const std::string internal = call("\"inner\"", "<caller taskid=\"t\" name=\"n&x;\"/>");
    // Even an entity with plain text in the subset makes the body unreadable, so the Echo probe
    // never answers.
    EXPECT_EQ(run(xmlVars("/test", internal), {internal}).body.find("echo|"), std::string::npos);
    const std::string external =
        call("SYSTEM \"file://" + secret + "\"", "<caller taskid=\"t\" name=\"n\"/>&x;");
    Reply r = run(xmlVars("/test", external), {external});
    EXPECT_EQ(r.body.find("echo|"), std::string::npos) << r.body;
    // The file's content must not appear in the reply in any form, error text included.
    EXPECT_EQ(r.body.find("TOPSECRET"), std::string::npos) << r.body;
    // A document type that only names an outside DTD never loads it either.
    const std::string named = "<?xml version=\"1.0\"?><!DOCTYPE method SYSTEM \"file://" + secret +
                              "\"><method name=\"Echo\" type=\"call\"><caller taskid=\"t\" " +
                              "name=\"n\"/></method>";
    // Here the document type names the secret file as its external DTD, with no internal subset.
    EXPECT_EQ(run(xmlVars("/test", named), {named}).body.find("TOPSECRET"), std::string::npos);
}

TEST_F(DispatchTest, EntityExpansionInRequestBodiesIsCutShort) {
    // `levels` levels of ten references each over a text of `size` bytes.
    auto bomb = [](int levels, std::size_t size) {
        std::string dtd = "<!ENTITY e0 \"" + std::string(size, 'a') + "\">";
        for (int level = 1; level <= levels; ++level) {
            dtd += "<!ENTITY e" + std::to_string(level) + " \"";
            for (int i = 0; i < 10; ++i) dtd += "&e" + std::to_string(level - 1) + ";";
            dtd += "\">";
        }
        return "<?xml version=\"1.0\"?><!DOCTYPE method [" + dtd +
               "]><method name=\"Echo\" type=\"call\"><caller taskid=\"t\" name=\"&e" +
               std::to_string(levels) + ";\"/></method>";
    };
    // Entities need an internal subset, which a caller's body may not carry: whatever their
    // number, the body is not well-formed, as any unreadable body.
    for (int levels : {1, 3}) {
        const std::string body = bomb(levels, 1);
        // RK_OTHER, the same kind the cost test measures for a plain unreadable body.
        EXPECT_EQ(create(xmlVars("/test", body), {body})->GetRequestKind(), RK_OTHER) << levels;
    }

    // Character and predefined references are no expansion to limit.
    std::string many;
    // 500 pairs of "&amp;" and "&#60;" are 1,000 references, each resolving to one character.
    for (int i = 0; i < 500; ++i) many += "&amp;&#60;";
    const std::string call = xmlCall("Echo", "<caller taskid=\"t\" name=\"" + many + "\"/>");
    Reply r = run(xmlVars("/test", call), {call});
    EXPECT_EQ(r.body.substr(0, 16), "echo|task=t|call") << r.body.substr(0, 200);
    // The caller name adds exactly 1,000 characters, one for each reference, so none was cut or
    // expanded further.
    EXPECT_EQ(r.body.size(), std::string("echo|task=t|caller=").size() + 1000);
}

TEST_F(DispatchTest, AccessIsCheckedAgainstTheHandlersLevel) {
    struct Case {
        std::string path, rights;
        bool allowed;
    };
    // Only the fixture's rights constants grant access. An empty string or the other variants
    // listed are refused for both levels.
    const Case cases[] = {
        {"/test/page", kReadOnlyRights, true},
        {"/test/write", kReadOnlyRights, false},
        {"/test/write", kReadWriteRights, true},
        {"/test/page", "", false},
        {"/test/page", "READ_ONLY:01", false},
        {"/test/write", "OPER_READ_WRITE:01;READ_ONLY:11", false},
    };
    for (const Case& c : cases) {
        Reply r = run(getVars(c.path, "", c.rights));
        // rfind at position 0 tests for a prefix: the request was served only if a probe's tag
        // starts the body.
        const bool served = r.body.rfind("read|", 0) == 0 || r.body.rfind("write|", 0) == 0;
        EXPECT_EQ(served, c.allowed) << c.path << " " << c.rights;
        if (!c.allowed) {
            // A refused page shows message 702 and keeps status 200.
            EXPECT_NE(r.body.find(messageText(702).str()), std::string::npos) << r.body;
            EXPECT_EQ(r.status(), "200 OK");
        }
    }
}

TEST_F(DispatchTest, AccessRefusalTakesTheFormOfTheRequestKind) {
    // XML method: the error document, status untouched.
    const std::string call = xmlCall("Write");
    Reply xml = run(xmlVars("/test", call, kReadOnlyRights), {call});
    EXPECT_EQ(xml.status(), "200 OK");
    EXPECT_NE(xml.header.find("Content-type: text/xml"), std::string::npos);
    // The reply carries a fixed Expires date in the past.
    EXPECT_NE(xml.header.find("Expires: Tue, 01 Aug 2000 12:00:00 GMT"), std::string::npos);
    EXPECT_EQ(xml.body, xmlErrorDocument(logEntryOf(xml.body), messageText(702).str()));

    // CIM-XML: the exception's status and a SIMPLERSP with the message as error.
    const std::string cim = cimCall("42", "<METHODCALL NAME=\"ModifyThing\"/>");
    Reply c = run(cimVars(cim, kReadOnlyRights), {cim});
    EXPECT_EQ(c.status(), "403 Forbidden");
    // The expected body comes from buildCimResponse itself, fed the message id, call kind and
    // method name the request should have given.
    CimXmlData data;
    data.callKind = CimXmlData::kMethodCall;
    data.messageId = "42";
    data.methodName = "ModifyThing";
    EXPECT_EQ(c.body, buildCimResponse(data, 702, messageText(702).c_str()).str());

    // Each refusal is logged with the request dump, the rights variable left out.
    const std::string log = logText();
    // The log keeps the 702 entry, masks the rights header as "***" and never holds the rights
    // string.
    EXPECT_NE(log.find("<msgid>702</msgid>"), std::string::npos);
    EXPECT_NE(log.find("HTTP_ktagent_Prop:***"), std::string::npos);
    EXPECT_EQ(log.find(kReadOnlyRights), std::string::npos);
}

TEST_F(DispatchTest, UnknownPathsAreFilesOrTheNotFoundPage) {
    // The resource goes under the etc directory's sm/images folder. The file reply's body is its
    // canonical path, with isFile set.
    installResource("images", "logo.gif", "GIF");
    Reply file = run(getVars("/images/logo.gif"));
    EXPECT_TRUE(file.isFile);
    EXPECT_EQ(file.body,
              std::filesystem::canonical(OsUtil::getEtcDir().str() + "sm/images/logo.gif"));

    // Also a file name with nothing under the page folder is the agent's to answer.
    for (const char* path : {"/cgi-bin/logo.gif", "/ktagent/nothing", "/images/none.gif"}) {
        Reply page = run(getVars(path));
        EXPECT_FALSE(page.isFile) << path;
        EXPECT_NE(page.header.find("Content-type: text/html"), std::string::npos) << path;
        EXPECT_NE(page.body.find(messageText(701).str()), std::string::npos) << page.body;
        EXPECT_NE(page.body.find(path), std::string::npos) << "the dump is the detail text";
    }
    Reply form =
        run(postVars("/ktagent/nothing", "application/x-www-form-urlencoded", "a=1"), {"a=1"});
    EXPECT_NE(form.body.find(messageText(701).str()), std::string::npos);
    EXPECT_NE(logText().find("<msgid>701</msgid>"), std::string::npos);

    // Other methods get no body, only the log entry and a status (never an empty success).
    Vars put = getVars("/ktagent/nothing");
    put[0].second = "PUT";
    // A PUT to an unknown path gets no body, only status 404 and the log entry.
    Reply none = run(put);
    EXPECT_EQ(none.body, "");
    EXPECT_EQ(none.status(), "404 Not Found");
}

TEST_F(DispatchTest, UnservedCallsAreNotAllowed) {
    const std::string call = xmlCall("NoSuchMethod");
    Reply xml = run(xmlVars("/test", call), {call});
    EXPECT_EQ(xml.status(), "405 Method Not Allowed");
    EXPECT_EQ(xml.body, xmlErrorDocument(logEntryOf(xml.body), messageText(701).str()));

    const std::string cim = cimCall("9", "<IMETHODCALL NAME=\"NoSuchMethod\"/>");
    Reply c = run(cimVars(cim), {cim});
    EXPECT_EQ(c.status(), "405 Method Not Allowed");
    // The error uses CODE 17 with the text of message 701. The response element follows the call's
    // kind, here IMETHODRESPONSE.
    EXPECT_EQ(c.body,
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
              "<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\">\r\n"
              "   <MESSAGE ID=\"9\" PROTOCOLVERSION=\"1.0\">\r\n"
              "      <SIMPLERSP>\r\n"
              "         <IMETHODRESPONSE NAME=\"NoSuchMethod\">\r\n"
              "            <ERROR CODE=\"17\" DESCRIPTION=\"" +
                  messageText(701).str() +
                  "\" />\r\n"
                  "         </IMETHODRESPONSE>\r\n"
                  "      </SIMPLERSP>\r\n"
                  "   </MESSAGE>\r\n"
                  "</CIM>");

    // A CIM request without a call gets the XML method error document.
    const std::string empty = cimCall("9", "");
    // With no call in the message there is no CIM kind to answer in, so the XML error document
    // comes back with status 405.
    Reply e = run(cimVars(empty), {empty});
    EXPECT_EQ(e.status(), "405 Method Not Allowed");
    EXPECT_EQ(e.body, xmlErrorDocument(logEntryOf(e.body), messageText(701).str()));
}

TEST_F(DispatchTest, InternalErrorsAnswerWithMessage706) {
    // A thrown exception on a page path gives an HTML page with message 706 and status 500.
    Reply page = run(getVars("/test/throw"));
    EXPECT_EQ(page.status(), "500 Internal Server Error");
    EXPECT_NE(page.header.find("Content-type: text/html"), std::string::npos);
    EXPECT_NE(page.body.find(messageText(706).str()), std::string::npos);

    const std::string call = xmlCall("Throw");
    // For an XML method the body is only the text of message 706, sent as text/plain.
    Reply xml = run(xmlVars("/test", call), {call});
    EXPECT_EQ(xml.status(), "500 Internal Server Error");
    EXPECT_NE(xml.header.find("Content-type: text/plain"), std::string::npos);
    EXPECT_EQ(xml.body, messageText(706).str());

    // An unmatched GET without any path info.
    Reply noPath = run({{"REQUEST_METHOD", "GET"}, {"HTTP_ktagent_Prop", kReadWriteRights}});
    EXPECT_EQ(noPath.status(), "500 Internal Server Error");
    EXPECT_NE(noPath.body.find(messageText(706).str()), std::string::npos);
    EXPECT_NE(logText().find("<msgid>706</msgid>"), std::string::npos);
}

TEST_F(DispatchTest, HttpExceptionsKeepStatusOnlyForCimAndAreEscapedInXml) {
    const std::vector<uString> args = {uString("h<&>\"x")};
    const std::string call = xmlCall("Fail");
    Reply xml = run(xmlVars("/test", call), {call});
    // For an XML method the HttpException's 404 is not kept; status stays 200 and the argument is
    // escaped in a well-formed document.
    EXPECT_EQ(xml.status(), "200 OK");
    EXPECT_TRUE(wellFormed(xml.body)) << xml.body;
    EXPECT_NE(xml.body.find("h&lt;&amp;&gt;&quot;x"), std::string::npos) << xml.body;

    // The message id arrives escaped, is read as a<b, and is escaped again in the reply's ID
    // attribute.
    const std::string escapedCim = cimCall("a&lt;b", "<METHODCALL NAME=\"Fail\"/>");
    Reply c = run(cimVars(escapedCim), {escapedCim});
    EXPECT_EQ(c.status(), "404 Not Found");
    EXPECT_TRUE(wellFormed(c.body)) << c.body;
    EXPECT_NE(c.body.find("ID=\"a&lt;b\""), std::string::npos);
    EXPECT_NE(c.body.find("CODE=\"708\""), std::string::npos);

    // A page also stays at 200, and the raw markup of the argument must not appear anywhere in it.
    Reply page = run(getVars("/test/fail"));
    EXPECT_EQ(page.status(), "200 OK");
    EXPECT_NE(page.body.find("h&lt;&amp;&gt;"), std::string::npos);
    EXPECT_EQ(page.body.find("h<&>"), std::string::npos);
}

TEST(CimResponse, WithoutErrorTheResponseElementClosesItself) {
    CimXmlData data;
    // A default CimXmlData has no call, so nothing is built whatever the code and text.
    EXPECT_EQ(buildCimResponse(data, 5, "x").str(), "");  // no call
    data.callKind = CimXmlData::kMethodCall;
    data.messageId = "7";
    data.methodName = "Get\"Me";
    // With code 0 the text is left out, the response element closes itself, and the quote in the
    // method name becomes &quot;.
    EXPECT_EQ(buildCimResponse(data, 0, "ignored").str(),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
              "<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\">\r\n"
              "   <MESSAGE ID=\"7\" PROTOCOLVERSION=\"1.0\">\r\n"
              "      <SIMPLERSP>\r\n"
              "         <METHODRESPONSE NAME=\"Get&quot;Me\"/>\r\n"
              "      </SIMPLERSP>\r\n"
              "   </MESSAGE>\r\n"
              "</CIM>");
}

}  // namespace
