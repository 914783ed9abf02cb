// Reading the request document without a tree: the variables and body blocks it gives, compared
// with what the tree walk of the same document gives (the reading the agent used before), over a
// table of documents and over generated ones; documents the tree parse refused stay refused.
#include "agent/core/requestxml.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>
#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/sax/ErrorHandler.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/XMLString.hpp>

#include "foundation/base64.h"
#include "foundation/outsidexml.h"
#include "foundation/ustring.h"
#include "foundation/xmlplatform.h"
#include "tests/support/hangguard.h"
#include "tests/support/refusedxmlmemory.h"
#include "tools/cgifront/frontend.h"

namespace {

// A reading with its blocks as text.
struct Content {
    std::vector<std::pair<std::string, std::string>> variables;
    std::vector<std::string> blocks;
};

struct Outcome {
    bool wellFormed = false;
    Content content;
};

// The tree reading: the parsed document's "var" and "data" elements below the root in document
// order, each with its "name" attribute and the value of its first child node.
class FatalOnly : public xercesc::ErrorHandler {
public:
    void warning(const xercesc::SAXParseException&) override {}
    void error(const xercesc::SAXParseException&) override {}
    void fatalError(const xercesc::SAXParseException& e) override { throw e; }
    void resetErrors() override {}
};

std::string decode(const XMLCh* text) {
    if (!text) return "";
    uString narrow(text);
    byteBufSmartPtr_t bytes = base64Decode(narrow.c_str());
    if (bytes.isNull() || bytes.size() == 0) return "";
    return std::string(reinterpret_cast<const char*>(bytes.get()), bytes.size());
}

Outcome treeReading(const std::string& text) {
    Outcome out;
    Xml::OutsideDomParser parser(Xml::OutsideSource::kCaller);
    parser.setValidationScheme(xercesc::XercesDOMParser::Val_Auto);
    parser.setDoNamespaces(false);
    FatalOnly errors;
    parser.setErrorHandler(&errors);
    xercesc::MemBufInputSource source(reinterpret_cast<const XMLByte*>(text.data()), text.size(),
                                      "request");
    try {
        parser.parse(source);
    } catch (...) {
        return out;
    }
    out.wellFormed = true;
    const xercesc::DOMDocument* doc = parser.getDocument();
    const xercesc::DOMElement* root = doc ? doc->getDocumentElement() : nullptr;
    if (!root) return out;
    std::vector<const xercesc::DOMElement*> vars, blocks;
    const xercesc::DOMNode* node = root->getFirstChild();
    while (node) {
        if (node->getNodeType() == xercesc::DOMNode::ELEMENT_NODE) {
            const auto* element = static_cast<const xercesc::DOMElement*>(node);
            if (xercesc::XMLString::equals(element->getTagName(), u"var")) vars.push_back(element);
            if (xercesc::XMLString::equals(element->getTagName(), u"data"))
                blocks.push_back(element);
        }
        if (const xercesc::DOMNode* child = node->getFirstChild()) {
            node = child;
            continue;
        }
        while (node && node != root && !node->getNextSibling()) node = node->getParentNode();
        node = node && node != root ? node->getNextSibling() : nullptr;
    }
    auto firstText = [](const xercesc::DOMElement* e) -> const XMLCh* {
        const xercesc::DOMNode* child = e->getFirstChild();
        return child ? child->getNodeValue() : nullptr;
    };
    for (const xercesc::DOMElement* e : vars) {
        const XMLCh* name = e->getAttribute(u"name");
        if (!name || !*name) continue;
        out.content.variables.emplace_back(decode(name), decode(firstText(e)));
    }
    for (const xercesc::DOMElement* e : blocks) out.content.blocks.push_back(decode(firstText(e)));
    return out;
}

Outcome eventReading(const std::string& text) {
    Outcome out;
    RequestXml::RequestContent content;
    try {
        RequestXml::readRequestDocument(text, content);
        out.wellFormed = true;
    } catch (...) {
        EXPECT_TRUE(content.variables.empty() && content.blocks.empty());
        return out;
    }
    out.content.variables = content.variables;
    out.content.blocks = content.blocks;
    return out;
}

std::string b64(const std::string& s) { return cgifront::base64(s); }

class RequestXmlTest : public ::testing::Test {
protected:
    Xml::XercesScope xerces_;

    void expectSameReading(const std::string& doc) {
        const Outcome tree = treeReading(doc);
        const Outcome events = eventReading(doc);
        EXPECT_EQ(events.wellFormed, tree.wellFormed) << doc;
        EXPECT_EQ(events.content.variables, tree.content.variables) << doc;
        EXPECT_EQ(events.content.blocks, tree.content.blocks) << doc;
    }
};

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

TEST_F(RequestXmlTest, TheFrontEndsDocumentGivesItsVariablesAndBlocksInOrder) {
    const std::string doc = cgifront::requestDocument(
        {{{"REQUEST_METHOD", "POST"}, {"SCRIPT_URL", "/ktagent/x"}, {"EMPTY", ""}},
         {"first block", "", std::string(70000, 'b')}});
    const Outcome events = eventReading(doc);
    ASSERT_TRUE(events.wellFormed);
    using Vars = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(events.content.variables,
              (Vars{{"REQUEST_METHOD", "POST"}, {"SCRIPT_URL", "/ktagent/x"}, {"EMPTY", ""}}));
    EXPECT_EQ(events.content.blocks,
              (std::vector<std::string>{"first block", "", std::string(70000, 'b')}));
    expectSameReading(doc);
}

TEST_F(RequestXmlTest, SameReadingAsTheTreeOverATableOfDocuments) {
    const std::string a = b64("alpha"), n = b64("NAME"), n2 = b64("other");
    const std::string dtdEntity = "<!DOCTYPE request [<!ENTITY e \"" + a + "\">]>";
    const std::vector<std::string> docs = {
        // layouts: compact, indented, empty elements, any order
        "<request><var name=\"" + n + "\">" + a + "</var><data>" + a + "</data></request>",
        "<request>\n  <var name=\"" + n + "\">\n    " + a + "\n  </var>\n  <data>\n" + a +
            "\n</data>\n</request>\n",
        "<request><var name=\"" + n + "\"/><data/><var name='" + n2 + "'></var></request>",
        "<request><data>" + a + "</data><var name=\"" + n + "\">" + a + "</var></request>",
        "<request/>",
        // names: missing, empty, not base64, twice in different case
        "<request><var>" + a + "</var><var name=\"\">" + a + "</var><var name=\"!!\">" + a +
            "</var></request>",
        "<request><var name=\"" + b64("Name") + "\">" + a + "</var><var name=\"" + b64("NAME") +
            "\">" + b64("b") + "</var></request>",
        // first child: text cut by a comment, comment, CDATA, PI, element, nested var
        "<request><var name=\"" + n + "\">" + a + "<!--c-->" + b64("x") + "</var></request>",
        "<request><var name=\"" + n + "\"><!--" + a + "-->" + b64("x") + "</var></request>",
        "<request><var name=\"" + n + "\"><![CDATA[" + a + "]]>" + b64("x") + "</var></request>",
        "<request><var name=\"" + n + "\">" + b64("x") + "<![CDATA[" + a + "]]></var></request>",
        "<request><var name=\"" + n + "\"><?pi " + a + "?>" + b64("x") + "</var></request>",
        "<request><var name=\"" + n + "\"><?pi?></var><data><!----></data></request>",
        "<request><var name=\"" + n + "\"><b>" + a + "</b></var></request>",
        "<request><var name=\"" + n + "\"><var name=\"" + n2 + "\">" + a + "</var>" + a +
            "</var></request>",
        "<request><data><var name=\"" + n + "\">" + a + "</var></data><x><y><data>" + a +
            "</data></y></x></request>",
        // the root itself is never read; namespaces are not looked at
        "<var name=\"" + n + "\">" + a + "</var>",
        "<data>" + a + "</data>",
        "<request xmlns:x=\"urn:x\"><x:var name=\"" + n + "\">" + a + "</x:var><var x:name=\"" +
            n2 + "\">" + a + "</var><x:data>" + a + "</x:data></request>",
        // references: characters, the predefined entities, text joined across them
        "<request><var name=\"" + n +
            "\">QU&#120;w&#x61;&amp;&lt;&gt;&quot;&apos;aGE=</var>"
            "<var name=\"&#84;kFNRQ&#61;&#61;\">" +
            a + "</var></request>",
        "<request><var name=\"" + n + "\">&#233;&#x1F600;" + a + "</var><var name=\"" +
            b64("\xc3\xa9t\xc3\xa9") + "\">" + b64("\xe2\x82\xac") + "</var></request>",
        // internal entities: a reference as first child, after text, inside the name, carrying
        // elements
        kDecl + dtdEntity + "<request><var name=\"" + n + "\">&e;</var></request>",
        kDecl + dtdEntity + "<request><var name=\"" + n +
            "\">QU&e;</var><data>&e;x</data></request>",
        kDecl + "<!DOCTYPE request [<!ENTITY e \"" + n + "\">]><request><var name=\"&e;\">" + a +
            "</var></request>",
        kDecl + "<!DOCTYPE request [<!ENTITY e \"<var name='" + n + "'>" + a + "</var><data>" + a +
            "</data>\">]><request>&e;<var name=\"" + n2 + "\">" + a + "</var></request>",
        // a DTD: default and fixed attributes, element content with ignorable white space
        "<!DOCTYPE request [<!ATTLIST var name CDATA \"" + n + "\">]><request><var>" + a +
            "</var><var name=\"" + n2 + "\">" + a + "</var></request>",
        "<!DOCTYPE request [<!ATTLIST var name CDATA #FIXED \"" + n + "\">]><request><var>" + a +
            "</var></request>",
        "<!DOCTYPE request [<!ELEMENT request (var|data)*><!ELEMENT var (#PCDATA)>"
        "<!ELEMENT data (x)><!ELEMENT x (#PCDATA)>]><request>\n <var name=\"" +
            n + "\">" + a + "</var>\n <data>\n <x>" + a + "</x> </data>\n</request>",
        "<!DOCTYPE request [<!ATTLIST var name NMTOKEN #IMPLIED>]><request><var name=\"  " + n +
            "  \">" + a + "</var></request>",
        // outside the root: comments, PIs, white space
        "<?pi x?><!-- " + a + " -->\n<request><var name=\"" + n + "\">" + a +
            "</var></request><!-- after -->\n<?pi y?>\n",
        // another encoding
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><request><var name=\"" + n + "\">\xe9" + a +
            "</var></request>",
        // refused: not well-formed, entities past the expansion limit, external entities
        "<request><var name=\"" + n + "\">" + a + "</request>",
        "<request><var name=\"" + n + "\" name=\"" + n2 + "\">" + a + "</var></request>",
        "<request><var name=\"" + n + "\">" + a + "</var>",
        "",
        "not xml",
        "<request><var name=\"" + n + "\">&undefined;</var></request>",
        kDecl +
            "<!DOCTYPE request [<!ENTITY a \"xxxxxxxx\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;"
            "&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;"
            "&c;&c;&c;&c;&c;&c;\">]><request><var name=\"" +
            n + "\">&d;</var></request>",
        kDecl +
            "<!DOCTYPE request [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><request><var "
            "name=\"" +
            n + "\">&x;</var></request>",
        kDecl + "<!DOCTYPE request SYSTEM \"http://127.0.0.1:9/none.dtd\"><request><var name=\"" +
            n + "\">" + a + "</var></request>",
    };
    for (const std::string& doc : docs) expectSameReading(doc);

    // The refusals of the tree parse are kept.
    for (std::size_t i = docs.size() - 9; i < docs.size(); ++i)
        EXPECT_FALSE(eventReading(docs[i]).wellFormed) << docs[i];
}

TEST_F(RequestXmlTest, SameReadingAsTheTreeOverGeneratedDocuments) {
    // Random mixtures of the pieces a document may hold, nested a few levels, some of them not
    // well-formed; long texts cross the parser's buffer.
    const std::vector<std::string> open = {"<var name=\"" + b64("A") + "\">",
                                           "<var name=\"" + b64("a") + "\">",
                                           "<var>",
                                           "<data>",
                                           "<x>",
                                           "<var name=\"&e;\">"};
    const std::vector<std::string> close = {"</var>",  "</var>", "</var>",
                                            "</data>", "</x>",   "</var>"};
    const std::vector<std::string> leaves = {
        b64("value"), b64(std::string(20000, 'v')), "&e;", "&#65;&#61;", "&amp;",
        "<!--" + b64("comment") + "-->", "<![CDATA[" + b64("cd") + "]]>", "<?p " + b64("pi") + "?>",
        " \n\t", "<var name=\"" + b64("E") + "\"/>", "<data/>", "<", "&f;",
        // texts base64 reads only partly: groups cut by the
        // length, by a character outside the alphabet or a
        // character of two, three or six bytes
        "QUI", "QUI=", "QUJDR=x", "QUJ\xC3\xA9", "QUJDR\xE2\x82\xAC", "Q&#x10000;", "QUJD\xC3\xA9",
        // past the piece decoded at once
        b64(std::string(50000, 'w')) + "QUI", b64(std::string(49152, 'z')) + "\xC3\xA9QUJD"};
    std::mt19937 random(20261215);
    for (int round = 0; round < 400; ++round) {
        std::string body;
        std::vector<int> stack;
        const int steps = 1 + static_cast<int>(random() % 14);
        for (int s = 0; s < steps; ++s) {
            const unsigned pick = random() % 3;
            if (pick == 0 && stack.size() < 4) {
                const int k = static_cast<int>(random() % open.size());
                body += open[k];
                stack.push_back(k);
            } else if (pick == 1 && !stack.empty()) {
                body += close[stack.back()];
                stack.pop_back();
            } else {
                body += leaves[random() % leaves.size()];
            }
        }
        while (!stack.empty()) {
            body += close[stack.back()];
            stack.pop_back();
        }
        const std::string doc = kDecl + "<!DOCTYPE request [<!ENTITY e \"" + b64("ent") + "\">]>" +
                                "<request>" + body + "</request>";
        expectSameReading(doc);
    }
}

}  // namespace

// Memory that runs out before the parse begins fails the reading, and the parser it was lent
// goes: the reader's handler was installed before, and the parser's end, removing its own
// handler while the reader's stayed, never returned. A parser is lent from the idle ones (the
// first reading leaves it there), so none is made while memory is refused.
TEST_F(RequestXmlTest, MemoryThatRunsOutBeforeTheParseFailsOnlyTheReading) {
    const std::string doc = cgifront::requestDocument({{{"REQUEST_METHOD", "GET"}}, {}});
    ASSERT_TRUE(eventReading(doc).wellFormed);
    EXPECT_TRUE(testsupport::endsWithin([doc] {
        testsupport::RefusedXmlMemory refused;
        RequestXml::RequestContent content;
        EXPECT_THROW(RequestXml::readRequestDocument(doc, content), xercesc::OutOfMemoryException);
    }));
    const Outcome after = eventReading(doc);
    EXPECT_TRUE(after.wellFormed);
    EXPECT_EQ(after.content.variables.size(), 1u);
}
