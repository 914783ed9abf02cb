// The body part of request dumps: the same reading as the agent's decides what is secret.
#include "agent/core/requestdump.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/ktlog.h"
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
        // Spellings a reader may decode: UTF-7, references padded with zeros, escapes nested
        // past the rounds decoded, "\\u" escapes.
        {"text/xml", "<CIM><P NAME='srLogin+AFA-assword'>s", ""},
        {"text/xml", "<CIM><P NAME='srLogin+AHAAYQBzAHMAdw-ord'>s", ""},
        {"text/xml", "<CIM><P NAME='srLogin&#x00000000000000050;assword'>s", ""},
        {"text/xml", "<CIM><P NAME='srLogin&#00000000000000080;assword'>s", ""},
        {"text/xml", "<CIM><P NAME='srLogin%252525252550assword'>s", ""},
        {"text/plain", "{\"srLoginPass\\u0077ord\": \"s\"}", ""},
        {"text/plain", "{\"srLoginPass\\u0077ord\": \"s\"}\r\n", ""},
        {"text/plain", "x\r\n+AAAp%61ssword=s", ""},
        // Ordinary text with the characters those escapes use keeps its text.
        {"text/plain", "1+1=2, 50% & \\n\r\n", "1+1=2, 50% & \\n\r\n"},
        {"text/xml", "<CIM><a>C++ &amp;#x41; 100%25", "<CIM><a>C++ &amp;#x41; 100%25"},
    };
    for (const Case& c : cases) {
        const std::string shown = c.shown.empty() ? leftOut(c.body) : c.shown;
        EXPECT_EQ(RequestDump::bodyText(c.body, c.type), shown) << c.type << " " << c.body;
    }
}

}  // namespace

namespace {

// Bytes a log entry holds for a dump text.
std::size_t entryBytes(const std::string& text) { return logDataText(uString(text)).length(); }

TEST(RequestDumpTest, ALogEntryHoldsNoMoreThanTheBoundOfABody) {
    Xml::XercesScope xerces;
    const std::size_t bound = RequestDump::kBodyBound;
    const std::string marker = "\r\n[";
    struct Case {
        const char* name;
        std::string body;
        std::size_t kept;  // bytes of the body the dump keeps
    };
    const Case cases[] = {
        // Text the entry holds as it came: cut at the bound, as always.
        {"plain text at the bound", std::string(bound, 'a'), bound},
        {"plain text over the bound", std::string(bound + 5000, 'a'), bound},
        // Escaped in the entry: six bytes for each "<", five for a line end.
        {"70 KB of <", std::string(70 * 1024, '<'), bound / 6},
        {"small body escaped past the bound", std::string(12 * 1024, '<'), bound / 6},
        {"line ends", std::string(bound / 2, '\n'), bound / 5},
        // Never inside a character: "\xc3\xa9" is one.
        {"two-byte characters",
         [] {
             std::string text;
             for (std::size_t i = 0; i < bound; ++i) text += "\xc3\xa9";
             return text;
         }(),
         bound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string shown = RequestDump::bodyText(c.body, "text/plain");
        const std::string kept = shown.substr(0, shown.rfind(marker));
        EXPECT_EQ(kept, c.body.substr(0, c.kept));
        EXPECT_LE(entryBytes(kept), bound);
        if (c.kept < c.body.size()) {
            EXPECT_EQ(shown.substr(kept.size()),
                      marker + std::to_string(c.body.size() - c.kept) + " more bytes left out]");
        } else {
            EXPECT_EQ(shown, c.body);
        }
    }
}

}  // namespace
