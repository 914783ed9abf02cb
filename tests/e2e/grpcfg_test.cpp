// CIM-XML group configuration through the real daemon: the settings as an instance (password in
// DES hex form), ModifyInstance's results, records and syslog lines, and concurrent changes.
#include <filesystem>
#include <string>
#include <thread>
#include <vector>
#include <xercesc/dom/DOM.hpp>

#include "foundation/clock.h"
#include "foundation/hostinfo.h"
#include "foundation/smcfg.h"
#include "foundation/xmlplatform.h"
#include "tests/e2e/daemonfixture.h"
#include "tests/support/mgmthost.h"
#include "tests/support/tempdir.h"
#include "tests/support/xmldoc.h"

namespace e2e {
namespace {

using testsupport::readFile;
using testsupport::XmlDoc;

const char kInfoLine[] = "ktagent: Type: 4 - Event ID: 1073741877  https://";
const char kErrorLine[] = "ktagent: Type: 1 - Event ID: 3221225975  https://";

using Properties = std::vector<std::pair<std::string, std::string>>;

// A CIM-XML call; `kind` is "METHODCALL" or "IMETHODCALL".
std::string cimCall(const std::string& method, const std::string& inner,
                    const std::string& kind = "IMETHODCALL", const std::string& id = "1001") {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\">"
           "<MESSAGE ID=\"" +
           id + "\" PROTOCOLVERSION=\"1.0\"><SIMPLEREQ><" + kind + " NAME=\"" + method + "\">" +
           inner + "</" + kind + "></SIMPLEREQ></MESSAGE></CIM>";
}

std::string instance(const Properties& properties) {
    std::string text = "<IPARAMVALUE NAME=\"ModifiedInstance\"><VALUE.NAMEDINSTANCE><INSTANCE>";
    for (const auto& [name, value] : properties)
        text += "<PROPERTY NAME=\"" + name + "\" TYPE=\"string\"><VALUE>" + value +
                "</VALUE></PROPERTY>";
    return text + "</INSTANCE></VALUE.NAMEDINSTANCE></IPARAMVALUE>";
}

// The reply text buildCimResponse makes.
std::string cimReply(const std::string& id, const std::string& tag, const std::string& method,
                     int code = 0, const std::string& description = "") {
    std::string text =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<CIM CIMVERSION=\"2.0\" "
        "DTDVERSION=\"2.0\">\r\n   <MESSAGE ID=\"" +
        id + "\" PROTOCOLVERSION=\"1.0\">\r\n      <SIMPLERSP>\r\n";
    if (code == 0) {
        text += "         <" + tag + " NAME=\"" + method + "\"/>\r\n";
    } else {
        text += "         <" + tag + " NAME=\"" + method + "\">\r\n            <ERROR CODE=\"" +
                std::to_string(code) + "\" DESCRIPTION=\"" + description + "\" />\r\n         </" +
                tag + ">\r\n";
    }
    return text + "      </SIMPLERSP>\r\n   </MESSAGE>\r\n</CIM>";
}

std::string value(const char* key) { return SmCfg(nullptr).getValue(key).str(); }

class GrpCfgTest : public DaemonTest {
protected:
    // The inventory refresh meets no host agent: its waits scaled down.
    void SetUp() override { startAgent({{"QVKTATIMESCALE", "0.02"}}); }

    void startAgent(const Vars& env = {}) {
        ASSERT_NO_FATAL_FAILURE(start(env));
        // The daemon wrote the default settings at its start.
        settingsBefore_ = readFile(etc("ktagent.conf"));
    }

    // The DES hex form of a text under this installation's key, as EnumerateInstances shows it.
    static std::string desHex(const std::string& text) {
        SmCfg crypt(nullptr);
        crypt.getSettings().set("x", text);
        crypt.encryptValue("x");
        return crypt.getValue("x").str();
    }

    cgifront::Reply cim(const std::string& body, const std::string& rights = kReadWriteRights) {
        Vars vars = postVars("/cimom", "application/xml", body, rights);
        vars.push_back({"HTTP_CIMOPERATION", "MethodCall"});
        vars.push_back({"HTTP_QVWRX_USER", "operator1"});
        return request(vars, {body});
    }

    cgifront::Reply modify(const Properties& properties, const std::string& kind = "IMETHODCALL") {
        return cim(cimCall("ModifyInstance", instance(properties), kind));
    }
    // The same with a reply wait of its own.
    cgifront::Reply modify(const Properties& properties, int waitMs) {
        const std::string body = cimCall("ModifyInstance", instance(properties));
        cgifront::Request request;
        request.vars = postVars("/cimom", "application/xml", body);
        request.vars.push_back({"HTTP_CIMOPERATION", "MethodCall"});
        request.data = {body};
        cgifront::FrontEnd frontEnd;
        cgifront::Reply reply;
        EXPECT_TRUE(frontEnd.exchange(request, reply, waitMs)) << frontEnd.error();
        return reply;
    }

    // The PROPERTY elements of an EnumerateInstances reply, by name.
    Properties enumerate(std::string* body = nullptr, const std::string& id = "1001") {
        cgifront::Reply r = cim(cimCall("EnumerateInstances", "", "IMETHODCALL", id));
        EXPECT_EQ(r.status(), 200);
        EXPECT_EQ(r.headerValue("Content-type"), "text/xml");
        if (body) *body = r.body;
        Properties found;
        XmlDoc doc(r.body);
        if (!doc.doc()) {
            ADD_FAILURE() << r.body;
            return found;
        }
        xercesc::DOMNodeList* list = doc.doc()->getElementsByTagName(u"PROPERTY");
        for (XMLSize_t i = 0; i < list->getLength(); ++i) {
            auto* p = static_cast<xercesc::DOMElement*>(list->item(i));
            const xercesc::DOMNodeList* values = p->getElementsByTagName(u"VALUE");
            found.push_back({Xml::fromXmlCh(p->getAttribute(u"NAME")).str(),
                             values->getLength() == 0
                                 ? std::string("<no VALUE>")
                                 : Xml::fromXmlCh(values->item(0)->getTextContent()).str()});
        }
        return found;
    }

    static std::string find(const Properties& properties, const std::string& name) {
        for (const auto& [n, v] : properties)
            if (n == name) return v;
        return "<absent>";
    }

    void setSetting(const char* key, const char* text) {
        SmCfg settings(nullptr);
        settings.setValue(key, text);
        ASSERT_TRUE(settings.save());
        settingsBefore_ = readFile(etc("ktagent.conf"));
    }

    std::string settingsBefore_;
};

TEST_F(GrpCfgTest, EnumerateShowsTheSettingsAndTheyGoBackUnchanged) {
    setSetting("ktLogPageSize", "");
    std::string body;
    const Properties shown = enumerate(&body, "7&lt;8");
    ASSERT_EQ(shown.size(), 9u) << body;
    EXPECT_NE(body.find("<MESSAGE ID=\"7&lt;8\""), std::string::npos) << body;
    EXPECT_NE(body.find("<IMETHODRESPONSE NAME=\"EnumerateInstances\""), std::string::npos);
    // An empty password is one enciphered block: only the NUL byte.
    const std::string hex = find(shown, "srLoginPassword");
    EXPECT_EQ(hex.size(), 16u);
    EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos) << hex;
    EXPECT_EQ(find(shown, "ktLogPageSize"), "25");
    EXPECT_EQ(find(shown, "ktLogAgingDays"), "90");
    // Nothing is saved.
    EXPECT_EQ(readFile(etc("ktagent.conf")), settingsBefore_);
    EXPECT_EQ(value("ktLogPageSize"), "");
    EXPECT_NE(syslogText().find(kInfoLine), std::string::npos) << syslogText();

    // Sent back as it came, everything stays as it was; the password decrypts to empty.
    cgifront::Reply r = modify(shown);
    EXPECT_EQ(r.body, cimReply("1001", "IMETHODRESPONSE", "ModifyInstance"));
    EXPECT_EQ(value("srLoginPassword"), "");
    EXPECT_EQ(value("ktLogPageSize"), "25");
    EXPECT_NE(logText().find("<msgid>51</msgid>"), std::string::npos);

    // A stored password shows only enciphered, and comes back intact.
    setSetting("srLoginPassword", "s3cret-passw0rd");
    const Properties again = enumerate(&body);
    EXPECT_EQ(body.find("s3cret"), std::string::npos);
    EXPECT_EQ(find(again, "srLoginPassword").size(), 32u);
    modify({{"srLoginPassword", find(again, "srLoginPassword")}});
    EXPECT_EQ(value("srLoginPassword"), "s3cret-passw0rd");

    // Markup characters, quotes, tabs and line ends read back as stored, in the value and in
    // the message id; an empty value keeps its end tag, which some clients need.
    const char kOdd[] = "a<b>&amp;\"'\tc\r\nd\re \xC3\xA9 ]]>";
    setSetting("referenceBundlekit", kOdd);
    const Properties odd = enumerate(&body, "i&quot;d&#9;&#13;&lt;");
    EXPECT_EQ(find(odd, "referenceBundlekit"), kOdd) << body;
    EXPECT_NE(body.find("<MESSAGE ID=\"i&quot;d&#9;&#13;&lt;\""), std::string::npos) << body;
    EXPECT_NE(body.find("<VALUE></VALUE>"), std::string::npos) << body;
    EXPECT_EQ(body.find("<VALUE/>"), std::string::npos) << body;
}

TEST_F(GrpCfgTest, ModifyAppliesThePropertiesAndRecordsTheChange) {
    const std::string pwHex = desHex("pw&1");

    // Keys in any case, a later property over an earlier one, a PROPERTY without VALUE, names
    // that are no keys, an IPv6 repository in brackets; lower-case hex is accepted.
    std::string inner = instance({{"referencebundlekit", "first"},
                                  {"referenceBundlekit", "ref&amp;2"},
                                  {"srloginpassword", std::string(pwHex)},
                                  {"srLoginAccountName", "acct"},
                                  {"ktLogAgingDays", "30"},
                                  {"noSuchKey", "x"},
                                  {"", "y"}});
    inner.insert(inner.find("</INSTANCE>"), "<PROPERTY NAME=\"mandatorySP\"/>");
    setSetting("mandatorySP", "was-set");
    cgifront::Reply r = cim(cimCall("ModifyInstance", inner, "METHODCALL", " 9 9&#9;"));
    EXPECT_EQ(r.body, cimReply(" 9 9\t", "METHODRESPONSE", "ModifyInstance"));
    EXPECT_EQ(value("referenceBundlekit"), "ref&2");
    EXPECT_EQ(value("srLoginPassword"), "pw&1");
    EXPECT_EQ(value("srLoginAccountName"), "acct");
    EXPECT_EQ(value("mandatorySP"), "");
    EXPECT_EQ(value("ktLogAgingDays"), "30");

    // The change record in the request's task (the message id without blanks).
    const std::string log = logText();
    const std::size_t entry = log.find("<taskid>99</taskid><msgid>51</msgid>");
    ASSERT_NE(entry, std::string::npos) << log;
    const std::size_t start = log.rfind("<entry", entry);
    const std::string record = log.substr(start, log.find("</entry>", entry) - start);
    EXPECT_NE(record.find("<userId>operator1</userId>"), std::string::npos) << record;
    for (const char* text : {"Log settings before the change: aging 90 days, page size 25.",
                             "Log settings after the change: aging 30 days, page size 25.",
                             "Settings before the change: repository , reference bundle .",
                             "Settings after the change: repository , reference bundle ref&2."})
        EXPECT_NE(record.find(text), std::string::npos) << text << "\n" << record;
    EXPECT_NE(syslogText().find(std::string(kInfoLine) + OsUtil::getHostName().str() +
                                ":7443/cgi-bin/ktagent/cgi?legacyuri=/ktagent/log&taskid=99"),
              std::string::npos)
        << syslogText();

    // Login by certificate clears the account and password, whatever the request sent.
    r = modify({{"srLoginAccountName", "other"}, {"usernamepassword", "NO"}});
    EXPECT_EQ(r.body, cimReply("1001", "IMETHODRESPONSE", "ModifyInstance"));
    EXPECT_EQ(value("srLoginAccountName"), "");
    EXPECT_EQ(value("srLoginPassword"), "");
    EXPECT_EQ(value("usernamepassword"), "NO");
}

TEST_F(GrpCfgTest, ModifyFailuresSaveNothing) {
    struct Case {
        Properties properties;
        int code;
        std::string description;
        const char* logged;
        const char* syslog;
    };
    const Case cases[] = {
        {{{"ktLogPageSize", "5"}, {"softwareRepository", "no-such-host.invalid"}},
         4,
         "The repository no-such-host.invalid cannot be resolved or refused the connection.",
         "<msgid>502</msgid>",
         kInfoLine},
        // An IPv6 address is stored in brackets but resolved without them.
        {{{"softwareRepository", "fe80::zz"}},
         4,
         "The repository fe80::zz cannot be resolved or refused the connection.",
         "<msgid>502</msgid>",
         kInfoLine},
        {{{"ktLogPageSize", "5"}, {"srLoginPassword", "0123456789ABCDE"}},
         1,
         "An XML or stylesheet error occurred.",
         "<msgid>701</msgid>",
         kErrorLine},
        {{{"ktLogPageSize", "5"}, {"srLoginPassword", "0123456789ABCDEG"}},
         1,
         "An XML or stylesheet error occurred.",
         "<msgid>701</msgid>",
         kErrorLine},
    };
    for (const Case& c : cases) {
        const std::size_t logBefore = logText().size();
        const std::size_t syslogBefore = syslogText().size();
        cgifront::Reply r = modify(c.properties);
        EXPECT_EQ(r.status(), 200);
        EXPECT_EQ(r.body,
                  cimReply("1001", "IMETHODRESPONSE", "ModifyInstance", c.code, c.description));
        EXPECT_EQ(readFile(etc("ktagent.conf")), settingsBefore_);
        const std::string logged = logText().substr(logBefore);
        EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
        EXPECT_EQ(logged.find("<msgid>51</msgid>"), std::string::npos);
        // The request dump of a failure shows the request, but no password.
        EXPECT_EQ(logged.find("0123456789ABCDE"), std::string::npos) << logged;
        if (c.code == 1) {
            EXPECT_NE(logged.find("srLoginPassword"), std::string::npos) << logged;
            EXPECT_NE(logged.find("***"), std::string::npos) << logged;
        }
        EXPECT_EQ(syslogText().substr(syslogBefore).rfind(c.syslog, 0), 0u)
            << syslogText().substr(syslogBefore);
    }
}

TEST_F(GrpCfgTest, EnumerateWithoutItsStylesheetAnswersAnError) {
    std::filesystem::remove(etc("sm/xsl/cfgcim.xsl"));
    cgifront::Reply r = cim(cimCall("EnumerateInstances", ""));
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(r.body, cimReply("1001", "IMETHODRESPONSE", "EnumerateInstances", 1,
                               "An XML or stylesheet error occurred."));
    EXPECT_NE(logText().find("<msgid>701</msgid>"), std::string::npos);
    EXPECT_NE(syslogText().find(kErrorLine), std::string::npos) << syslogText();
}

TEST_F(GrpCfgTest, ApplyToAllAndTheAccessCheck) {
    cgifront::Reply r = cim(cimCall("ApplyToAll", "<anything/>", "METHODCALL", "5"));
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(r.body, cimReply("5", "METHODRESPONSE", "ApplyToAll"));

    // A read-only caller reaches none of the three.
    for (const char* method : {"EnumerateInstances", "ModifyInstance", "ApplyToAll"}) {
        cgifront::Reply denied =
            cim(cimCall(method, instance({{"ktLogPageSize", "7"}})), kReadOnlyRights);
        EXPECT_EQ(denied.status(), 403) << method;
        EXPECT_NE(denied.body.find("CODE=\"702\""), std::string::npos) << denied.body;
    }
    EXPECT_EQ(readFile(etc("ktagent.conf")), settingsBefore_);
}

TEST_F(GrpCfgTest, ConcurrentModifiesKeepEveryChange) {
    const std::vector<std::string> keys = {"referenceBundlekit", "versionsMatchSP",
                                           "mandatorySP",        "ktLogPageSize",
                                           "ktLogAgingDays",     "srLoginAccountName"};
    constexpr int kRounds = 4;
    std::vector<std::thread> threads;
    for (const std::string& key : keys) {
        threads.emplace_back([this, key]() {
            for (int round = 1; round <= kRounds; ++round) {
                cgifront::Reply r = modify({{key, key + std::to_string(round)}});
                EXPECT_EQ(r.body, cimReply("1001", "IMETHODRESPONSE", "ModifyInstance"));
            }
        });
    }
    for (std::thread& t : threads) t.join();
    SmCfg settings(nullptr);
    for (const std::string& key : keys)
        EXPECT_EQ(settings.getValue(key).str(), key + std::to_string(kRounds)) << key;
}

// The repository check against the stand-in repository over TLS, with its failure switches.
class GrpCfgRepositoryTest : public GrpCfgTest {
protected:
    void SetUp() override {
        work_ = std::make_unique<testsupport::TempDir>("kta-e2e-cim");
        testsupport::writeFile(work_->sub("offer.json"), "{}");
        testsupport::MgmtHostOptions options;
        options.fixedPorts = true;
        options.extraArgs = {"--catalog-offer", work_->sub("offer.json")};
        host_ = std::make_unique<testsupport::MgmtHost>(work_->path(), options);
        testsupport::writeFile(root_.under("/opt/qv/qvwrx/data/webapp-data/ktagent/clientca.pem"),
                               readFile(testsupport::MgmtHost::certsDir() + "/clientca.pem"));
        // Waits of the silent host agents and of the client library scaled down.
        startAgent({{"QVKTATIMESCALE", "0.05"}});
    }
    void TearDown() override { host_.reset(); }

    // Every switch the cases change, at its working value; a case's own values follow.
    static constexpr const char* kDefaults =
        "version-protected=401&status-page-status=200&version-status=200&catalog-answer=ok&";

    void configure(const std::string& query) {
        std::string out;
        OsUtil::runProcessOutput(
            {"/usr/bin/curl", "-s", "--cacert", testsupport::MgmtHost::certsDir() + "/clientca.pem",
             host_->httpsUrl(std::string("/_config?reset=1&") + kDefaults + query)},
            out);
    }

    Properties login(const std::string& password) {
        return {{"softwareRepository", host_->address()},
                {"srLoginAccountName", "admin"},
                {"srLoginPassword", desHex(password)},
                {"usernamepassword", "yes"},
                {"ktLogPageSize", "11"}};
    }

    std::unique_ptr<testsupport::TempDir> work_;
    std::unique_ptr<testsupport::MgmtHost> host_;
};

TEST_F(GrpCfgRepositoryTest, TheCheckDecidesWhetherTheSettingsAreSaved) {
    const std::string notReachable =
        "The repository " + host_->address() + " cannot be resolved or refused the connection.";
    const std::string checkFailed = "The check of the repository " + host_->address() + " failed.";
    struct Case {
        std::string config, password;
        int code;
        std::string description;
    };
    const Case cases[] = {
        {"", "wrong", 4, checkFailed},
        {"status-page-status=500", "secret", 4, notReachable},
        // Logged in, yet neither path answers (the logout between them ends the session, so the
        // second path logs in again): the repository refused.
        {"version-status=404", "secret", 4, notReachable},
        {"catalog-answer=500", "secret", 1, "The settings were not saved."},
        // A repository that never answers: the reply still comes, within the client's time-outs.
        {"catalog-answer=silent", "secret", 1, "The settings were not saved."},
        {"", "secret", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        configure(c.config);
        const std::string before = readFile(etc("ktagent.conf"));
        const std::size_t logBefore = logText().size();
        // A reply at all shows that a silent repository was given up, after the client's
        // receive time-out (15 s at this scale).
        cgifront::Reply r = modify(login(c.password), 60000);
        EXPECT_EQ(r.body,
                  cimReply("1001", "IMETHODRESPONSE", "ModifyInstance", c.code, c.description));
        const std::string logged = logText().substr(logBefore);
        if (c.code == 0) {
            EXPECT_NE(logged.find("<msgid>51</msgid>"), std::string::npos);
            EXPECT_EQ(value("softwareRepository"), host_->address());
            EXPECT_EQ(value("srLoginPassword"), "secret");
            EXPECT_EQ(value("ktLogPageSize"), "11");
        } else {
            EXPECT_NE(logged.find("<msgid>502</msgid>"), std::string::npos) << logged;
            EXPECT_EQ(readFile(etc("ktagent.conf")), before);
        }
        EXPECT_EQ(logged.find("secret"), std::string::npos) << logged;
    }
    // The login of the check was made afresh: a logout went to the repository first.
    bool loggedOut = false;
    for (const std::string& request : host_->requests())
        loggedOut = loggedOut || request.find("logout") != std::string::npos;
    EXPECT_TRUE(loggedOut);
}

}  // namespace
}  // namespace e2e
