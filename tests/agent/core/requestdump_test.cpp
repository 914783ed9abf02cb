// The body part of request dumps: the same reading as the agent's decides what is secret.
#include "agent/core/requestdump.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/xmlplatform.h"

namespace {

std::string leftOut(const std::string& body) {
    return "[body of " + std::to_string(body.size()) + " bytes left out]";
}

TEST(RequestDumpTest, BodiesAsTheAgentReadsThem) {
    Xml::XercesScope xerces;
    const std::string plainCall =
        "<?xml version=\"1.0\"?>\r\n<CIM><PROPERTY NAME=\"srLoginAccountName\"><VALUE>a &amp; b"
        "</VALUE></PROPERTY><!-- note --></CIM>";
    const std::string utf16Name = std::string("s\0r\0L\0o\0g\0i\0n\0P\0a\0s\0s\0w\0o\0r\0d\0", 30);
    std::string deep = "<a n='password'>";
    for (int i = 0; i < 300; ++i) deep = "<a>" + deep + "</a>";
    struct Case {
        const char* type;
        std::string body;
        std::string shown;
    };
    const Case cases[] = {
        // Read, nothing secret: the body as it came.
        {"text/xml", plainCall, plainCall},
        // Read with secrets: written back from the reading, the secret content left out at any
        // depth, the rest escaped again.
        {"application/xml",
         "<?xml version='1.0' encoding='ISO-8859-1'?><CIM a='&lt;"
         "\xe9'><PROPERTY NAME='srLogin&#80;assword'><VALUE.ARRAY><VALUE>s1<!--s2--><?p s3?>"
         "</VALUE></VALUE.ARRAY></PROPERTY><PARAMVALUE NAME=\"x\"/><x:Passphrase xmlns:x=\"u\">"
         "<![CDATA[s4]]></x:Passphrase><in name=\"Key&quot;\" password=\"s5\">t</in></CIM>",
         "<CIM a=\"&lt;\xc3\xa9\"><PROPERTY "
         "NAME=\"srLoginPassword\"><VALUE.ARRAY><VALUE>***<!--***-->"
         "<?p ***?></VALUE></VALUE.ARRAY></PROPERTY><PARAMVALUE NAME=\"x\"/><x:Passphrase "
         "xmlns:x=\"u\"><![CDATA[***]]></x:Passphrase><in name=\"Key&quot;\" password=\"***\">t"
         "</in></CIM>"},
        // Not read: no text when it names a secret field in any spelling.
        {"text/xml", "<CIM><PROPERTY NAME='srLoginPassword'><VALUE>s</VALUE>", ""},
        {"text/xml", "<CIM><P NAME='SRLOGIN%2550ASSWORD'>s", ""},
        {"text/xml", "<CIM><P NAME='srLogin&amp;#x50;assword'>s", ""},
        {"text/xml", "<!DOCTYPE a [<!ENTITY p \"Pass\"><!ENTITY w \"word\">]><a n='&p;&w;'>s", ""},
        {"text/plain", utf16Name, ""},
        // Refused by the reader of a caller's body: an internal subset, nesting past the limit.
        {"text/xml", "<!DOCTYPE a [<!ATTLIST a NAME CDATA 'srLoginPassword'>]><a>s</a>", ""},
        {"text/xml", "<!DOCTYPE a [<!ELEMENT a ANY>]><a>s</a>",
         "<!DOCTYPE a [<!ELEMENT a ANY>]><a>s</a>"},
        {"text/xml", deep, ""},
        {"text/xml", "<CIM><a>no secret here", "<CIM><a>no secret here"},
        // Forms: secret values left out under any media type; a body of another shape keeps its
        // text only when no other pair names a secret.
        {"text/plain", "a=1&srLoginPassword=s&b=%41", "a=1&srLoginPassword=***&b=%41"},
        {"", "srLogin%2550x=kept", "srLogin%2550x=kept"},
        {"application/x-www-form-urlencoded", "srLoginPassword=my secret", "srLoginPassword=***"},
        {"application/x-www-form-urlencoded", "note=my password is s&x=1", ""},
        {"application/x-www-form-urlencoded", "x=1&my+password+s", "x=1&***"},
        {"text/plain", "srLoginMode=x\r\nsrLoginPassword=s\r\n", ""},
        {"text/plain", "a = b\r\n", "a = b\r\n"},
    };
    for (const Case& c : cases) {
        const std::string shown = c.shown.empty() ? leftOut(c.body) : c.shown;
        EXPECT_EQ(RequestDump::bodyText(c.body, c.type), shown) << c.type << " " << c.body;
    }
}

}  // namespace
