// Request dumps in the event log, through the real daemon: a password or pass phrase never
// reaches an entry, however the caller spells its name (case, percent and character references,
// entities, charset parameters, blanks) or wraps its value.
#include <string>
#include <vector>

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

TEST_F(RedactionTest, CimPropertiesWhateverTheirNameSpelling) {
    struct Case {
        std::string property;
        std::string doctype;
    };
    const auto property = [](const std::string& attributes, const std::string& value) {
        return "<PROPERTY " + attributes + " TYPE=\"string\"><VALUE>" + value +
               "</VALUE></PROPERTY>";
    };
    const Case cases[] = {
        {property("NAME=\"srLogin&#80;assword\"", "MARKERF1"), ""},
        {property("NAME=\"srLogin&#x50;assword\"", "MARKERF2"), ""},
        {property("NAME=\"srLoginPass&#119;ord\"", "MARKERF3"), ""},
        {property("NAME = 'srLoginPassword'", "MARKERF4"), ""},
        {property("NAME=\"srLoginPassword\"", "<![CDATA[MARKERF5]]>"), ""},
        {property("NAME=\"srLoginPassword\"", "<!-- c -->MARKERF6"), ""},
        {property("NAME=\"srLogin&pw;\"", "MARKERF7"),
         "<!DOCTYPE CIM [<!ENTITY pw \"Password\">]>"},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property);
        const std::string body = modifyCall(c.property, c.doctype);
        Vars vars = postVars("/cimom", "application/xml; charset=utf-8", body);
        vars.push_back({"HTTP_CIMOPERATION", "MethodCall"});
        const std::string text = logged(vars, body);
        // The agent read the value as the password (not 16 hex digits: the call failed) and
        // logged the request with it left out.
        ASSERT_NE(text.find("<msgid>701</msgid>"), std::string::npos) << text;
        EXPECT_NE(text.find("***"), std::string::npos) << text;
        EXPECT_EQ(text.find("MARKERF" + std::to_string(++index)), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace e2e
