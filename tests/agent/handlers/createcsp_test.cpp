// The custom package wizard: which page a query selects, what each stylesheet receives, the
// escaping of the creation page's parameter list, the replies when a page cannot be made, and
// the bytes sent being the page rendered for the request.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "agent/handlers/createcsphandler.h"
#include "tests/agent/handlers/pagefixture.h"
#include "tests/support/tempdir.h"

namespace {

using dispatchtest::Reply;
using testsupport::readFile;
using testsupport::writeFile;

const char kRoute[] = "/ktrepository/createcsp";

TEST(CreateCspEscape, CharacterByCharacter) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"Ab.09z", "Ab.09z"},
        {"/", "%26%23x2F;"},
        {" ", "%26%23x20;"},
        {"-", "%26%23x2D;"},
        {"%", "%26%23x25;"},
        {"'<&>\"", "%26%23x27;%26%23x3C;%26%23x26;%26%23x3E;%26%23x22;"},
        {"\x01", "%26%23x01;"},
        {"\xC3\xA9", "%26%23xE9;"},  // U+00E9
        // From U+0100 on the characters stay, beyond U+FFFF as their surrogates; U+FFFE and
        // U+FFFF are no XML characters.
        {"\xC4\x80\xE4\xB8\xAD", "\xC4\x80\xE4\xB8\xAD"},
        {"\xF0\x9F\x98\x80", "\xED\xA0\xBD\xED\xB8\x80"},  // U+1F600
        {"\xEF\xBF\xBE\xEF\xBF\xBF", "%26%23xFFFE;%26%23xFFFF;"},
        {"\xFF", "%26%23xFF;"},                // not UTF-8: the byte's own character
        {"\xE4\xB8", "%26%23xE4;%26%23xB8;"},  // a cut sequence
        {"\xC0\xAF", "%26%23xC0;%26%23xAF;"},  // an overlong "/"
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(CreateCsp::escapeParamText(c.in), c.out) << c.in;
}

TEST(CreateCspParamList, OrderSkipsAndNames) {
    struct Case {
        std::string query, list;
    };
    const Case cases[] = {
        {"c=3&a=1&b=2",
         "<param name='a' value='1'/><param name='b' value='2'/><param name='c' value='3'/>"},
        {"a=&b=2", "<param name='b' value='2'/>"},
        // Equal names keep the order received.
        {"pkg=y.rpm&pkg=x.rpm",
         "<param name='pkg' value='y.rpm'/><param name='pkg' value='x.rpm'/>"},
        // A pair without a name is skipped; the pairs after it still count.
        {"=x&a=1", "<param name='a' value='1'/>"},
        // Names are escaped like values: no name closes the attribute or adds markup.
        {"a'%20b=1", "<param name='a%26%23x27;%26%23x20;b' value='1'/>"},
        {"x%3C%2Fparam%3E=1", "<param name='x%26%23x3C;%26%23x2F;param%26%23x3E;' value='1'/>"},
        {"n=a%27%20v%3D%27b",
         "<param name='n' value='a%26%23x27;%26%23x20;v%26%23x3D;%26%23x27;b'/>"},
    };
    for (const Case& c : cases) {
        CURLEncodedData data;
        data.Parse(c.query.c_str());
        EXPECT_EQ(CreateCsp::buildParamList(data), c.list) << c.query;
    }
}

class CreateCspTest : public pagetest::PageTest {
protected:
    CreateCspTest() {
        std::filesystem::create_directories(etc("sm/cache"));  // made by the agent at start
        probe("ktrm_createpg1.xsl", {});
        probe("ktrm_catcreatewiz.xsl", {"paramlist"});
        probe("ktrm_checkcat.xsl", {"is_locked", "lang", "operator", "os_filter_key"});
        probe("busyinv.xsl", {"is_locked", "lang", "operator", "os_filter_key"});
        writeFile(etc("ktrm/dtxsrcatalog.xml"),
                  "<dtxsrcatalog><dtx_package key='a.rpm' keyabs='/r/'/></dtxsrcatalog>");
        writeFile(etc("dummy.xml"), "<dummy/>");
        writeFile(etc("htm/createhdr.htm"), "<html>header</html>");
    }
    Reply wizard(const std::string& query, dispatchtest::Vars extra = {}) {
        return get(kRoute, query, std::move(extra));
    }
};

TEST_F(CreateCspTest, TheQueryChoosesThePage) {
    struct Case {
        std::string query, body;
    };
    const Case cases[] = {
        {"page=1", "root=dtxsrcatalog|entries=0"},
        // page wins over frame.
        {"page=1&frame=top", "root=dtxsrcatalog|entries=0"},
        // No query: the creation page with an empty list.
        {"", "paramlist=|root=dummy|entries=0"},
        // The stylesheet receives the list as a literal with its markup as references.
        {"c=3&a=1",
         "paramlist=&lt;param name=&#39;a&#39; value=&#39;1&#39;/&gt;&lt;param name=&#39;c&#39; "
         "value=&#39;3&#39;/&gt;|root=dummy|entries=0"},
        {"frame=checkcat",
         "is_locked=-|lang=en|operator=true|os_filter_key=|root=dtxsrcatalog|"
         "entries=0"},
        // Dots arriving as escaped references reach the stylesheet as dots, plain dots as
        // they are.
        {"frame=checkcat&operatingsystem=rhel%2526%2523x2E;5%2526%2523x2E;1",
         "is_locked=-|lang=en|operator=true|os_filter_key=rhel.5.1|root=dtxsrcatalog|entries=0"},
        {"frame=checkcat&operatingsystem=sles.10",
         "is_locked=-|lang=en|operator=true|os_filter_key=sles.10|root=dtxsrcatalog|entries=0"},
        // Any other frame gets nothing from the handler; the comparison is exact.
        {"frame=bottom", ""},
        {"frame=TOP", ""},
        {"frame=checkCat", ""},
    };
    for (const Case& c : cases) {
        const Reply r = wizard(c.query);
        EXPECT_EQ(r.body, c.body) << c.query;
        EXPECT_FALSE(r.isFile) << c.query;
        // Nothing sent at all for no reply (the entry point then writes the bare status).
        EXPECT_EQ(r.status(), c.body.empty() ? "" : "200 OK") << c.query << r.header;
    }
    EXPECT_EQ(wizard("frame=checkcat", {{"HTTP_ACCEPT_LANGUAGE", "de-DE,en;q=0.5"}}).body,
              "is_locked=-|lang=de|operator=true|os_filter_key=|root=dtxsrcatalog|entries=0");
}

TEST_F(CreateCspTest, PagesAreSentAsTheirBytesAndStillWrittenToTheirFiles) {
    const struct {
        std::string query, file;
    } cases[] = {
        {"page=1", "cspcreate.htm"},
        {"pkg=a.rpm", "cspcreate1.htm"},
        {"frame=checkcat", "cspcreate2.htm"},
    };
    for (const auto& c : cases) {
        const Reply r = wizard(c.query);
        EXPECT_NE(r.header.find("Content-type: text/html"), std::string::npos) << r.header;
        EXPECT_NE(r.body.find("root="), std::string::npos) << c.query;
        EXPECT_EQ(readFile(etc("sm/cache/" + c.file)), r.body) << c.query;
    }
}

TEST_F(CreateCspTest, HeaderFrameIsHandedOverByLanguageOrNotFound) {
    Reply r = wizard("frame=top");
    EXPECT_TRUE(r.isFile);
    EXPECT_EQ(r.body, etc("htm/createhdr.htm"));
    EXPECT_NE(r.header.find("Content-Type: text/html"), std::string::npos) << r.header;

    writeFile(etc("htm.de/createhdr.htm"), "<html>Kopf</html>");
    r = wizard("frame=top", {{"HTTP_ACCEPT_LANGUAGE", "de"}});
    EXPECT_EQ(r.body, etc("htm.de/createhdr.htm"));

    // A header page that a link leads out of its folder: the not-found page.
    std::filesystem::create_directories(etc("htm.fr"));
    std::filesystem::create_symlink("/etc/passwd", etc("htm.fr/createhdr.htm"));
    r = wizard("frame=top", {{"HTTP_ACCEPT_LANGUAGE", "fr"}});
    EXPECT_FALSE(r.isFile) << r.body;
    EXPECT_NE(r.body.find("Message 701"), std::string::npos) << r.body;

    // In no language folder: the not-found page and its log entry, never an empty hand-over.
    std::filesystem::remove_all(etc("htm"));
    std::filesystem::remove_all(etc("htm.de"));
    r = wizard("frame=top");
    EXPECT_FALSE(r.isFile);
    EXPECT_NE(r.body.find("Message 701"), std::string::npos) << r.body;
    EXPECT_NE(logText().find("701"), std::string::npos);
}

TEST_F(CreateCspTest, PagesThatCannotBeMadeGiveMessage971) {
    // No catalog: the first page and the check frame fail to render.
    std::filesystem::remove(etc("ktrm/dtxsrcatalog.xml"));
    for (const char* q : {"page=1", "frame=checkcat"}) {
        const Reply r = wizard(q);
        EXPECT_NE(r.body.find("Message 971"), std::string::npos) << q << r.body;
    }
    // The output file cannot be made: no transform, the same page.
    std::filesystem::create_directories(etc("sm/cache/cspcreate1.htm/x"));
    const Reply r = wizard("a=1");
    EXPECT_NE(r.body.find("Message 971"), std::string::npos) << r.body;
}

}  // namespace
