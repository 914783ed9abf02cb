// The installed message page stylesheet against the one it replaced (msgwalk.xsl beside this
// file): the same bytes for every message id of the installed message table, for ids it does
// not hold, with every kind of parameter, and over message tables of other shapes.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/xmlplatform.h"
#include "foundation/xslt.h"
#include "tests/support/tempdir.h"
#include "tests/support/temproot.h"

namespace {

using testsupport::sourceDir;

// Reads the file whole, in binary mode. A file that cannot be opened gives an empty string.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An empty field stands for a parameter that is not passed, except text, which render always
// passes.
struct Params {
    std::string id, text, link, detail, redir;
};

// root_ holds the temporary tables and xalan_ keeps the XSLT library in scope for each test.
// Members are declared in this order, so xalan_ is destroyed before root_.
class MsgXslTest : public ::testing::Test {
protected:
    testsupport::TempRoot root_;
    Xml::XalanScope xalan_;

    // ok receives applyTransform's result. The returned text is whatever was written to out, even
    // when the transform failed.
    static std::string render(const std::string& stylesheet, const std::string& table,
                              const Params& p, bool& ok) {
        XSLTParameters params;
        // As the handler passes them: only the parameters it has, each a string literal.
        if (!p.id.empty()) params.add(XslParam::kMsgId, xslParamLiteral(p.id));
        if (!p.link.empty()) params.add(XslParam::kLinkHref, xslParamLiteral(p.link));
        if (!p.detail.empty()) params.add(XslParam::kDetailInfo, xslParamLiteral(p.detail));
        if (!p.redir.empty()) params.add(XslParam::kRedirParams, xslParamLiteral(p.redir));
        // msgText is added even when empty, so the sheet sees an empty string rather than its own
        // default.
        params.add(XslParam::kMsgText, xslParamLiteral(p.text));
        XSLTTransform transform;
        transform.setStylesheet(uString(stylesheet));
        transform.setParameters(params);
        std::ostringstream out;
        ok = transform.applyTransform(table, &out);
        return out.str();
    }

    // For each case the same table and parameters are rendered through the installed sheet and the
    // reference sheet. A reference failure stops the test. The installed sheet must succeed and
    // produce the same bytes.
    void expectSamePages(const std::string& table, const std::vector<Params>& cases) {
        const std::string installed = sourceDir() + "/data/sm/xsl/msg.xsl";
        const std::string reference = sourceDir() + "/tests/agent/handlers/msgwalk.xsl";
        for (const Params& p : cases) {
            bool newOk = false, oldOk = false;
            const std::string page = render(installed, table, p, newOk);
            const std::string before = render(reference, table, p, oldOk);
            ASSERT_TRUE(oldOk) << p.id;
            EXPECT_TRUE(newOk) << p.id;
            EXPECT_EQ(page, before) << "id " << p.id << " text " << p.text;
        }
    }
};

// Ids are taken from every `<msg id="...">` in the installed table. The set removes duplicates.
// The check for more than 50 ids keeps the test from passing when the pattern finds nothing.
TEST_F(MsgXslTest, EveryMessageOfTheInstalledTableRendersAsBefore) {
    const std::string table = sourceDir() + "/data/ktagent.msg";
    const std::string text = readAll(table);
    std::set<std::string> ids;
    const std::regex idAttr("<msg id=\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), idAttr);
         it != std::sregex_iterator(); ++it)
        ids.insert((*it)[1]);
    ASSERT_GT(ids.size(), 50u);
    // Ids it does not hold, and none at all.
    for (const char* absent :
         {"", "0", "-1", "3", "99999", "701 ", " 0701", "701.0", "+701", "abc", "7&amp;01", "NaN"})
        ids.insert(absent);

    // Each id is tried twice: once with only a text, and once with no text but a link, a detail
    // holding markup and quotes, and redir parameters.
    std::vector<Params> cases;
    for (const std::string& id : ids) {
        cases.push_back({id, "Message " + id, "", "", ""});
        cases.push_back({id, "", "/ktagent/log?a=1&b=\"x\"", "<detail> & 'more'", "from=kta"});
    }
    expectSamePages(table, cases);
}

// Each text is passed both as message text and as detail for 701. Each link is tried on 704, with
// and without redir parameters that hold "&" and quotes.
TEST_F(MsgXslTest, EveryKindOfParameterRendersAsBefore) {
    const std::string table = sourceDir() + "/data/ktagent.msg";
    const std::vector<std::string> texts = {"",
                                            "plain",
                                            "&",
                                            "&amp;",
                                            "<b>'q'</b>",
                                            "\"quoted\"",
                                            "a&#39;b",
                                            "m<l>g#",
                                            "amp;lt",
                                            "x&y;z",
                                            "\xC3\xA9\xE2\x82\xAC",
                                            std::string(700, '&'),
                                            std::string(600, 'a') + "<&>" + std::string(600, 'q')};
    const std::vector<std::string> links = {"",
                                            "/ktagent/log",
                                            "https://host:7443/p",
                                            "HTTP://x/",
                                            "javascript:alert(1)",
                                            "JavaScript:x",
                                            "data:text/html,x",
                                            " /rel?x=1 ",
                                            "a/b:c",
                                            "x?y:z",
                                            "#frag:x"};
    std::vector<Params> cases;
    // The empty and 700-"&" entries stress escaping at the edges. The 1203-byte entry puts three
    // specials between two long runs.
    for (const std::string& t : texts) cases.push_back({"701", t, "", t, ""});
    for (const std::string& l : links) {
        cases.push_back({"704", "t", l, "", ""});
        cases.push_back({"704", "t", l, "", "from=kta&x='1'"});
    }
    expectSamePages(table, cases);
}

// Each table is written to its own file under root_. The same nine ids, "" meaning no msgId, are
// rendered against every table.
TEST_F(MsgXslTest, MessageTablesOfOtherShapesRenderAsBefore) {
    // Messages outside groups, nested, repeated, without an id or a severity, a root of another
    // name: whatever table an administrator installs.
    const std::vector<std::string> tables = {
        "<messages><msg id=\"1\"><severity code=\"4\"/></msg><group><msg id=\"2\"><severity "
        "code=\"2\"/></msg></group></messages>",
        "<messages><group><group><msg id=\"7\"><severity code=\"2\"/><msg id=\"8\"><severity "
        "code=\"4\"/></msg></msg></group></group></messages>",
        "<messages><msg id=\"09\"><severity code=\"1\"/></msg><msg id=\"9\"><severity "
        "code=\"4\"/></msg><msg><severity code=\"4\"/></msg><msg id=\"10\"/>"
        "<msg id=\"11\"><severity/><severity code=\"4\"/></msg></messages>",
        "<other><msg id=\"1\"><severity code=\"4\"/></msg></other>",
        "<msg id=\"1\"><severity code=\"4\"/></msg>",
        "<messages/>",
    };
    int n = 0;
    for (const std::string& t : tables) {
        const std::string path = root_.path() + "/table" + std::to_string(n++) + ".xml";
        testsupport::writeFile(path, t);
        std::vector<Params> cases;
        for (const char* id : {"", "1", "2", "7", "8", "9", "10", "11", "12"})
            cases.push_back({id, "t", "", "", ""});
        expectSamePages(path, cases);
    }
}

}  // namespace
