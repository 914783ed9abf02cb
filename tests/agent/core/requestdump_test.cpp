// The body part of request dumps: the same reading as the agent's decides what is secret.
#include "agent/core/requestdump.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <random>
#include <string>
#include <vector>
#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>

#include "agent/core/requestbody.h"
#include "foundation/ktlog.h"
#include "foundation/outsidexml.h"
#include "foundation/strutil.h"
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

namespace {

// The tree's reading of a body written back with the secrets left out: the parsed document walked
// node by node, as a dump was written before bodies were read event by event.
class TreeWriter {
public:
    // "" when the body is no well-formed document.
    std::string write(const std::string& body) {
        Xml::OutsideDomParser parser(Xml::OutsideSource::kCaller);
        parser.setValidationScheme(xercesc::XercesDOMParser::Val_Auto);
        parser.setDoNamespaces(true);
        postXmlErrHandler fatalOnly;
        parser.setErrorHandler(&fatalOnly);
        xercesc::MemBufInputSource source(reinterpret_cast<const XMLByte*>(body.data()),
                                          body.size(), "body");
        try {
            parser.parse(source);
        } catch (...) {
            return "";
        }
        out_.clear();
        for (const xercesc::DOMNode* n = parser.getDocument()->getFirstChild(); n;
             n = n->getNextSibling())
            node(n, false);
        return out_;
    }

private:
    static std::string utf8(const XMLCh* text) { return Xml::fromXmlCh(text).str(); }
    static std::string local(const std::string& name) { return name.substr(name.rfind(':') + 1); }
    static bool secret(const std::string& name) { return RequestDump::isSecretName(name); }
    static bool naming(const xercesc::DOMNode* a) {
        return strcasecmp(local(utf8(a->getNodeName())).c_str(), "name") == 0 &&
               secret(utf8(a->getNodeValue()));
    }

    void node(const xercesc::DOMNode* n, bool inside) {
        const std::string value = inside ? "***" : utf8(n->getNodeValue());
        switch (n->getNodeType()) {
            case xercesc::DOMNode::ELEMENT_NODE: {
                const std::string name = utf8(n->getNodeName());
                const xercesc::DOMNamedNodeMap* attrs = n->getAttributes();
                bool named = false;
                for (XMLSize_t i = 0; i < attrs->getLength(); ++i) named |= naming(attrs->item(i));
                const bool holds = !inside && (named || secret(local(name)));
                out_ += "<" + name;
                for (XMLSize_t i = 0; i < attrs->getLength(); ++i) {
                    const xercesc::DOMNode* a = attrs->item(i);
                    const std::string an = utf8(a->getNodeName());
                    const bool kept =
                        (named && naming(a)) || an == "xmlns" || an.compare(0, 6, "xmlns:") == 0;
                    out_ += " " + an + "=\"" +
                            (secret(local(an)) || ((inside || holds) && !kept)
                                 ? "***"
                                 : OsUtil::xmlEscaped(utf8(a->getNodeValue()), true)) +
                            "\"";
                }
                if (!n->hasChildNodes()) {
                    out_ += "/>";
                    return;
                }
                out_ += ">";
                for (const xercesc::DOMNode* c = n->getFirstChild(); c; c = c->getNextSibling())
                    node(c, inside || holds);
                out_ += "</" + name + ">";
                return;
            }
            case xercesc::DOMNode::TEXT_NODE:
                out_ += OsUtil::xmlEscaped(value);
                return;
            case xercesc::DOMNode::CDATA_SECTION_NODE:
                out_ += "<![CDATA[" + value + "]]>";
                return;
            case xercesc::DOMNode::COMMENT_NODE:
                out_ += "<!--" + value + "-->";
                return;
            case xercesc::DOMNode::PROCESSING_INSTRUCTION_NODE: {
                const std::string target = utf8(n->getNodeName());
                const std::string data = secret(target) ? "***" : value;
                out_ += "<?" + target + (data.empty() ? "" : " " + data) + "?>";
                return;
            }
            default:
                return;
        }
    }

    std::string out_;
};

// Bodies read event by event are written back as their tree would be, node for node: elements
// without children closed at once, attributes in the tree's order, adjacent character data one
// text, surrogate pairs, namespaces, what comes before and after the root, at any depth inside
// secret elements.
TEST(RequestDumpTest, WrittenBackAsTheTreeOfTheBodyWouldBe) {
    Xml::XercesScope xerces;
    const std::vector<std::string> secrets = {
        "<PROPERTY NAME=\"srLoginPassword\" TYPE='string' VALUE='s1'><VALUE>s1</VALUE></PROPERTY>",
        "<password a='s2'>s2<!--s2--><?p s2?><![CDATA[s2]]><v b='s2'>s2<w c='s2'/></v></password>",
        "<x:Passphrase xmlns:x='u' xmlns='v'>s3</x:Passphrase>",
        "<in password='s4' NAME='Passwort'>t</in>",
        "<?password s5?>",
    };
    const std::vector<std::string> pieces = {
        "text",
        " \n\t ",
        "<a/>",
        "<a></a>",
        "<b z='&quot;&lt;&amp;&gt;' y=\"2\" x='1'/>",
        "<!-- c -->",
        "<?pi data?>",
        "<?pi?>",
        "<![CDATA[<x&y>]]>",
        "<![CDATA[]]>",
        "&lt;&gt;&amp;&quot;&apos;",
        "&#233;&#x1F600;&#x10000;",
        "<c>\xc3\xa9\xe2\x82\xac</c>",
        "<n:e xmlns:n='urn:n' n:a='v' b='w'>in</n:e>",
        "<q a='\"\"' b='x\ty\nz'/>",
        "x\r\ny",
        "<\xc3\xa9 \xc3\xbc='1' a='2' Z='3'/>",
        "<e a='&#x1F600;x'/>",
    };
    std::mt19937 random(20261217);
    TreeWriter tree;
    int redacted = 0;
    for (int round = 0; round < 600; ++round) {
        std::string body;
        int depth = 0;
        for (int steps = 1 + static_cast<int>(random() % 12); steps > 0; --steps) {
            switch (random() % 5) {
                case 0:
                    body += "<d>";
                    ++depth;
                    break;
                case 1:
                    if (depth > 0) {
                        body += "</d>";
                        --depth;
                    }
                    break;
                case 2:
                    body += secrets[random() % secrets.size()];
                    break;
                default:
                    body += pieces[random() % pieces.size()];
            }
        }
        while (depth-- > 0) body += "</d>";
        body = "<?xml version=\"1.0\"?><!-- before --><root a='1'>" + body + "</root><?after x?>";
        const std::string expected = tree.write(body);
        ASSERT_FALSE(expected.empty()) << body;
        const std::string shown = RequestDump::bodyText(body, "text/xml");
        if (shown == body) continue;  // nothing secret: the body as it came
        ++redacted;
        EXPECT_EQ(shown, expected) << body;
    }
    EXPECT_GT(redacted, 300);
}

// What a secret element holds never reaches a dump, nor the attributes beside the one naming it,
// nor the data of a processing instruction named like a password; a body the agent cannot read
// names no pass phrase either.
TEST(RequestDumpTest, SecretElementsAndInstructionsLeaveNothingOut) {
    Xml::XercesScope xerces;
    struct Case {
        const char* type;
        std::string body;
        std::string shown;  // "" for the body left out whole
    };
    const Case cases[] = {
        {"text/xml", "<CIM><PROPERTY NAME=\"srLoginPassword\" VALUE=\"MARK1\"/></CIM>",
         "<CIM><PROPERTY NAME=\"srLoginPassword\" VALUE=\"***\"/></CIM>"},
        {"text/xml", "<r><password><v a=\"MARK2\"><w b='MARK2'/></v></password></r>",
         "<r><password><v a=\"***\"><w b=\"***\"/></v></password></r>"},
        {"text/xml", "<r><?password MARK3?><?ssoPassPhrase MARK3?><?pi kept?></r>",
         "<r><?password ***?><?ssoPassPhrase ***?><?pi kept?></r>"},
        {"text/xml", "<?password MARK4?><r/>", "<?password ***?><r/>"},
        {"application/json", "{\"ssoPassphrase\": \"MARK5\"}", ""},
        {"text/plain", "sso_PASSPHRASE: MARK6", ""},
    };
    for (const Case& c : cases) {
        const std::string shown = RequestDump::bodyText(c.body, c.type);
        EXPECT_EQ(shown, c.shown.empty() ? leftOut(c.body) : c.shown) << c.body;
        EXPECT_EQ(shown.find("MARK"), std::string::npos) << c.body;
    }
}

// A text is cut where a log entry's share ends, never inside a character, whatever the offset
// at which the bound falls; a text from outside also where the log cannot carry it, and each cut
// says how many bytes it left out.
TEST(RequestDumpTest, CutsEndOnACharacterAndSayWhatTheyLeftOut) {
    Xml::XercesScope xerces;
    const std::size_t bound = RequestDump::kBodyBound;
    for (const std::string unit : {"\xc3\xa9", "\xe2\x82\xac", "a\xe2\x82\xac", "&\xc3\xa9"}) {
        for (std::size_t lead = 0; lead < 4; ++lead) {
            std::string text(lead, 'x');
            while (text.size() < bound + 8) text += unit;
            SCOPED_TRACE(std::to_string(lead) + " " + unit);
            for (const std::string& shown :
                 {RequestDump::outsideText(text), RequestDump::bodyText(text, "text/plain")}) {
                const std::size_t note = shown.rfind("\r\n[");
                ASSERT_NE(note, std::string::npos);
                const std::string kept = shown.substr(0, note);
                EXPECT_EQ(text.compare(0, kept.size(), kept), 0);
                EXPECT_NE(static_cast<unsigned char>(text[kept.size()]) & 0xC0, 0x80);
                EXPECT_LE(entryBytes(kept), bound);
                EXPECT_GT(entryBytes(kept), bound - 12);
                EXPECT_EQ(shown.substr(note), "\r\n[" + std::to_string(text.size() - kept.size()) +
                                                  " more bytes left out]");
            }
        }
    }
    struct Case {
        std::string text;
        std::size_t kept;  // bytes before the first the log cannot carry
    };
    const Case undecodable[] = {
        {"abc\xc1\x81\xc2", 3},      // EBCDIC letters are no UTF-8
        {"ab\xf0\x9f\x98\x80z", 2},  // a character of four bytes
        {std::string("ab\0c", 4), 2},
        {"\xc3\xa9\x80", 2},   // a lone continuation byte
        {"a\xe2\x82", 1},      // a character cut short
        {"a\xed\xa0\x80", 1},  // a surrogate
        {"\xe0\x80\xaf", 0},   // over long
    };
    for (const Case& c : undecodable) {
        const std::string note =
            "\r\n[" + std::to_string(c.text.size() - c.kept) + " more bytes left out]";
        EXPECT_EQ(RequestDump::outsideText(c.text), c.text.substr(0, c.kept) + note);
        EXPECT_EQ(RequestDump::bodyText(c.text, "text/plain"), c.text.substr(0, c.kept) + note);
    }
    EXPECT_EQ(RequestDump::outsideText("/ktagent/\xc3\xa9t\xc3\xa9"), "/ktagent/\xc3\xa9t\xc3\xa9");
}

}  // namespace
