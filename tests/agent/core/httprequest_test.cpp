// The emulated extension interface: reading the request document, the control block and its
// callbacks, the rights table and the reply text.
#include "agent/core/httprequest.h"

#include <gtest/gtest.h>

#include <cstring>

#include "agent/core/ecb.h"
#include "tests/agent/core/agentfixture.h"
#include "tools/cgifront/frontend.h"

namespace {

using agenttest::document;
using Vars = std::vector<std::pair<std::string, std::string>>;

class HttpRequestTest : public agenttest::RootTest {
protected:
    // Builds a request from a document made of the given variables and data blocks; the smartPtr
    // owns the request that the control block's ConnID points back to.
    smartPtr<CgiObel::HttpRequest, 0> make(const Vars& vars,
                                           const std::vector<std::string>& data = {}) {
        return CgiObel::HttpRequest::Create(document(vars, data));
    }
    // Fills the buffer with '#' first, so an answer that writes no terminator shows up as stray
    // characters. size is passed in and out as the call's length, and "<false>" marks a failed
    // call.
    static std::string var(_EXTENSION_CONTROL_BLOCK& ecb, const char* name,
                           std::uint32_t size = 4096) {
        std::vector<char> buf(size, '#');
        if (!ecb.GetServerVariable(ecb.ConnID, name, buf.data(), &size)) return "<false>";
        return buf.data();
    }
    // Renders a null pointer as "<null>", so a missing field can be told apart from an empty
    // string.
    static std::string str(const char* p) { return p ? p : "<null>"; }
};

// The lowercase method "post" still gets a body. cbTotalBytes and cbAvailable are both 11, the
// claimed length and the size of "first block", and the second block is not visible through
// lpbData. lpszPathInfo takes SCRIPT_URL because REDIRECT_URL is empty.
TEST_F(HttpRequestTest, ControlBlockFromTheDocument) {
    auto post = make({{"REQUEST_METHOD", "post"},
                      {"CONTENT_LENGTH", "11"},
                      {"CONTENT_TYPE", "text/xml"},
                      {"QUERY_STRING", "a=1"},
                      {"REDIRECT_URL", ""},
                      {"SCRIPT_URL", "/ktagent/x"},
                      {"SCRIPT_FILENAME", "/srv/x"}},
                     {"first block", "second"});
    _EXTENSION_CONTROL_BLOCK& b = post->controlBlock();
    EXPECT_EQ(b.cbSize, 144u);
    EXPECT_EQ(b.dwVersion, 10u);
    EXPECT_EQ(b.ConnID, static_cast<void*>(post.get()));
    EXPECT_EQ(b.dwHttpStatusCode, 0u);
    EXPECT_EQ(str(b.lpszMethod), "post");
    EXPECT_EQ(b.cbTotalBytes, 11u);
    EXPECT_EQ(str(b.lpszContentType), "text/xml");
    EXPECT_EQ(str(b.lpszQueryString), "a=1");
    EXPECT_EQ(str(b.lpszPathInfo), "/ktagent/x");  // REDIRECT_URL is empty
    EXPECT_EQ(str(b.lpszPathTranslated), "/srv/x");
    ASSERT_EQ(b.cbAvailable, 11u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.lpbData), b.cbAvailable), "first block");

    // A GET gets no body, no content type and no query fields even though CONTENT_LENGTH says 11,
    // and a REDIRECT_URL that is not empty is used as the path info in place of SCRIPT_URL.
    auto get = make({{"REQUEST_METHOD", "GET"},
                     {"CONTENT_LENGTH", "11"},
                     {"CONTENT_TYPE", "text/xml"},
                     {"REDIRECT_URL", "/redirected"},
                     {"SCRIPT_URL", "/script"}});
    _EXTENSION_CONTROL_BLOCK& g = get->controlBlock();
    EXPECT_EQ(g.cbTotalBytes, 0u);
    EXPECT_EQ(g.lpszContentType, nullptr);
    EXPECT_EQ(str(g.lpszPathInfo), "/redirected");
    EXPECT_EQ(g.cbAvailable, 0u);
    EXPECT_EQ(g.lpbData, nullptr);
    EXPECT_EQ(g.lpszQueryString, nullptr);
}

// CONTENT_LENGTH is a claim: only a decimal number of 32 bits is taken; anything else reads as
// a length no body can have, never as a number cut to 32 bits.
TEST_F(HttpRequestTest, ContentLengthReadOnlyAsA32BitDecimalNumber) {
    struct Case {
        const char* text;  // nullptr: no CONTENT_LENGTH
        std::uint32_t total;
    };
    // "00011" reads as 11 and 4294967294 is taken as it is. 4294967307 is 2^32 + 11 and
    // 18446744073709551627 is 2^64 + 11, and both must give kUnreadableLength rather than the 11
    // that wrapping would leave.
    const Case cases[] = {
        {nullptr, 0},
        {"", 0},
        {"0", 0},
        {"11", 11},
        {"00011", 11},
        {"4294967294", 4294967294u},
        {"4294967296", kUnreadableLength},
        {"4294967307", kUnreadableLength},  // 11 once cut to 32 bits
        {"18446744073709551615", kUnreadableLength},
        {"18446744073709551627", kUnreadableLength},  // 11 once cut to 64 bits
        {"-1", kUnreadableLength},
        {"+11", kUnreadableLength},
        {" 11", kUnreadableLength},
        {"11 ", kUnreadableLength},
        {"11abc", kUnreadableLength},
        {"0x10", kUnreadableLength},
    };
    // Each case supplies the body "a body", so cbTotalBytes shows only how the claimed length was
    // read, not how long the data is.
    for (const Case& c : cases) {
        Vars vars = {{"REQUEST_METHOD", "POST"}};
        if (c.text) vars.push_back({"CONTENT_LENGTH", c.text});
        EXPECT_EQ(make(vars, {"a body"})->controlBlock().cbTotalBytes, c.total)
            << (c.text ? c.text : "(absent)");
    }
}

TEST_F(HttpRequestTest, VariablesFromTheDocument) {
    // Names differing only in case are one variable holding the later value; a var without a
    // name is skipped; one without text has an empty value (and reads as absent).
    std::string doc = document({{"HTTP_Accept", "first"}, {"http_accept", "second"}});
    // A var element with no name and one with an empty element body are spliced in just before the
    // closing tag.
    doc.insert(doc.find("</request>"), "<var>" + cgifront::base64("nameless") +
                                           "</var><var name=\"" + cgifront::base64("EMPTY") +
                                           "\"/>");
    auto r = CgiObel::HttpRequest::Create(doc);
    EXPECT_EQ(var(r->controlBlock(), "HTTP_ACCEPT"), "second");
    EXPECT_EQ(var(r->controlBlock(), "EMPTY"), "<false>");
    // ALL_HTTP keeps the later spelling of the name along with the later value.
    EXPECT_EQ(var(r->controlBlock(), "ALL_HTTP"), "http_accept: second\r\n");

    // The document never closes its root element; the control block then has no method, no
    // variables and no data.
    auto bad = CgiObel::HttpRequest::Create("<request><var name=\"QQ==\">QQ==</var>");
    _EXTENSION_CONTROL_BLOCK& b = bad->controlBlock();
    EXPECT_EQ(b.lpszMethod, nullptr);
    EXPECT_EQ(var(b, "A"), "<false>");
    EXPECT_EQ(b.cbAvailable, 0u);
}

TEST_F(HttpRequestTest, GetServerVariable) {
    auto r = make({{"HTTP_HOST", "h"},
                   {"REMOTE_ADDR", "127.0.0.1"},
                   {"HTTP_ACCEPT_LANGUAGE", "de"},
                   {"SERVER_NAME", "s"}});
    _EXTENSION_CONTROL_BLOCK& b = r->controlBlock();
    // ALL_HTTP lists only the HTTP_ variables as "name: value" lines, here HTTP_ACCEPT_LANGUAGE
    // before HTTP_HOST. Other variables can be read only by their own name, which is matched
    // regardless of case.
    EXPECT_EQ(var(b, "ALL_HTTP"), "HTTP_ACCEPT_LANGUAGE: de\r\nHTTP_HOST: h\r\n");
    EXPECT_EQ(var(b, "all_http", 10), "HTTP_ACCE");  // cut to size - 1, no hint
    EXPECT_EQ(var(b, "server_name"), "s");
    EXPECT_EQ(var(b, "MISSING"), "<false>");

    // The failing calls must leave "keep" in the buffer. A missing or empty name, a null buffer, a
    // null size or a size of zero each make the call fail.
    char buf[8] = "keep";
    std::uint32_t size = sizeof buf, zero = 0;
    EXPECT_FALSE(b.GetServerVariable(b.ConnID, "MISSING", buf, &size));
    EXPECT_STREQ(buf, "keep");
    EXPECT_FALSE(b.GetServerVariable(b.ConnID, "", buf, &size));
    EXPECT_FALSE(b.GetServerVariable(b.ConnID, nullptr, buf, &size));
    EXPECT_FALSE(b.GetServerVariable(b.ConnID, "SERVER_NAME", nullptr, &size));
    EXPECT_FALSE(b.GetServerVariable(b.ConnID, "SERVER_NAME", buf, nullptr));
    EXPECT_FALSE(b.GetServerVariable(b.ConnID, "SERVER_NAME", buf, &zero));
}

TEST_F(HttpRequestTest, AVariableWithALineBreakCannotPoseAsHostVariables) {
    // Names and values carrying CR, LF or NUL are built with explicit lengths so the embedded
    // bytes survive. These variables are left out of ALL_HTTP, so the header table that CEcb
    // builds from it has only the two clean entries.
    auto r = make({{"HTTP_A", "x\rHTTP_USERLEVEL: 1"},
                   {"HTTP_B", "y\nHTTP_QVWRX_USER: mallory"},
                   {std::string("HTTP_C\r\nHTTP_X", 14), "z"},
                   {"HTTP_D", std::string("w\0HTTP_X: 1", 11)},
                   {"HTTP_QVWRX_USER", "admin"},
                   {"HTTP_USERLEVEL", "3"}});
    _EXTENSION_CONTROL_BLOCK& b = r->controlBlock();
    EXPECT_EQ(var(b, "ALL_HTTP"), "HTTP_QVWRX_USER: admin\r\nHTTP_USERLEVEL: 3\r\n");
    EXPECT_EQ(var(b, "HTTP_A"), "x\rHTTP_USERLEVEL: 1");  // still readable by its own name
    CEcb ecb(&b);
    EXPECT_EQ(ecb.requestHeaders.Get("HTTP_USERLEVEL"), "3");
    EXPECT_EQ(ecb.requestHeaders.Get("HTTP_QVWRX_USER"), "admin");
    EXPECT_EQ(ecb.requestHeaders.All().size(), 2u);
}

TEST_F(HttpRequestTest, LongValuesAreCutToTheCallersBuffer) {
    const std::string huge(100000, 'v');
    auto r = make({{"HTTP_HUGE", huge}});
    _EXTENSION_CONTROL_BLOCK& b = r->controlBlock();
    // A buffer larger than the value returns all 100,000 bytes; a 64-byte buffer returns 63 bytes
    // plus the terminator.
    EXPECT_EQ(var(b, "HTTP_HUGE", 200000), huge);
    EXPECT_EQ(var(b, "HTTP_HUGE", 64), std::string(63, 'v'));

    CEcb ecb(&b);  // reads at most 8,191 bytes of ALL_HTTP
    // "HTTP_HUGE: " is 11 bytes, so of the 8,191 bytes read, 8,180 are left for the value.
    EXPECT_EQ(ecb.requestHeaders.Get("HTTP_HUGE"), std::string(8191 - 11, 'v'));
    auto hostOnly = make({{"HTTP_HOST", std::string(200, 'h') + ":8080"}});
    CEcb ecb2(&hostOnly->controlBlock());
    // The test expects the 200-character host cut to 127 characters and the port 7443 in place of
    // 8080.
    EXPECT_EQ(ecb2.baseUrl, "https://" + std::string(127, 'h') + ":7443");
}

TEST_F(HttpRequestTest, RightsTable) {
    struct Case {
        const char* value;  // of HTTP_ktagent_Prop; null: absent
        const char* privilege;
        std::uint32_t bits;
    };
    // The values use %3A and %3B for ':' and ';'. A two-digit code gives bit 1 for its first digit
    // and bit 2 for its second ("10" gives 1, "11" gives 3, "01" gives 2). Codes of any other
    // length give 0. Names match regardless of case and the first entry wins. A name that is not
    // listed, an empty table and a missing table all give 0x80000000.
    const Case cases[] = {
        {"READ_ONLY%3A10%3BOPER_READ_WRITE%3A11", "READ_ONLY", 1},
        {"READ_ONLY%3A10%3BOPER_READ_WRITE%3A11", "oper_read_write", 3},
        {"READ_ONLY%3A10%3BOPER_READ_WRITE%3A11", "OTHER", 0x80000000u},
        {"WRITER:01", "WRITER", 2},
        {"A:00;B:1;C:110;D:", "A", 0},
        {"A:00;B:1;C:110;D:", "B", 0},
        {"A:00;B:1;C:110;D:", "C", 0},
        {"A:00;B:1;C:110;D:", "D", 0},
        {"P:10;p:11", "P", 1},  // a repeated name keeps its first entry
        {"NOCOLON;;Q:11", "NOCOLON", 0x80000000u},
        {"NOCOLON;;Q:11", "Q", 3},
        {"", "READ_ONLY", 0x80000000u},
        {nullptr, "READ_ONLY", 0x80000000u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.value ? c.value : "(absent)") + " / " + c.privilege);
        Vars vars;
        if (c.value) vars.emplace_back("HTTP_ktagent_Prop", c.value);
        auto r = make(vars);
        _EXTENSION_CONTROL_BLOCK& b = r->controlBlock();
        // bits starts at 7, so the test can see that the call overwrites it.
        std::uint32_t bits = 7;
        ASSERT_TRUE(b.ServerSupportFunction(b.ConnID, SSF_GET_RIGHTS,
                                            const_cast<char*>(c.privilege), nullptr, &bits));
        EXPECT_EQ(bits, c.bits);
        CEcb ecb(&b);
        // The test expects CanRead and CanWrite to hold only when their bit is set and the top bit
        // is clear.
        EXPECT_EQ(ecb.CanRead(c.privilege), (c.bits & 0x80000001u) == 1u);
        EXPECT_EQ(ecb.CanWrite(c.privilege), (c.bits & 0x80000002u) == 2u);
    }
    auto r = make({});
    _EXTENSION_CONTROL_BLOCK& b = r->controlBlock();
    std::uint32_t bits;
    // An empty privilege name, or a null place for the result, makes the call fail.
    EXPECT_FALSE(
        b.ServerSupportFunction(b.ConnID, SSF_GET_RIGHTS, const_cast<char*>(""), nullptr, &bits));
    EXPECT_FALSE(b.ServerSupportFunction(b.ConnID, SSF_GET_RIGHTS, const_cast<char*>("X"), nullptr,
                                         nullptr));
}

// Whether a caller has rights is read from the head of its document alone: the rights variable, the
// last of its name, among the variables whose elements end within the head.
TEST_F(HttpRequestTest, TheHeadOfADocumentShowsWhetherTheCallerHasRights) {
    const std::string rights = "HTTP_ktagent_Prop";
    const std::string readOnly = document({{"REQUEST_METHOD", "GET"}, {rights, "READ_ONLY:10"}});
    // Adding 6, the length of "</var>", puts end just past the last element of the document.
    const std::size_t end = readOnly.rfind("</var>") + 6;
    auto var = [](const std::string& name, const std::string& value) {
        return "<var name=\"" + cgifront::base64(name) + "\">" + cgifront::base64(value) + "</var>";
    };
    // Its rights after a block of 70 KB: beyond a head of 64 KiB.
    const std::string late = "<?xml version=\"1.0\"?><request><data>" +
                             cgifront::base64(std::string(70 * 1000, 'b')) + "</data>" +
                             var(rights, "READ_ONLY:10") + "</request>";
    struct Case {
        const char* what;
        std::string head;
        bool shown;
    };
    // The last rights variable wins, its name matched regardless of case, and nesting does not
    // matter. A code that is not two digits, or an entry without a name, grants nothing. A cut one
    // byte before the closing '>' hides the variable, while junk after it does not. The string
    // passed in is read in full: the cut at 64 * 1024 bytes stands for a head that ends before the
    // late rights element.
    const Case cases[] = {
        {"read", readOnly, true},
        {"write, url-encoded", document({{rights, "OPER_READ_WRITE%3A01"}}), true},
        {"nothing granted", document({{rights, "READ_ONLY:00;OPER_READ_WRITE:00"}}), false},
        {"no codes to read", document({{rights, "READ_ONLY:1;X;:11"}}), false},
        {"no rights variable", document({{"REQUEST_METHOD", "GET"}}), false},
        {"its name in another case", document({{"http_KTAGENT_prop", "A:11"}}), true},
        {"a later one granting nothing",
         document({{rights, "A:10"}, {"HTTP_KTAGENT_PROP", "A:00"}}), false},
        {"a later one granting", document({{rights, "A:00"}, {"HTTP_KTAGENT_PROP", "A:10"}}), true},
        {"nested below the root", "<request><x>" + var(rights, "A:10") + "</x>", true},
        {"the head cut right after it", readOnly.substr(0, end), true},
        {"the head cut inside it", readOnly.substr(0, end - 1), false},
        {"not well-formed after it", readOnly.substr(0, end) + "<&>", true},
        {"after a block, within the head", late, true},
        {"after a block, past the head", late.substr(0, 64 * 1024), false},
        {"no document", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(CgiObel::headShowsRights(c.head), c.shown);
    }
}

TEST_F(HttpRequestTest, ResponseHeadersStatusAndBody) {
    auto r = make({{"REMOTE_ADDR", "127.0.0.9"}});
    _EXTENSION_CONTROL_BLOCK& b = r->controlBlock();
    // With no headers sent, the header text is only the blank line that ends it.
    EXPECT_EQ(r->GetResponseHeaderText(), "\r\n");

    // The input has a line without a colon, a blank line in the middle and two content-type lines.
    // In the expected text the line without a colon is dropped, parsing goes on past the blank
    // line, and the later content-type replaces the earlier one. The spaces after a colon shrink
    // to one while trailing spaces stay, and Status comes first.
    const char* headers =
        "Expires: never\r\nContent-type:text/plain\r\nno colon here\r\n\r\n"
        "Content-length:    12  \r\ncontent-TYPE: text/html";
    ASSERT_TRUE(b.ServerSupportFunction(b.ConnID, SSF_SEND_RESPONSE_HEADER,
                                        const_cast<char*>("200 OK"), nullptr,
                                        const_cast<char*>(headers)));
    EXPECT_EQ(r->GetResponseHeaderText(),
              "Status: 200 OK\r\nContent-length: 12  \r\ncontent-TYPE: text/html\r\n"
              "Expires: never\r\n\r\n");

    std::uint32_t n = 5;
    ASSERT_TRUE(b.WriteClient(b.ConnID, "first", &n, 0));
    n = 3;
    // A second WriteClient replaces the first body rather than adding to it, so only "two" is
    // left.
    ASSERT_TRUE(b.WriteClient(b.ConnID, "two", &n, 0));
    EXPECT_EQ(r->GetResponseBody(), "two");
    EXPECT_EQ(r->GetResponseKind(), CgiObel::kPartNone);
    // Writing zero bytes fails.
    n = 0;
    EXPECT_FALSE(b.WriteClient(b.ConnID, "x", &n, 0));

    const char* addr = nullptr;
    ASSERT_TRUE(b.ServerSupportFunction(b.ConnID, SSF_GET_REMOTE_ADDR, nullptr, nullptr, &addr));
    EXPECT_STREQ(addr, "127.0.0.9");
    // An unknown support function code fails.
    EXPECT_FALSE(b.ServerSupportFunction(b.ConnID, 9999, nullptr, nullptr, nullptr));

    // Each file function takes exactly len bytes of the path: a length of 0 fails, and 6 keeps
    // "/a/b.c" from "/a/b.cXYZ", marking the body as a file.
    for (std::uint32_t code : {SSF_TRANSMIT_FILE, SSF_SEND_FILE, SSF_SEND_FILE_CACHEABLE}) {
        std::uint32_t len = 0;
        EXPECT_FALSE(
            b.ServerSupportFunction(b.ConnID, code, nullptr, &len, const_cast<char*>("/p")));
        len = 6;
        ASSERT_TRUE(
            b.ServerSupportFunction(b.ConnID, code, nullptr, &len, const_cast<char*>("/a/b.cXYZ")));
        EXPECT_EQ(r->GetResponseBody(), "/a/b.c");
        EXPECT_EQ(r->GetResponseKind(), CgiObel::kPartFile);
    }

    // Without REMOTE_ADDR in the document, the address query fails.
    auto noAddr = make({});
    _EXTENSION_CONTROL_BLOCK& nb = noAddr->controlBlock();
    EXPECT_FALSE(nb.ServerSupportFunction(nb.ConnID, SSF_GET_REMOTE_ADDR, nullptr, nullptr, &addr));
}

TEST_F(HttpRequestTest, ProcessCgiRequestRunsTheRegisteredProcedure) {
    agenttest::setHandler([](_EXTENSION_CONTROL_BLOCK* b) {
        std::uint32_t len = 8;
        b->ServerSupportFunction(b->ConnID, SSF_SEND_FILE, nullptr, &len,
                                 const_cast<char*>("/f/x.gif"));
        return 1u;
    });
    // flags starts at 9 so the test can see it set to 1. No headers were sent, so the header is
    // "\r\n", and the handed-over path becomes the body.
    std::string header, body;
    std::uint32_t flags = 9;
    CgiRequestProcessor().processCgiRequest(document({}), header, body, flags);
    EXPECT_EQ(header, "\r\n");
    EXPECT_EQ(body, "/f/x.gif");
    EXPECT_EQ(flags, 1u);
}

// 0 when a request without a registered procedure is answered with status 503.
int answerWithoutProcedure() {
    // Builds a root with no registered procedure and reports 0 only when the answer is a 503
    // status line with an empty body and flags set to 0.
    agenttest::ScopedRoot root(/*registerProcedure=*/false);
    std::string header, body;
    std::uint32_t flags = 9;
    CgiRequestProcessor().processCgiRequest(document({}), header, body, flags);
    return header == "Status: 503\r\n\r\n" && body.empty() && flags == 0 ? 0 : 1;
}

TEST(HttpRequestNoProcedure, AnswersStatus503) {
    // The registration holds for the life of a process: check it in a fresh one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The check runs in a child process that exits with the helper's result, so its root without a
    // procedure never meets the registration made in this process.
    EXPECT_EXIT(std::exit(answerWithoutProcedure()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
