// Request dumps in the event log, through the real daemon: a password or pass phrase never
// reaches an entry, however the caller spells its name (case, percent and character references,
// entities, charset parameters, blanks), wraps its value in markup or labels the body.
#include <string>
#include <utility>
#include <vector>

#include "foundation/smcfg.h"
#include "tests/e2e/daemonfixture.h"

namespace e2e {
namespace {

class RedactionTest : public DaemonTest {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(start({{"QVKTATIMESCALE", "0.02"}})); }

    // Sends the request and gives the log text it added.
    std::string logged(const Vars& vars, const std::string& body) {
        const std::size_t before = logText().size();
        request(vars, {body});
        return logText().substr(before);
    }
};

Vars cimVars(const std::string& body) {
    Vars vars = postVars("/cimom", "application/xml; charset=utf-8", body);
    vars.push_back({"HTTP_CIMOPERATION", "MethodCall"});
    return vars;
}

// The body cut before its first end tag: no well-formed document.
std::string unclosed(const std::string& body) { return body.substr(0, body.find("</")); }

// The DES hex form of a text under this installation's key, as the management host sends it.
std::string desHex(const std::string& text) {
    SmCfg crypt(nullptr);
    crypt.getSettings().set("x", text);
    crypt.encryptValue("x");
    return crypt.getValue("x").str();
}

std::string modifyCall(const std::string& property, const std::string& doctype = "") {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>" + doctype +
           "<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\"><MESSAGE ID=\"5\" PROTOCOLVERSION=\"1.0\">"
           "<SIMPLEREQ><IMETHODCALL NAME=\"ModifyInstance\"><IPARAMVALUE "
           "NAME=\"ModifiedInstance\"><VALUE.NAMEDINSTANCE><INSTANCE>" +
           property + "</INSTANCE></VALUE.NAMEDINSTANCE></IPARAMVALUE></IMETHODCALL></SIMPLEREQ>" +
           "</MESSAGE></CIM>";
}

TEST_F(RedactionTest, FormBodiesWhateverTheirTypeAndNameSpelling) {
    struct Case {
        const char* type;
        std::string body;
        std::vector<const char*> markers;
    };
    const Case cases[] = {
        {"application/x-www-form-urlencoded;charset=UTF-8",
         "user=bob&srLoginPassword=MARKA1&ssoPassphrase=MARKA2",
         {"MARKA1", "MARKA2"}},
        {"Application/X-WWW-Form-URLEncoded",
         "SRLOGINPASSWORD=MARKB1&SsoPassPhrase=MARKB2",
         {"MARKB1", "MARKB2"}},
        {" application/x-www-form-urlencoded ; charset=utf-8",
         "srLogin%50assword=MARKC1&sso%70assphrase=MARKC2&srLogin%2550x=kept",
         {"MARKC1", "MARKC2"}},
        {"application/x-www-form-urlencoded", "srLoginPassword%3DMARKD1&x=1", {"MARKD1"}},
        {"application/x-www-form-urlencoded",
         "+srLoginPassword=MARKE1&ssoPass%20phrase=x",
         {"MARKE1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type + std::string(" ") + c.body);
        const std::string text = logged(postVars("/ktagent/nosuchpage", c.type, c.body), c.body);
        // The road wrote its entry with the dump, which names the fields but not their values.
        ASSERT_NE(text.find("<msgid>701</msgid>"), std::string::npos) << text;
        EXPECT_NE(text.find("=***"), std::string::npos) << text;
        for (const char* marker : c.markers)
            EXPECT_EQ(text.find(marker), std::string::npos) << text;
    }
    EXPECT_NE(logText().find("srLogin%2550x=kept"), std::string::npos);
}

// The password as the CIM handler reads it (the first VALUE below a PROPERTY of that NAME, after
// every decoding the parser applies) never reaches the entry of the failed call, however the
// markup wraps it; a body the agent cannot read is logged without its text when that names a
// secret field. A plain change still saves the password.
TEST_F(RedactionTest, CimPasswordsAsTheAgentReadsThem) {
    struct Case {
        std::string body;
        const char* marker;
    };
    const auto property = [](const std::string& attributes, const std::string& content) {
        return "<PROPERTY " + attributes + " TYPE=\"string\">" + content + "</PROPERTY>";
    };
    const std::string password = "NAME=\"srLoginPassword\"";
    const Case cases[] = {
        // Markup that once fooled a scan of the text.
        {modifyCall("<!-- x=\" -->" + property(password, "<VALUE>MARKG1</VALUE>")), "MARKG1"},
        {modifyCall(property(password, "<VALUE.ARRAY><VALUE>MARKG2</VALUE></VALUE.ARRAY>")),
         "MARKG2"},
        {modifyCall(property(password, "<value/><VALUE>MARKG3</VALUE>")), "MARKG3"},
        {modifyCall(property("", "<VALUE>MARKG4</VALUE>"),
                    "<!DOCTYPE CIM [<!ATTLIST PROPERTY NAME CDATA \"srLoginPassword\">]>"),
         "MARKG4"},
        // Names and values in the parser's other spellings.
        {modifyCall(property("NAME=\"srLogin&#80;assword\"", "<VALUE>MARKG5</VALUE>")), "MARKG5"},
        {modifyCall(property("NAME=\"srLoginPass&#119;ord\"", "<VALUE>MARKG6</VALUE>")), "MARKG6"},
        {modifyCall(property("NAME = 'SRLOGINPASSWORD'", "<VALUE>MARKG7</VALUE>")), "MARKG7"},
        {modifyCall(property(password, "<VALUE><![CDATA[MARKG8]]></VALUE>")), "MARKG8"},
        {modifyCall(property(password, "<VALUE><!--MARKG9--></VALUE>")), "MARKG9"},
        {modifyCall(property(password, "<VALUE><!-- c -->MARKGA</VALUE>")), "MARKGA"},
        // Other named values hold secrets too.
        {modifyCall(property(password, "<VALUE>MARKGB</VALUE>") +
                    "<PARAMVALUE NAME=\"keyPassphrase\"><VALUE>MARKGB</VALUE></PARAMVALUE>"),
         "MARKGB"},
        {modifyCall(property("NAME=\"srLogin&pw;\"", "<VALUE>MARKGC</VALUE>"),
                    "<!DOCTYPE CIM [<!ENTITY pw \"Pass&#119;ord\">]>"),
         "MARKGC"},
        // Bodies the agent cannot read: no text when it names the field in any spelling.
        {unclosed(modifyCall(property(password, "<VALUE>MARKGD</VALUE>"))), "MARKGD"},
        {"<CIM><PROPERTY NAME='srLogin%50assword'><VALUE>MARKGE</VALUE></PROPERTY>", "MARKGE"},
        {"<CIM><PROPERTY NAME='srLogin&amp;#80;assword'><VALUE>MARKGF</VALUE></CIM>", "MARKGF"},
        {"<CIM><PROPERTY NAME='srLogin+AFA-assword'><VALUE>MARKGG</VALUE></CIM>", "MARKGG"},
        {"<CIM><PROPERTY NAME='srLogin&#00000000000000080;assword'><VALUE>MARKGH</VALUE></CIM>",
         "MARKGH"},
        {"<CIM><PROPERTY NAME='srLogin%252525252550assword'><VALUE>MARKGI</VALUE></CIM>", "MARKGI"},
        {"<CIM><PROPERTY NAME='srLoginPass\\u0077ord'><VALUE>MARKGJ</VALUE></CIM>", "MARKGJ"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const std::string text = logged(cimVars(c.body), c.body);
        ASSERT_NE(text.find("<msgid>701</msgid>"), std::string::npos) << text;
        EXPECT_EQ(text.find(c.marker), std::string::npos) << text;
    }

    // The entry shows what was read, the password left out (the log keeps "<" and ">" as
    // character references).
    std::string text = logged(cimVars(cases[1].body), cases[1].body);
    for (const auto& [reference, c] : {std::pair{"&#x3C;", "<"}, std::pair{"&#x3E;", ">"}})
        for (std::size_t at; (at = text.find(reference)) != std::string::npos;)
            text.replace(at, 6, c);
    EXPECT_NE(text.find("<PROPERTY NAME=\"srLoginPassword\" TYPE=\"***\"><VALUE.ARRAY><VALUE>"
                        "***</VALUE></VALUE.ARRAY></PROPERTY>"),
              std::string::npos)
        << text;

    // A plain change still saves the password.
    const std::string change =
        modifyCall(property(password, "<VALUE>" + desHex("plain pw") + "</VALUE>"));
    const cgifront::Reply r = request(cimVars(change), {change});
    EXPECT_EQ(r.body.find("ERROR"), std::string::npos) << r.body;
    EXPECT_EQ(SmCfg(nullptr).getValue("srLoginPassword").str(), "plain pw");
}

// A form posted under another media type, or none, is dumped with the form redaction; a body of
// another shape that names a secret field is dumped without its text.
TEST_F(RedactionTest, FormsUnderOtherMediaTypes) {
    struct Case {
        const char* type;  // nullptr: no content type at all
        std::string body;
        const char* marker;
        const char* kept;  // a part of the body the dump keeps, or nullptr
    };
    const Case cases[] = {
        {"text/plain", "user=bob&srLoginPassword=MARKH1", "MARKH1", "user=bob&srLoginPassword=***"},
        {"text/plain;charset=UTF-8", "srLogin%50assword=MARKH2&x=1", "MARKH2", "&x=1"},
        {nullptr, "a=1&ssoPassphrase=MARKH3", "MARKH3", "a=1&ssoPassphrase=***"},
        {"", "srLoginPassword=MARKH4", "MARKH4", "srLoginPassword=***"},
        {"multipart/form-data; boundary=XyZ",
         "--XyZ\r\nContent-Disposition: form-data; name=\"srLoginPassword\"\r\n\r\nMARKH5\r\n"
         "--XyZ--\r\n",
         "MARKH5", nullptr},
        {"text/plain", "srLoginMode=x\r\nsrLoginPassword=MARKH6\r\n", "MARKH6", nullptr},
        {"application/json", "{\"srLoginPassword\": \"MARKH7\"}", "MARKH7", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        Vars vars = postVars("/ktagent/nosuchpage", c.type ? c.type : "", c.body);
        if (!c.type) vars.erase(vars.begin() + 2);  // CONTENT_TYPE
        const std::string text = logged(vars, c.body);
        ASSERT_NE(text.find("<msgid>701</msgid>"), std::string::npos) << text;
        EXPECT_EQ(text.find(c.marker), std::string::npos) << text;
        if (c.kept) {
            EXPECT_NE(text.find(c.kept), std::string::npos) << text;
        } else {
            EXPECT_NE(text.find("[body of " + std::to_string(c.body.size()) + " bytes left out]"),
                      std::string::npos)
                << text;
        }
    }
}

// Everything a secret element holds, the attributes beside the one naming it, instructions named
// like a password and pass phrases in bodies the agent cannot read stay out of the log, on the
// roads a caller without rights reaches; a body cut at its first byte that is no UTF-8 says so.
TEST_F(RedactionTest, SecretElementsInstructionsAndPassPhrases) {
    const std::string method = "<method name=\"GetVersion\" type=\"call\"><input>";
    struct Case {
        Vars vars;
        std::string body;
    };
    const auto xml = [&](const std::string& inner) {
        const std::string body = method + inner + "</input></method>";
        return Case{postVars("/ktagent", "text/xml", body, ""), body};
    };
    const auto other = [](const char* type, const std::string& body) {
        return Case{postVars("/ktagent/nosuchpage", type, body, ""), body};
    };
    const std::string cim = modifyCall("<PROPERTY NAME=\"srLoginPassword\" VALUE=\"MARKJ1\"/>");
    Vars rightlessCim = postVars("/cimom", "application/xml", cim, "");
    rightlessCim.push_back({"HTTP_CIMOPERATION", "MethodCall"});
    const Case cases[] = {
        {rightlessCim, cim},
        xml("<password><v a=\"MARKJ2\"><w b='MARKJ2'/></v><!--MARKJ2--></password>"),
        xml("<?password MARKJ3?><?ssoPassphrase MARKJ3?>"),
        other("application/json", "{\"ssoPassphrase\": \"MARKJ4\"}"),
        other("text/plain", "sso_passphrase MARKJ5"),
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const std::string text = logged(c.vars, c.body);
        ASSERT_NE(text.find("<msgid>70"), std::string::npos) << text;
        EXPECT_EQ(text.find("MARKJ"), std::string::npos) << text;
    }

    // "<?xml" in EBCDIC, not well-formed: two bytes read as ASCII, then none as UTF-8. (The log
    // shows the line end as "<br/>".)
    const std::string ebcdic = "\x4c\x6f\xa7\x94\x93";
    const Case unreadable = other("text/plain", "ok " + ebcdic);
    const std::string text = logged(unreadable.vars, unreadable.body);
    EXPECT_NE(text.find("ok Lo<br/>[3 more bytes left out]"), std::string::npos) << text;
}

}  // namespace
}  // namespace e2e
