// The message page: its parameters, their escaping on the real page, and the fall-backs when
// the stylesheet fails.
#include "agent/handlers/msghandler.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/ktlog.h"
#include "foundation/msgtable.h"
#include "foundation/paths.h"
#include "tests/agent/core/dispatchfixture.h"
#include "tests/support/tempdir.h"

namespace {

using dispatchtest::getVars;
using dispatchtest::Reply;

const char kMessages[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<messages>\n"
    " <msg id=\"0\"><severity code=\"1\"/><content><text lang=\"en\">Zero</text></content></msg>\n"
    " <msg id=\"5\"><severity code=\"1\"/><content><text lang=\"en\">Five</text></content></msg>\n"
    " <msg id=\"42\"><severity code=\"4\"/><content><text lang=\"en\">Answer %1 and %2</text>"
    "</content></msg>\n"
    " <msg id=\"704\"><severity code=\"4\"/><content><text lang=\"en\">Page %1 failed</text>"
    "</content></msg>\n"
    " <msg id=\"971\"><severity code=\"4\"/><content><text lang=\"en\">Render failed</text>"
    "</content></msg>\n"
    "</messages>\n";

// Prints every parameter it was given, "-" for one it was not.
const char kProbeSheet[] =
    "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
    "<xsl:output method=\"text\"/>"
    "<xsl:param name=\"msgId\" select=\"'-'\"/><xsl:param name=\"msgText\" select=\"'-'\"/>"
    "<xsl:param name=\"linkHref\" select=\"'-'\"/><xsl:param name=\"detailInfo\" select=\"'-'\"/>"
    "<xsl:param name=\"redirParams\" select=\"'-'\"/>"
    "<xsl:template match=\"/\">id=<xsl:value-of select=\"$msgId\"/>|text=<xsl:value-of "
    "select=\"$msgText\"/>|link=<xsl:value-of select=\"$linkHref\"/>|detail=<xsl:value-of "
    "select=\"$detailInfo\"/>|redir=<xsl:value-of select=\"$redirParams\"/></xsl:template>"
    "</xsl:stylesheet>";

// Fails for message 5, renders the id otherwise.
const char kFailFiveSheet[] =
    "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
    "<xsl:output method=\"text\"/><xsl:param name=\"msgId\"/>"
    "<xsl:template match=\"/\"><xsl:if test=\"$msgId = '5'\"><xsl:message terminate=\"yes\">"
    "no</xsl:message></xsl:if>page <xsl:value-of select=\"$msgId\"/></xsl:template>"
    "</xsl:stylesheet>";

// Each test resets the log and message-table singletons, then writes kMessages to the message file
// path, and only then calls ktLog::Instance(). Every page therefore looks up ids in this
// five-message table.
class MsgHandlerTest : public dispatchtest::DispatchTest {
protected:
    MsgHandlerTest() {
        ktLog::ResetInstanceForTests();
        MsgTable::ResetInstanceForTests();
        testsupport::writeFile(OsUtil::getMessageFilePath().str(), kMessages);
        ktLog::Instance();
    }
    // A GET of the message page carrying the query exactly as given, still percent-encoded.
    Reply page(const std::string& query) { return run(getVars("/ktagent/msg", query)); }
    // Overwrites the installed msg.xsl, so the handler renders with this text instead of the real
    // page.
    void useSheet(const char* text) { installResource("xsl", "msg.xsl", text); }
};

// The probe prints "-" for each parameter the handler did not pass. Traced examples: "0042x" gives
// id 42, with the leading zeros and the trailing letter dropped. "%251" decodes to "%1", so abc
// fills %1. "-5" passes no msgId and an empty msgText. "abc" falls to 0, "Zero". "%253" matches no
// placeholder. "data" becomes the detail unless "detailInfo" is also given. "a%3D1" reaches
// redirParams as "a=1".
TEST_F(MsgHandlerTest, ParametersReachTheStylesheet) {
    useSheet(kProbeSheet);
    struct Case {
        std::string query, expected;
    };
    // The argument is 2000 bytes long, and the expected text keeps only its first 1024.
    const std::string longArg(2000, 'a');
    const Case cases[] = {
        {"messageId=0042x&%251=abc&%252=def",
         "id=42|text=Answer abc and def|link=-|detail=-|redir=-"},
        {"messageId=00000420", "id=42|text=Answer %1 and %2|link=-|detail=-|redir=-"},
        {"messageId=-5", "id=-|text=|link=-|detail=-|redir=-"},
        {"messageId=abc", "id=0|text=Zero|link=-|detail=-|redir=-"},
        {"messageId=42&%251=x&%253=z", "id=42|text=Answer x and %2|link=-|detail=-|redir=-"},
        {"messageId=42&%251=" + longArg,
         "id=42|text=Answer " + longArg.substr(0, 1024) + " and %2|link=-|detail=-|redir=-"},
        {"", "id=-|text=-|link=-|detail=-|redir=-"},
        {"messageId=5&data=d1&linkHref=/x&redirParams=a%3D1",
         "id=5|text=Five|link=/x|detail=d1|redir=a=1"},
        {"messageId=5&data=d1&detailInfo=d2", "id=5|text=Five|link=-|detail=d2|redir=-"},
    };
    // Whatever the query, every case expects status 200, an HTML content type and the same fixed
    // Expires header.
    for (const Case& c : cases) {
        Reply r = page(c.query);
        EXPECT_EQ(r.body, c.expected) << c.query;
        EXPECT_EQ(r.status(), "200 OK");
        EXPECT_NE(r.header.find("Content-type: text/html"), std::string::npos);
        EXPECT_NE(r.header.find("Expires: Tue, 01 Aug 2000 12:00:00 GMT"), std::string::npos);
    }
}

// The query asks for message 5, but ShowMessageWithArgs is called with 42 and two arguments. The
// probe shows id 42 with "p" and "q" substituted, so the call's own values decide the page, not
// the request's query.
TEST_F(MsgHandlerTest, DelegatedPagesCarryDetailAndArguments) {
    useSheet(kProbeSheet);
    smartPtr<CgiObel::HttpRequest, 0> request =
        CgiObel::HttpRequest::Create(agenttest::document(getVars("/other", "messageId=5")));
    {
        // The block ends, and the handler and control block are destroyed, before the response
        // body is read below.
        CEcb ecb(&request->controlBlock());
        GETMsgHandler base(&ecb);
        // The empty last argument is why the probe prints "redir=-": no redirParams parameter
        // reaches the stylesheet.
        base.ShowMessageWithArgs(42, {uString("p"), uString("q")}, uString("detail"),
                                 uString("/ktagent/log"), uString());
    }
    EXPECT_EQ(request->GetResponseBody(),
              "id=42|text=Answer p and q|link=/ktagent/log|detail=detail|redir=-");
}

// No useSheet here, so the installed stylesheet renders. Markup in arguments and in the detail
// comes out as entities, never as tags.
TEST_F(MsgHandlerTest, RealPageEscapesEveryParameter) {
    Reply r = page(
        "messageId=42&%251=%3Cscript%3Ealert(1)%3C/script%3E&%252=%22%27%26"
        "&detailInfo=%3Cb%3Ebold%3C/b%3E&linkHref=/ktagent/log%3Fa%3D1%26b%3D%22x");
    EXPECT_EQ(r.body.find("<script"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("<b>bold"), std::string::npos);
    EXPECT_NE(r.body.find("Answer &lt;script&gt;alert(1)&lt;/script&gt; and"), std::string::npos)
        << r.body;
    EXPECT_NE(r.body.find("&lt;b&gt;bold&lt;/b&gt;"), std::string::npos);
    // The HTML output writes the quotation mark of an address as %22.
    EXPECT_NE(r.body.find("href=\"/ktagent/log?a=1&amp;b=%22x\""), std::string::npos) << r.body;

    // Each of these links yields a page with no href at all: a script or data scheme in any letter
    // case, an encoded colon, or a leading space.
    for (const char* link :
         {"javascript:alert(1)", "JavaScript%3Aalert(1)", "data:text/html,x", "%20javascript:x"}) {
        Reply bad = page(std::string("messageId=5&linkHref=") + link);
        EXPECT_EQ(bad.body.find("href"), std::string::npos) << link << bad.body;
    }
    // redirParams is appended to an allowed link after a "?", giving "...:7443/p?from=kta".
    Reply good = page("messageId=5&linkHref=https://host:7443/p&redirParams=from%3Dkta");
    EXPECT_NE(good.body.find("href=\"https://host:7443/p?from=kta\""), std::string::npos)
        << good.body;
}

// Message 5 makes the sheet fail, so the expected log entry is message 704 with "%1" set to 5. The
// page is then rendered as message 971 with the same sheet, which prints "page 971".
TEST_F(MsgHandlerTest, FailedRenderingFallsBackToMessage971ThenTheFixedText) {
    useSheet(kFailFiveSheet);
    Reply once = page("messageId=5");
    EXPECT_EQ(once.body, "page 971");
    std::string log = logText();
    EXPECT_NE(log.find("<msgid>704</msgid>"), std::string::npos);
    EXPECT_NE(log.find("Page 5 failed"), std::string::npos);

    // An unparseable sheet makes message 971 fail as well. The reply becomes the fixed HTML text,
    // and 704 is logged for 971.
    useSheet("<not a stylesheet");
    Reply fixed = page("messageId=5");
    EXPECT_EQ(fixed.body,
              "<html><body><center><font face=\"Arial\" size=\"2\"><b>Unable to generate "
              "response message</b></font></center></body></html>");
    EXPECT_NE(fixed.header.find("Content-type: text/html"), std::string::npos);
    log = logText();
    EXPECT_NE(log.find("Page 971 failed"), std::string::npos);
}

// The detail text of the real page, between its <pre> tags.
std::string detailOf(const std::string& body) {
    const std::string open = "<pre class=\"detail\">";
    const std::size_t at = body.find(open);
    // When </pre> is missing, find returns npos and substr takes the rest of the body.
    if (at == std::string::npos) return "<none>";
    const std::size_t from = at + open.size();
    return body.substr(from, body.find("</pre>", from) - from);
}

// Every byte is encoded, letters included, in uppercase hex: "a&" becomes "%61%26". Reading
// through unsigned char makes c >> 4 pick the right digit for bytes of 0x80 and above.
std::string percentEncoded(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

TEST_F(MsgHandlerTest, RealPageDecodesEveryDetailAlikeOnBothRoads) {
    // A detail of references and other characters only is decoded in one step; a leading "a"
    // (one of the characters references are made of) sends the same text the piece-by-piece
    // road. Both must give the same bytes.
    std::string longMixed;
    // 400 bytes, cycling by i % 7 through the literal's first seven bytes.
    for (int i = 0; i < 400; ++i) longMixed += std::string("<&>\"'x\xC3\xA9")[i % 7];
    const std::string cases[] = {"&",       "&amp;",        "&lt;",   "&#38;",
                                 "&&",      "x&",           "<&>\"'", "'&'x",
                                 "\"q\"x",  "&quot;&#39;",  "m<",     "q\"&",
                                 "#'3",     ";&9",          "&amp",   "\xC3\xA9&\xF0\x9F\x98\x80<",
                                 "tuo&p>a", "&&&&&&&&&&&&", longMixed};
    for (const std::string& detail : cases) {
        const std::string alone =
            detailOf(page("messageId=5&detailInfo=" + percentEncoded(detail)).body);
        const std::string led =
            detailOf(page("messageId=5&detailInfo=" + percentEncoded("a" + detail)).body);
        // The led result must be non-empty so that substr(1) can drop the leading "a".
        ASSERT_FALSE(led.empty()) << detail;
        EXPECT_EQ(led.substr(1), alone) << detail;
    }
    // "<", "&" and ">" become entities inside <pre>, while the quotation mark and apostrophe stay
    // literal.
    EXPECT_EQ(detailOf(page("messageId=5&detailInfo=" + percentEncoded("<&>\"'x")).body),
              "&lt;&amp;&gt;\"'x");
    // An "&amp;" in the detail is escaped again rather than taken as a reference: "a&amp;<" gives
    // "a&amp;amp;&lt;".
    EXPECT_EQ(detailOf(page("messageId=5&detailInfo=" + percentEncoded("a&amp;<")).body),
              "a&amp;amp;&lt;");
}

TEST_F(MsgHandlerTest, RealPageDecodesLongDetailsWhole) {
    // Every reference next to every other, at every offset a halving can fall on.
    std::string mixed, expected;
    // Piece i starts with i % 7 letters, from 0 to 6, so the five special characters fall at a
    // shifting offset. The expected text is built in step with the input.
    for (int i = 0; i < 300; ++i) {
        const std::string piece = std::string(static_cast<std::size_t>(i % 7), 'a') + "<&>\"'";
        mixed += piece;
        expected += std::string(static_cast<std::size_t>(i % 7), 'a') + "&lt;&amp;&gt;\"'";
    }
    EXPECT_EQ(detailOf(page("messageId=5&detailInfo=" + percentEncoded(mixed)).body), expected);
}

}  // namespace
