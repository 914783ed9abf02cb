#include "foundation/outsidexml.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>
#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/sax/ErrorHandler.hpp>
#include <xercesc/sax/HandlerBase.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/XMLString.hpp>

#include "foundation/domparserpool.h"
#include "foundation/xmlplatform.h"
#include "tests/foundation/outsidexmlreads.h"
#include "tests/support/growth.h"
#include "tests/support/outsidexmlfixtures.h"
#include "tests/support/tempdir.h"

namespace {

using Xml::OutsideSource;
using namespace testsupport::outsidexml;
using outsidexmltest::domDepth;
using outsidexmltest::namespacedReads;
using outsidexmltest::parsed;
using outsidexmltest::saxReads;
using outsidexmltest::Throwing;

// `levels` nested elements around a reference to e1, e1 referring to e2 and so on to
// e<references>, which holds one element.
std::string referenceChain(std::size_t levels, std::size_t references) {
    std::string subset;
    for (std::size_t i = 1; i < references; ++i)
        subset += "<!ENTITY e" + std::to_string(i) + " \"&e" + std::to_string(i + 1) + ";\">";
    subset += "<!ENTITY e" + std::to_string(references) + " \"<x/>\">";
    return "<!DOCTYPE a [" + subset + "]>" + nested(levels, "&e1;");
}

class OutsideXmlTest : public ::testing::Test {
protected:
    Xml::XercesScope xerces_;
};

// The depth bound holds in every encoding and declaration form the parser accepts, since the
// parser that decides the encoding is the one that counts.
TEST_F(OutsideXmlTest, NestingBoundHoldsInEveryDisguise) {
    Xml::OutsideSaxParser sax(OutsideSource::kCaller);
    for (const Disguise& d : disguises()) {
        SCOPED_TRACE(d.name);
        for (OutsideSource source : {OutsideSource::kCaller, OutsideSource::kPeer}) {
            EXPECT_EQ(domDepth(d.wrap(nested(Xml::kMaxNesting)), source),
                      d.readable ? static_cast<int>(Xml::kMaxNesting) : -1);
            EXPECT_EQ(domDepth(d.wrap(nested(Xml::kMaxNesting + 1)), source), -1);
            EXPECT_EQ(domDepth(d.wrap(nested(2000)), source), -1);
        }
        EXPECT_EQ(saxReads(sax, d.wrap(nested(Xml::kMaxNesting))), d.readable);
        EXPECT_FALSE(saxReads(sax, d.wrap(nested(Xml::kMaxNesting + 1))));
        EXPECT_FALSE(saxReads(sax, d.wrap(nested(2000))));
    }
}

TEST_F(OutsideXmlTest, EmptyElementsAndEntitiesCountAsTheTreeHasThem) {
    struct Case {
        const char* name;
        std::string bytes;
        int depth;  // as the peer reads it; -1 refused
    };
    const std::vector<Case> cases = {
        {"empty element at the bound", nested(Xml::kMaxNesting - 1, "<e/>"), 256},
        {"empty element past the bound", nested(Xml::kMaxNesting, "<e/>"), -1},
        // An empty child at every level must not pull the count down.
        {"empty siblings at every level", nestedWith(300, "<e/><f a='1'/>"), -1},
        {"empty siblings within the bound", nestedWith(255, "<e/>"), 256},
        {"entity bringing depth", "<!DOCTYPE r [<!ENTITY e \"" + nested(300) + "\">]><r>&e;</r>",
         -1},
        {"entity chain past the bound",
         "<!DOCTYPE r [<!ENTITY e1 \"" + nested(200) + "\"><!ENTITY e2 \"" + nested(60, "&e1;") +
             "\">]><r>&e2;</r>",
         -1},
        {"entity within the bound", "<!DOCTYPE r [<!ENTITY e \"<a><b/></a>\">]><r>&e;&e;</r>", 4},
        // 250 elements, then 20 references each to the next entity: 271 levels, one element.
        {"chain of references past the bound", referenceChain(250, 20), -1},
        {"chain of references within the bound", referenceChain(230, 20), 251},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(domDepth(c.bytes, OutsideSource::kPeer), c.depth);
    }
}

TEST_F(OutsideXmlTest, CallerBodiesCarryNoInternalSubset) {
    const std::string subset = "<!DOCTYPE r [<!ENTITY e \"x\">]><r>&e;</r>";
    const std::string empty = "<!DOCTYPE r []><r/>";
    const std::string bare = "<!DOCTYPE CIM SYSTEM \"http://www.example.org/cim.dtd\"><CIM/>";
    EXPECT_EQ(domDepth(subset, OutsideSource::kCaller), -1);
    EXPECT_EQ(domDepth(empty, OutsideSource::kCaller), -1);
    EXPECT_EQ(domDepth(bare, OutsideSource::kCaller), 1);
    EXPECT_EQ(domDepth(subset, OutsideSource::kPeer), 2);  // the entity reference node
    EXPECT_EQ(domDepth(bare, OutsideSource::kPeer), 1);
    Xml::OutsideSaxParser sax(OutsideSource::kCaller);
    EXPECT_FALSE(saxReads(sax, subset));
    EXPECT_TRUE(saxReads(sax, bare));
}

TEST_F(OutsideXmlTest, AttributeBound) {
    EXPECT_EQ(domDepth(withAttributes(Xml::kMaxAttributes), OutsideSource::kCaller), 1);
    EXPECT_EQ(domDepth(withAttributes(Xml::kMaxAttributes + 1), OutsideSource::kCaller), -1);
    EXPECT_EQ(
        domDepth("<r>" + withAttributes(Xml::kMaxAttributes + 1) + "</r>", OutsideSource::kPeer),
        -1);
}

// A document of `total` elements and attributes: elements of `perElement` attributes each under
// a root that takes the rest.
std::string withNodes(std::size_t total, std::size_t perElement) {
    auto element = [](const char* name, std::size_t attributes) {
        std::string text = std::string("<") + name;
        for (std::size_t k = 0; k < attributes; ++k) text += " a" + std::to_string(k) + "=''";
        return text;
    };
    const std::size_t children = (total - 1) / (perElement + 1);
    return element("r", (total - 1) % (perElement + 1)) + ">" +
           repeat(element("e", perElement) + "/>", children) + "</r>";
}

// -1 when the parser refuses the document, else the nodes of the tree it built below the document
// node (attributes included).
long domNodes(const std::string& bytes, OutsideSource source) {
    Xml::OutsideDomParser parser(source);
    const xercesc::DOMDocument* doc = parsed(parser, bytes);
    if (!doc) return -1;
    long nodes = 0;
    std::vector<const xercesc::DOMNode*> open = {doc};
    while (!open.empty()) {
        const xercesc::DOMNode* node = open.back();
        open.pop_back();
        if (const xercesc::DOMNamedNodeMap* attributes = node->getAttributes())
            nodes += static_cast<long>(attributes->getLength());
        for (const xercesc::DOMNode* c = node->getFirstChild(); c; c = c->getNextSibling()) {
            ++nodes;
            open.push_back(c);
        }
    }
    return nodes;
}

// Another host's inventory as a caller sends it: `components` installed, as many ignored, with
// references in the texts.
std::string inventory(std::size_t components) {
    std::string doc = "<softwareInventory version=\"2.0\"><installedSoftware><swItemList>";
    for (std::size_t i = 0; i < components; ++i)
        doc += "<swItem><key>" + std::to_string(i) +
               "</key><installedVer>1.2.3</installedVer><name><name_xlate lang=\"en\">Tools &amp; "
               "driver &#60;" +
               std::to_string(i) + "&#62;</name_xlate></name></swItem>";
    doc += "</swItemList><ignoreitemlist>";
    for (std::size_t i = 0; i < components; ++i)
        doc += "<ignoreitem><name>cp" + std::to_string(i) + ".rpm</name><key>" + std::to_string(i) +
               "</key><version>1.2.3</version></ignoreitem>";
    return doc + "</ignoreitemlist></installedSoftware></softwareInventory>";
}

// A caller's body has at most kMaxCallerNodes nodes of every kind in all, text counted once a
// run between other nodes as the tree joins it; a peer's answer may have fewer (a catalog's
// tree is smaller than another host's whole inventory), so it reads none of these. Both readers
// count in the same place: the DOM (a second a document here) reads a few cases and has
// exactly the nodes counted. A kept parser counts each document from nothing.
TEST_F(OutsideXmlTest, CallerBodiesHaveBoundedNodes) {
    const std::size_t bound = Xml::kMaxCallerNodes;
    // One run of text in many pieces (references, a long stretch) is one node.
    const std::string longRun = std::string(100000, 't') + "&amp;&#60;" + std::string(70000, 't');
    struct Case {
        const char* name;
        std::string bytes;
        bool readable;  // by a caller's readers
        long dom;       // the nodes of a caller's DOM, -1 refused; 0: not read by the DOM
    };
    const long atBound = static_cast<long>(bound);
    const std::vector<Case> cases = {
        {"elements past the bound", withNodes(bound + 1, 0), false, -1},
        {"elements at the bound", withNodes(bound, 0), true, atBound},
        // Seven attributes on each element: an eighth as many elements.
        {"attributes past the bound", withNodes(bound + 1, 7), false, 0},
        {"attributes at the bound", withNodes(bound, 7), true, 0},
        // A root, then runs of text each followed by an element.
        {"text past the bound", "<r>" + repeat("t&amp;&#60;t<e/>", bound / 2) + "</r>", false, -1},
        {"text at the bound", "<r>" + longRun + repeat("t&amp;&#60;t<e/>", bound / 2 - 1) + "t</r>",
         true, atBound},
        {"CDATA sections past the bound", "<r>" + repeat("<![CDATA[]]>", bound) + "</r>", false, 0},
        {"CDATA sections at the bound", "<r>" + repeat("<![CDATA[]]>", bound - 1) + "</r>", true,
         0},
        {"text beside CDATA sections past the bound",
         "<r>" + repeat("x<![CDATA[x]]>", bound / 2) + "</r>", false, 0},
        {"comments past the bound", "<r>" + repeat("<!---->", bound) + "</r>", false, 0},
        // The tree keeps comments and instructions before and after the root too.
        {"comments at the bound", "<!----><r>" + repeat("<!---->", bound - 3) + "</r><!---->", true,
         0},
        {"processing instructions past the bound", "<r>" + repeat("<?a?>", bound) + "</r>", false,
         0},
        {"processing instructions at the bound", "<r>" + repeat("<?a?>", bound - 1) + "</r>", true,
         0},
        {"processing instructions outside the root past the bound",
         repeat("<?a?>", bound / 2) + "<r/>" + repeat("<?a?>", bound / 2), false, 0},
        // Ten times the largest designed body: 5 nodes, then 16 for each component.
        {"large inventory", inventory(50000), true, 5 + 16 * 50000},
    };
    Xml::OutsideSaxParser sax(OutsideSource::kCaller), peer(OutsideSource::kPeer);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.dom != 0) {
            EXPECT_EQ(domNodes(c.bytes, OutsideSource::kCaller), c.dom);
        }
        EXPECT_EQ(saxReads(sax, c.bytes), c.readable);
        static_assert(Xml::kMaxPeerNodes < Xml::kMaxCallerNodes / 2);
        EXPECT_FALSE(saxReads(peer, c.bytes));
    }
}

// `count` elements or attributes of distinct names (n0, n1, ...), from `first` on.
std::string distinctElements(std::size_t count, std::size_t first = 0) {
    std::string text;
    for (std::size_t i = first; i < first + count; ++i) text += "<n" + std::to_string(i) + "/>";
    return text;
}

std::string distinctAttributes(std::size_t count, std::size_t first = 0) {
    std::string text;
    for (std::size_t i = first; i < first + count; ++i) text += " n" + std::to_string(i) + "=''";
    return text;
}

// `levels` nested elements each declaring the prefixes p0 .. p<perLevel - 1>.
std::string declaringLevels(std::size_t levels, std::size_t perLevel, const std::string& inner) {
    std::string open = "<a";
    for (std::size_t k = 0; k < perLevel; ++k)
        open += " xmlns:p" + std::to_string(k) + "='urn:p" + std::to_string(k) + "'";
    return repeat(open + ">", levels) + inner + repeat("</a>", levels);
}

// The bounds on names and namespace declarations hold alike in every reader, with namespaces or
// without; names used again, and declarations gone out of scope, do not count.
TEST_F(OutsideXmlTest, DistinctNamesAndDeclarationsInScopeAreBounded) {
    const std::size_t names = Xml::kMaxDistinctNames, inScope = Xml::kMaxNamespaceDeclarations;
    const std::string someAttributes = distinctAttributes(500);
    struct Case {
        const char* name;
        std::string bytes;
        bool readable;
    };
    const std::vector<Case> cases = {
        // The root's name is one of them.
        {"element names at the bound", "<r>" + distinctElements(names - 1) + "</r>", true},
        {"element names past the bound", "<r>" + distinctElements(names) + "</r>", false},
        {"attribute names at the bound",
         "<r" + distinctAttributes(names / 2) + "><r" +
             distinctAttributes(names / 2 - 1, names / 2) + "/></r>",
         true},
        {"attribute names past the bound",
         "<r" + distinctAttributes(names / 2) + "><r" + distinctAttributes(names / 2, names / 2) +
             "/></r>",
         false},
        {"element and attribute names together past the bound",
         "<r" + distinctAttributes(names / 2) + ">" + distinctElements(names / 2, names / 2) +
             "</r>",
         false},
        {"names used again",
         "<r>" + repeat(distinctElements(names - 2) + "<e" + someAttributes + "/>", 20) + "</r>",
         true},
        // The root, "xmlns" and each namespace's name.
        {"namespace names past the bound",
         "<r>" +
             [&] {
                 std::string siblings;
                 for (std::size_t i = 0; i < names - 1; ++i)
                     siblings += "<r xmlns='urn:" + std::to_string(i) + "'/>";
                 return siblings;
             }() +
             "</r>",
         false},
        {"declarations in scope at the bound", declaringLevels(16, inScope / 16, "<p0:e/>"), true},
        {"declarations in scope past the bound",
         declaringLevels(16, inScope / 16, "<e xmlns:q='urn:q'/>"), false},
        {"declarations of siblings out of scope",
         "<r>" + repeat(declaringLevels(1, inScope, "") + declaringLevels(1, inScope, "<e/>"), 50) +
             "</r>",
         true},
    };
    Xml::OutsideSaxParser sax(OutsideSource::kCaller);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (OutsideSource source : {OutsideSource::kCaller, OutsideSource::kPeer}) {
            EXPECT_EQ(domDepth(c.bytes, source) >= 0, c.readable);
            EXPECT_EQ(namespacedReads(c.bytes, source), c.readable);
        }
        EXPECT_EQ(saxReads(sax, c.bytes), c.readable);
    }
}

// What a peer's declarations make the parser produce is bounded in size, in text and attribute
// values alike: each entity's replacement text, the expansions in all, the characters attribute
// defaults add, and the declarations themselves.
TEST_F(OutsideXmlTest, DeclarationsBoundWhatAPeerAnswerProduces) {
    // A peer's answer expands at most a thousand references (the library's own default is 50
    // times that).
    const std::size_t value = Xml::kMaxEntityValue, expansions = 1000;
    auto entity = [](const std::string& text, const std::string& body) {
        return "<!DOCTYPE r [<!ENTITY e \"" + text + "\">]>" + body;
    };
    auto inText = [](std::size_t uses) { return "<r>" + repeat("&e;", uses) + "</r>"; };
    auto inAttribute = [](std::size_t uses) { return "<r a='" + repeat("&e;", uses) + "'/>"; };
    // Defaults of 1,024 characters on each of `elements` elements.
    auto defaults = [](std::size_t elements) {
        return "<!DOCTYPE r [<!ATTLIST e a CDATA '" + std::string(1024, 'd') + "'>]><r>" +
               repeat("<e/>", elements) + "</r>";
    };
    auto declarations = [](std::size_t count) {
        std::string subset;
        const char* kinds[] = {"<!ELEMENT e%zu ANY>", "<!ATTLIST r a%zu CDATA #IMPLIED>",
                               "<!ENTITY e%zu 'x'>", "<!NOTATION n%zu SYSTEM 'n'>"};
        for (std::size_t i = 0; i < count; ++i) {
            char text[64];
            std::snprintf(text, sizeof text, kinds[i % 4], i);
            subset += text;
        }
        return "<!DOCTYPE r [" + subset + "]><r/>";
    };
    struct Case {
        const char* name;
        std::string bytes;
        bool readable;
    };
    const std::vector<Case> cases = {
        {"entity of the longest text, in text", entity(std::string(value, 'v'), inText(2)), true},
        {"entity of a longer text", entity(std::string(value + 1, 'v'), "<r/>"), false},
        {"entity of the longest text, in an attribute",
         entity(std::string(value, 'v'), inAttribute(2)), true},
        // A quarter-megabyte answer that would expand to a quarter of a gigabyte.
        {"large entity used many times in text",
         entity(std::string(256 * 1024, 'v'), inText(expansions - 1)), false},
        {"large entity used many times in an attribute",
         entity(std::string(256 * 1024, 'v'), inAttribute(expansions - 1)), false},
        {"expansions at the bound, in text", entity("x", inText(expansions)), true},
        {"expansions past the bound, in text", entity("x", inText(expansions + 1)), false},
        {"expansions at the bound, in an attribute", entity("x", inAttribute(expansions)), true},
        {"expansions past the bound, in an attribute", entity("x", inAttribute(expansions + 1)),
         false},
        {"defaults at the bound", defaults(Xml::kMaxDefaultedCharacters / 1024), true},
        {"defaults past the bound", defaults(Xml::kMaxDefaultedCharacters / 1024 + 1), false},
        {"declarations at the bound", declarations(Xml::kMaxDeclarations), true},
        {"declarations past the bound", declarations(Xml::kMaxDeclarations + 1), false},
    };
    Xml::OutsideSaxParser sax(OutsideSource::kPeer);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(domDepth(c.bytes, OutsideSource::kPeer) >= 0, c.readable);
        EXPECT_EQ(saxReads(sax, c.bytes), c.readable);
    }
}

// A peer's answer naming a file as an entity is refused, in text and in an attribute value alike:
// the file is never opened (watched, so that a refusal that comes after the read still fails),
// and what the parser built holds none of its text.
TEST_F(OutsideXmlTest, PeerEntitiesNeverReadFiles) {
    testsupport::TempDir dir;
    const std::string secret = "secret-text-of-the-file";
    const std::u16string wanted(secret.begin(), secret.end());
    ASSERT_TRUE(testsupport::writeFile(dir.sub("secret"), secret));
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, dir.sub("secret").c_str(), IN_OPEN | IN_ACCESS), 0);
    for (const char* use : {"<r>&s;</r>", "<r a='&s;'/>"}) {
        const std::string doc =
            "<!DOCTYPE r [<!ENTITY s SYSTEM 'file://" + dir.sub("secret") + "'>]>" + use;
        SCOPED_TRACE(doc);
        Xml::OutsideDomParser parser(OutsideSource::kPeer);
        xercesc::MemBufInputSource input(reinterpret_cast<const XMLByte*>(doc.data()), doc.size(),
                                         "fixture");
        bool threw = false;
        try {
            parser.parse(input);
        } catch (...) {
            threw = true;
        }
        EXPECT_TRUE(threw || parser.getErrorCount() > 0);
        const xercesc::DOMDocument* tree = parser.getDocument();
        const xercesc::DOMElement* root = tree ? tree->getDocumentElement() : nullptr;
        const std::u16string text = root ? root->getTextContent() : u"";
        const std::u16string attribute = root ? root->getAttribute(u"a") : u"";
        EXPECT_EQ(text.find(wanted), std::u16string::npos);
        EXPECT_EQ(attribute.find(wanted), std::u16string::npos);
        alignas(inotify_event) char events[4096];
        EXPECT_EQ(::read(watch, events, sizeof events), -1) << "the parser opened the file";
    }
    ::close(watch);
}

// A parser told to go on after fatal errors still stops at a limit: nothing past it is built.
TEST_F(OutsideXmlTest, LimitsEndTheParseEvenWhenErrorsWouldNot) {
    Xml::OutsideDomParser dom(OutsideSource::kPeer);
    dom.setExitOnFirstFatalError(false);
    const std::string doc = nested(300, withAttributes(1000));
    xercesc::MemBufInputSource input(reinterpret_cast<const XMLByte*>(doc.data()), doc.size(),
                                     "fixture");
    dom.parse(input);
    EXPECT_EQ(dom.getErrorCount(), 1u);
    EXPECT_LE(treeDepth(dom.getDocument()), static_cast<int>(Xml::kMaxNesting));
}

// A refused document leaves the parser ready for the next one (parsers are kept for reuse).
TEST_F(OutsideXmlTest, ParserServesTheNextDocumentAfterARefusal) {
    Xml::OutsideSaxParser sax(OutsideSource::kCaller);
    Xml::OutsideDomParser dom(OutsideSource::kCaller);
    for (int round = 0; round < 3; ++round) {
        EXPECT_FALSE(saxReads(sax, nested(Xml::kMaxNesting + 1)));
        EXPECT_TRUE(saxReads(sax, nested(Xml::kMaxNesting)));
        // Names and declarations of a refused document count no more.
        EXPECT_FALSE(saxReads(sax, "<r>" + distinctElements(Xml::kMaxDistinctNames) + "</r>"));
        EXPECT_TRUE(saxReads(sax, "<r>" + distinctElements(Xml::kMaxDistinctNames - 1) + "</r>"));
        EXPECT_FALSE(saxReads(sax, declaringLevels(2, Xml::kMaxNamespaceDeclarations, "")));
        EXPECT_TRUE(saxReads(sax, declaringLevels(1, Xml::kMaxNamespaceDeclarations, "")));
        for (const std::string& doc : {nested(300), nested(Xml::kMaxNesting)}) {
            xercesc::MemBufInputSource input(reinterpret_cast<const XMLByte*>(doc.data()),
                                             doc.size(), "fixture");
            dom.parse(input);
            const bool refused = doc.size() > nested(Xml::kMaxNesting).size();
            EXPECT_EQ(dom.getErrorCount() != 0, refused);
        }
    }
}

// How a parse ends: the document read, refused through the error count, or refused through the
// exception the error handler threw. Anything else the parser throws leaves the test.
enum class Ending { kRead, kCounted, kThrown };

template <class Parser>
Ending endingOf(Parser& parser, const std::string& bytes, bool throwing) {
    Throwing errors;
    if (throwing) parser.setErrorHandler(&errors);
    xercesc::MemBufInputSource input(reinterpret_cast<const XMLByte*>(bytes.data()), bytes.size(),
                                     "fixture");
    Ending ending = Ending::kThrown;
    try {
        parser.parse(input);
        ending = parser.getErrorCount() == 0 ? Ending::kRead : Ending::kCounted;
    } catch (const xercesc::SAXParseException&) {
    }
    parser.setErrorHandler(nullptr);
    return ending;
}

// Counts the elements a SAX parser reports.
class ElementCount : public xercesc::HandlerBase {
public:
    void startElement(const XMLCh* const, xercesc::AttributeList&) override { ++elements; }
    std::size_t elements = 0;
};

// One start tag of many attributes ends when its budget is spent, before the parser has read the
// tag through (no element is reported or built), as a document that is not well-formed ends in
// each idiom: through the error count or the error handler's exception.
TEST_F(OutsideXmlTest, BudgetEndsAStartTagOfManyAttributes) {
    // 4.7 MB; a tree of it would hold some 200 MB.
    const std::string doc = withAttributes(400000);
    const std::string malformed = "<r a='1'";
    const std::size_t budget = Xml::callerBudget(doc.size());
    for (bool throwing : {false, true}) {
        SCOPED_TRACE(throwing ? "error handler throws" : "error count");
        {
            Xml::OutsideDomParser dom(OutsideSource::kCaller, budget),
                other(OutsideSource::kCaller);
            dom.setDoNamespaces(true);
            const Ending expected = endingOf(other, malformed, throwing);
            EXPECT_NE(expected, Ending::kRead);
            EXPECT_EQ(endingOf(dom, doc, throwing), expected);
            EXPECT_TRUE(dom.budgetSpent());
            EXPECT_FALSE(other.budgetSpent());
            EXPECT_LE(dom.budget().peak(), budget);
            EXPECT_TRUE(!dom.getDocument() || !dom.getDocument()->getDocumentElement());
        }
        {
            Xml::OutsideSaxParser sax(OutsideSource::kCaller, budget),
                other(OutsideSource::kCaller);
            ElementCount elements;
            sax.setDocumentHandler(&elements);
            const Ending expected = endingOf(other, malformed, throwing);
            EXPECT_NE(expected, Ending::kRead);
            EXPECT_EQ(endingOf(sax, doc, throwing), expected);
            EXPECT_TRUE(sax.budgetSpent());
            EXPECT_LE(sax.budget().peak(), budget);
            EXPECT_EQ(elements.elements, 0u);
        }
    }
}

std::size_t domParsersMade = 0, saxParsersMade = 0;

std::unique_ptr<xercesc::XercesDOMParser> makeDomParser() {
    ++domParsersMade;
    return std::make_unique<Xml::OutsideDomParser>(OutsideSource::kCaller);
}

std::unique_ptr<xercesc::SAXParser> makeSaxParser() {
    ++saxParsersMade;
    return std::make_unique<Xml::OutsideSaxParser>(OutsideSource::kCaller);
}

// A pool lends a parser again after a normal parse, but never one whose budget was spent, even
// when its user marks it reusable; nothing of the dropped parser stays behind.
TEST_F(OutsideXmlTest, PoolsDropAParserWhoseBudgetWasSpent) {
    const std::size_t budgets = Xml::ParseBudget::live();
    const std::string small = "<r><a x='1'>text</a></r>";
    const std::string large = withAttributes(100000);  // needs some 50 MB
    const std::size_t tight = Xml::callerBudget(small.size());
    auto lend = [&](auto setup, std::size_t& made) {
        using Lent = std::conditional_t<std::is_same_v<decltype(setup), Xml::LentDomParser::Setup>,
                                        Xml::LentDomParser, Xml::LentSaxParser>;
        made = 0;
        for (int round = 0; round < 2; ++round) {
            Lent parser(setup);
            EXPECT_EQ(endingOf(*parser, small, true), Ending::kRead);
            parser.reusable();
        }
        EXPECT_EQ(made, 1u);
        {
            Lent parser(setup);
            Xml::budgetOf(*parser)->setLimit(tight);
            EXPECT_NE(endingOf(*parser, large, true), Ending::kRead);
            EXPECT_TRUE(Xml::budgetSpent(*parser));
            parser.reusable();
        }
        Lent parser(setup);
        EXPECT_EQ(made, 2u);
        EXPECT_FALSE(Xml::budgetSpent(*parser));
        EXPECT_EQ(endingOf(*parser, small, true), Ending::kRead);
        parser.reusable();
    };
    lend(Xml::LentDomParser::Setup(&makeDomParser), domParsersMade);
    lend(Xml::LentSaxParser::Setup(&makeSaxParser), saxParsersMade);
    Xml::trimIdleParsers(0);
    EXPECT_EQ(Xml::ParseBudget::live(), budgets);
}

// Budgets from below what a document needs to above it, at every allocation the parse may make:
// each parse either reads the document or ends as one that is not well-formed with its budget
// spent, never holding more than its budget, and every byte allocated through a spent budget is
// given back, the exception that outlives its parser included (the budget going with the last
// of them). A sanitizer build checks the same parses for invalid accesses.
TEST_F(OutsideXmlTest, SpentParsesLeaveNothingBehind) {
    const std::string body = "<r xmlns:p='urn:p'>" +
                             repeat(
                                 "<p:e a='1' b='two'>text &amp; more<!--c--><?pi d?>"
                                 "<![CDATA[x]]><f/></p:e>",
                                 1500) +
                             "</r>";
    const std::string peerBody =
        "<!DOCTYPE r [<!ENTITY t 'entity text'><!ATTLIST f d CDATA 'default'>]><r>" +
        repeat("<e a='1'>&t;<f/><g>text</g></e>", 900) + "</r>";
    struct Case {
        const char* name;
        bool sax;
        OutsideSource source;
        const std::string& bytes;
    };
    const std::vector<Case> cases = {
        {"caller DOM", false, OutsideSource::kCaller, body},
        {"peer DOM", false, OutsideSource::kPeer, peerBody},
        {"caller SAX", true, OutsideSource::kCaller, body},
        {"peer SAX", true, OutsideSource::kPeer, peerBody},
    };
    const std::size_t budgets = Xml::ParseBudget::live();
    struct Figures {
        std::size_t peak = 0;
        bool spent = false;
    };
    // Parses with a parser of its own, whose figures are taken as it goes, however the parse
    // ends; the error handler's exception leaves the parser's scope.
    auto parse = [](const Case& c, const std::string& bytes, std::size_t budget, bool throwing,
                    Figures& figures) {
        auto run = [&](auto& parser) {
            struct Taken {
                decltype(parser)& p;
                Figures& f;
                ~Taken() {
                    f.peak = p.budget().peak();
                    f.spent = p.budgetSpent();
                }
            } taken{parser, figures};
            if (!c.sax) parser.setDoNamespaces(c.source == OutsideSource::kCaller);
            Throwing errors;
            if (throwing) parser.setErrorHandler(&errors);
            xercesc::MemBufInputSource input(reinterpret_cast<const XMLByte*>(bytes.data()),
                                             bytes.size(), "fixture");
            parser.parse(input);
            return parser.getErrorCount() == 0 ? Ending::kRead : Ending::kCounted;
        };
        try {
            if (c.sax) {
                Xml::OutsideSaxParser parser(c.source, budget);
                return run(parser);
            }
            Xml::OutsideDomParser parser(c.source, budget);
            return run(parser);
        } catch (const xercesc::SAXParseException& e) {
            EXPECT_GT(xercesc::XMLString::stringLen(e.getMessage()), 0u);
            return Ending::kThrown;
        }
    };
    constexpr std::size_t kSteps = 24, kUnbounded = static_cast<std::size_t>(-1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // From what the parser holds as it starts on a document (its reader of the input, never
        // refused) to what the whole document needs.
        Figures start, full;
        ASSERT_EQ(parse(c, "<r/>", kUnbounded, false, start), Ending::kRead);
        ASSERT_EQ(parse(c, c.bytes, kUnbounded, false, full), Ending::kRead);
        ASSERT_GT(full.peak, start.peak);
        for (std::size_t step = 0; step <= kSteps; ++step) {
            const std::size_t budget =
                start.peak + (full.peak - start.peak) * step / kSteps + Xml::kBudgetReportRoom;
            for (bool throwing : {false, true}) {
                Figures figures;
                const Ending ending = parse(c, c.bytes, budget, throwing, figures);
                SCOPED_TRACE(budget);
                EXPECT_LE(figures.peak, budget);
                EXPECT_EQ(figures.spent, ending != Ending::kRead);
                if (ending != Ending::kRead) {
                    EXPECT_EQ(ending, throwing ? Ending::kThrown : Ending::kCounted);
                }
                if (step == kSteps) {
                    EXPECT_EQ(ending, Ending::kRead);
                }
            }
        }
        EXPECT_EQ(Xml::ParseBudget::live(), budgets);
    }
}

// A document adopted from its parser lives on after the parser, and so does its budget, whether
// the parse read the document or spent its budget part way: the tree is whole, or what was built
// of it stays valid, until the document is released.
TEST_F(OutsideXmlTest, AdoptedDocumentsOutliveTheirParser) {
    const std::size_t budgets = Xml::ParseBudget::live();
    const std::string doc = "<r>" + repeat("<e a='1'>text</e>", 20000) + "</r>";
    for (const std::size_t budget : {Xml::callerBudget(doc.size()), std::size_t{1} << 20}) {
        SCOPED_TRACE(budget);
        xercesc::DOMDocument* adopted = nullptr;
        bool spent = false;
        {
            Xml::OutsideDomParser dom(OutsideSource::kCaller, budget);
            endingOf(dom, doc, false);
            spent = dom.budgetSpent();
            adopted = dom.adoptDocument();
        }
        ASSERT_NE(adopted, nullptr);
        EXPECT_EQ(spent, budget == std::size_t{1} << 20);
        xercesc::DOMElement* root = adopted->getDocumentElement();
        if (!spent) {
            ASSERT_NE(root, nullptr);
            EXPECT_EQ(root->getChildNodes()->getLength(), 20000u);
        }
        if (root) root->appendChild(adopted->createElement(u"added"));
        adopted->release();
    }
    EXPECT_EQ(Xml::ParseBudget::live(), budgets);
}

// A request document of base64 blocks (one block per `block` bytes).
std::string base64Request(std::size_t bytes, std::size_t block) {
    std::string doc = "<request><var name=\"UkVRVUVTVF9NRVRIT0Q=\">UE9TVA==</var>";
    const std::string data = "<data name=\"YmxvY2s=\">" + std::string(block, 'Q') + "</data>";
    while (doc.size() < bytes) doc += data;
    return doc + "</request>";
}

// Designed bodies read within their budget with a quarter of it to spare, as a request's
// classification reads them (a tree, with namespaces) and as the request document is read (SAX).
TEST_F(OutsideXmlTest, DesignedBodiesReadWellWithinTheirBudget) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        // The largest designed body: 5,000 components and as many ignored.
        {"another host's inventory", inventory(5000)},
        {"request document of base64 blocks", base64Request(16 << 20, 76 * 1000)},
        {"request document of small blocks", base64Request(1 << 20, 100)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t budget = Xml::callerBudget(c.bytes.size());
        Xml::OutsideDomParser dom(OutsideSource::kCaller, budget);
        dom.setValidationScheme(xercesc::XercesDOMParser::Val_Auto);
        dom.setDoNamespaces(true);
        EXPECT_EQ(endingOf(dom, c.bytes, true), Ending::kRead);
        EXPECT_LE(dom.budget().peak(), budget / 4 * 3);
        Xml::OutsideSaxParser sax(OutsideSource::kCaller, budget);
        sax.setValidationScheme(xercesc::SAXParser::Val_Auto);
        EXPECT_EQ(endingOf(sax, c.bytes, true), Ending::kRead);
        EXPECT_LE(sax.budget().peak(), budget / 4 * 3);
    }
}

// What the budget counts is what the system's allocator grows by, its book-keeping included, to
// within a few per cent: over allocations of every size (a header of some tens of bytes doubles
// a small one), and over a parse that keeps its tree.
TEST_F(OutsideXmlTest, TheBudgetCountsWhatTheAllocatorGrowsBy) {
    if (testsupport::kSanitized) GTEST_SKIP() << "a sanitizer's allocator is not the system's";
    auto inUse = [] {
        const struct mallinfo2 m = ::mallinfo2();
        return static_cast<double>(m.uordblks + m.hblkhd);
    };
    Xml::OutsideDomParser dom(OutsideSource::kCaller, Xml::callerBudget(8 << 20));
    Xml::ParseBudget& budget = dom.budget();
    for (const std::size_t size : {1, 8, 24, 40, 100, 1000, 5000, 70000, 300000}) {
        SCOPED_TRACE(size);
        std::vector<void*> blocks;
        blocks.reserve(std::clamp<std::size_t>((4 << 20) / size, 16, 100000));
        const double before = inUse();
        const std::size_t heldBefore = budget.held();
        while (blocks.size() < blocks.capacity()) blocks.push_back(budget.allocate(size));
        const double grown = inUse() - before;
        const double counted = static_cast<double>(budget.held() - heldBefore);
        EXPECT_GE(counted, 0.95 * grown);
        EXPECT_LE(counted, 1.05 * grown);
        for (void* block : blocks) budget.deallocate(block);
    }

    dom.setValidationScheme(xercesc::XercesDOMParser::Val_Auto);
    dom.setDoNamespaces(true);
    const std::string doc = inventory(2000);
    xercesc::MemBufInputSource input(reinterpret_cast<const XMLByte*>(doc.data()), doc.size(),
                                     "inventory");
    input.setCopyBufToStream(false);
    const double before = inUse();
    const std::size_t heldBefore = budget.held();
    dom.parse(input);
    ASSERT_EQ(dom.getErrorCount(), 0u);
    const double grown = inUse() - before;
    EXPECT_GE(static_cast<double>(budget.held() - heldBefore), 0.95 * grown);
}

// The budget holds while a document is read; the tree a caller was given may then grow past it.
TEST_F(OutsideXmlTest, TreesGrowFreelyOnceParsed) {
    Xml::OutsideDomParser dom(OutsideSource::kCaller, Xml::callerBudget(64));
    ASSERT_EQ(endingOf(dom, "<r/>", true), Ending::kRead);
    dom.setBudget(dom.budget().held());
    xercesc::DOMDocument* doc = dom.getDocument();
    for (int i = 0; i < 1000; ++i) doc->getDocumentElement()->appendChild(doc->createElement(u"e"));
    EXPECT_GT(dom.budget().held(), dom.budget().limit());
    EXPECT_FALSE(dom.budgetSpent());
}

// A catalog as a repository answers it, of `items` items of 9 nodes each under 3 more.
std::string catalog(std::size_t items) {
    std::string doc = "<catalog version=\"1.0\"><swItemList>";
    for (std::size_t i = 0; i < items; ++i) {
        const std::string n = std::to_string(i);
        doc += "<swItem key=\"" + n + "\" type=\"rpm\"><name>package" + n + "</name><version>1.2." +
               n + "</version><file>package" + n + "-1.2.rpm</file></swItem>";
    }
    return doc + "</swItemList></catalog>";
}

// A peer's answer has at most kMaxPeerNodes nodes; a catalog just under the bound reads into a
// tree within the peer's budget. The readers count alike: the SAX reader takes both sides.
TEST_F(OutsideXmlTest, PeerAnswersHaveBoundedNodes) {
    const std::size_t under = (Xml::kMaxPeerNodes - 3) / 9;
    const std::string read = catalog(under), past = catalog(under + 1);
    Xml::OutsideSaxParser sax(OutsideSource::kPeer);
    EXPECT_TRUE(saxReads(sax, read));
    EXPECT_FALSE(saxReads(sax, past));
    EXPECT_TRUE(saxReads(sax, withNodes(Xml::kMaxPeerNodes, 0)));
    EXPECT_FALSE(saxReads(sax, withNodes(Xml::kMaxPeerNodes + 1, 0)));
    EXPECT_FALSE(sax.budgetSpent());
    EXPECT_EQ(domNodes(read, OutsideSource::kPeer), static_cast<long>(3 + 9 * under));
}

// The one entry judges a document as the roads' own idioms did (a parser of the source, no
// error, a document element), and says which bound ended a reading it refuses.
TEST_F(OutsideXmlTest, OneEntryJudgesAsTheParserAndNamesTheBound) {
    using Xml::OutsideVerdict;
    struct Case {
        const char* name;
        OutsideSource source;
        std::string bytes;
        OutsideVerdict verdict;
        const char* failureNames;  // a part of the failure's text; null when there is no failure
        std::size_t budget = 0;    // the source's own when 0
    };
    const std::vector<Case> cases = {
        {"plain", OutsideSource::kCaller, "<r a='1'><e>t</e></r>", OutsideVerdict::kUsable,
         nullptr},
        {"peer subset", OutsideSource::kPeer, "<!DOCTYPE r [<!ENTITY e 'x'>]><r>&e;</r>",
         OutsideVerdict::kUsable, nullptr},
        {"empty", OutsideSource::kPeer, "", OutsideVerdict::kNotWellFormed, ""},
        {"unclosed", OutsideSource::kCaller, "<r><e></r>", OutsideVerdict::kNotWellFormed, "e"},
        {"caller subset", OutsideSource::kCaller, "<!DOCTYPE r [<!ENTITY e 'x'>]><r>&e;</r>",
         OutsideVerdict::kNotWellFormed, "subset"},
        {"too deep", OutsideSource::kPeer, nested(Xml::kMaxNesting + 1),
         OutsideVerdict::kNotWellFormed, "nesting"},
        {"too many attributes", OutsideSource::kCaller, withAttributes(Xml::kMaxAttributes + 1),
         OutsideVerdict::kNotWellFormed, "attributes"},
        // Within a budget that lets the node bound come first.
        {"caller nodes", OutsideSource::kCaller, withNodes(Xml::kMaxCallerNodes + 1, 0),
         OutsideVerdict::kNodeBound, "nodes", Xml::kPeerBudget},
        {"peer nodes", OutsideSource::kPeer, withNodes(Xml::kMaxPeerNodes + 1, 0),
         OutsideVerdict::kNodeBound, "nodes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Xml::OutsideReading reading;
        reading.budget = c.budget;
        const Xml::OutsideDocument doc = Xml::readOutsideXml(c.bytes, c.source, reading);
        EXPECT_EQ(doc.verdict(), c.verdict);
        EXPECT_EQ(static_cast<bool>(doc), c.verdict == OutsideVerdict::kUsable);
        EXPECT_EQ(doc.root() != nullptr, static_cast<bool>(doc));
        EXPECT_EQ(static_cast<bool>(doc.failure()), c.failureNames != nullptr);
        EXPECT_EQ(doc.failureReported(), c.failureNames != nullptr);
        if (c.failureNames) {
            EXPECT_NE(doc.failureText(), "");
            EXPECT_NE(doc.failureText().find(c.failureNames), std::string::npos)
                << doc.failureText();
        }
        // The idiom the roads used before: the same parser, its error count and its element.
        auto parser = c.budget ? std::make_unique<Xml::OutsideDomParser>(c.source, c.budget)
                               : std::make_unique<Xml::OutsideDomParser>(c.source);
        EXPECT_EQ(
            parsed(*parser, c.bytes) != nullptr && parser->getDocument()->getDocumentElement(),
            static_cast<bool>(doc));
    }
}

TEST_F(OutsideXmlTest, OneEntryTellsASpentBudget) {
    Xml::OutsideReading reading;
    reading.budget = 256 * 1024;
    const std::string bytes = "<r>" + repeat("<e a='1'/>", 100000) + "</r>";
    const Xml::OutsideDocument doc = Xml::readOutsideXml(bytes, OutsideSource::kPeer, reading);
    EXPECT_EQ(doc.verdict(), Xml::OutsideVerdict::kBudgetSpent);
    EXPECT_EQ(doc.document(), nullptr);
    // The same document within the source's own budget.
    EXPECT_TRUE(Xml::readOutsideXml(bytes, OutsideSource::kPeer));
}

// The peers' answers in work at once share one pool, their trees counted until released: a
// parse that would pass it waits for the others to give memory back, and ends as past its
// budget when none comes in time.
TEST_F(OutsideXmlTest, AnswersInWorkShareOnePool) {
    const std::string bytes = "<r>" + repeat("<e a='1'>t</e>", 20000) + "</r>";
    Xml::OutsideReading reading;
    std::size_t one = 0;  // what one answer's parser and tree hold
    {
        Xml::ParsePool roomy(std::size_t{1} << 30, std::chrono::milliseconds(0));
        reading.pool = &roomy;
        {
            const Xml::OutsideDocument doc =
                Xml::readOutsideXml(bytes, OutsideSource::kPeer, reading);
            ASSERT_TRUE(doc);
            one = roomy.held();
        }
        EXPECT_EQ(roomy.held(), 0u);
    }
    ASSERT_GT(one, 0u);

    Xml::ParsePool brief(one + one / 2, std::chrono::milliseconds(100));
    reading.pool = &brief;
    {
        const Xml::OutsideDocument first =
            Xml::readOutsideXml(bytes, OutsideSource::kPeer, reading);
        ASSERT_TRUE(first);
        const Xml::OutsideDocument second =
            Xml::readOutsideXml(bytes, OutsideSource::kPeer, reading);
        EXPECT_EQ(second.verdict(), Xml::OutsideVerdict::kNoRoom);
        EXPECT_TRUE(second.failureReported());
    }
    EXPECT_EQ(brief.held(), 0u);
    // Alone, the same answer reads within the pool.
    EXPECT_TRUE(Xml::readOutsideXml(bytes, OutsideSource::kPeer, reading));

    // A guard far above any machine's pace: the second waits until the first is gone.
    Xml::ParsePool patient(one + one / 2, std::chrono::minutes(10));
    reading.pool = &patient;
    std::optional<Xml::OutsideDocument> first(
        Xml::readOutsideXml(bytes, OutsideSource::kPeer, reading));
    ASSERT_TRUE(*first);
    std::optional<Xml::OutsideDocument> second;
    std::atomic<bool> read{false};
    std::thread reader([&] {
        second.emplace(Xml::readOutsideXml(bytes, OutsideSource::kPeer, reading));
        read = true;
    });
    while (patient.waiting() == 0 && !read)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(read) << "the second answer did not wait for the first";
    first.reset();
    reader.join();
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(*second);
    second.reset();
    EXPECT_EQ(patient.held(), 0u);
}

// A reader with a deadline of its own waits for room others hold past the pool's wait, until
// that deadline, but gives way to one with a later deadline that waits too. Others that wait
// meanwhile, without a deadline or with an earlier one, have the pool's wait alone and end with
// no room (so that two that each hold what the other needs never wait for each other to their
// deadlines); once the holder lets go, the patient one reads. One whose deadline has passed has
// no room either.
TEST_F(OutsideXmlTest, AReaderWithADeadlineWaitsForRoomUntilIt) {
    using Clock = std::chrono::steady_clock;
    const std::string bytes = "<r>" + repeat("<e a='1'>t</e>", 20000) + "</r>";
    Xml::OutsideReading reading;
    std::size_t one = 0;  // what one answer's parser and tree hold
    {
        Xml::ParsePool roomy(std::size_t{1} << 30, std::chrono::milliseconds(0));
        reading.pool = &roomy;
        const Xml::OutsideDocument doc = Xml::readOutsideXml(bytes, OutsideSource::kPeer, reading);
        ASSERT_TRUE(doc);
        one = roomy.held();
    }
    ASSERT_GT(one, 0u);
    // The pool's own wait is short; the deadlines lie past the guard, far above any machine's
    // pace: a reading that waits for its deadline fails the test there.
    Xml::ParsePool pool(one + one / 2, std::chrono::milliseconds(100));
    const auto guard = Clock::now() + std::chrono::minutes(2);
    const auto deadline = guard + std::chrono::hours(1);
    std::optional<Xml::OutsideDocument> holder;
    auto withDeadline = [&](Clock::time_point until) {
        Xml::OutsideReading r;
        r.pool = &pool;
        r.roomDeadline = until;
        return r;
    };
    // A reading on a thread of its own, its verdict once it ended.
    struct Reader {
        std::atomic<bool> ended{false};
        Xml::OutsideVerdict verdict = Xml::OutsideVerdict::kNotWellFormed;
        std::thread thread;
    };
    auto start = [&](Reader& reader, const Xml::OutsideReading& r) {
        reader.thread = std::thread([&, r] {
            reader.verdict = Xml::readOutsideXml(bytes, OutsideSource::kPeer, r).verdict();
            reader.ended = true;
        });
        while (pool.waiting() == 0 && !reader.ended && Clock::now() < guard)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    // Others that come while `reader` waits: each ends with no room, `reader` still waiting. One
    // that would wait for its own deadline fails at the guard instead.
    auto othersGiveWay = [&](Reader& reader, const std::vector<Xml::OutsideReading>& others) {
        for (const Xml::OutsideReading& other : others) {
            std::future<Xml::OutsideVerdict> verdict = std::async(std::launch::async, [&] {
                return Xml::readOutsideXml(bytes, OutsideSource::kPeer, other).verdict();
            });
            if (verdict.wait_until(guard) != std::future_status::ready) {
                ADD_FAILURE() << "one that should give way waited for its deadline";
                holder.reset();  // lets it end
            }
            EXPECT_EQ(verdict.get(), Xml::OutsideVerdict::kNoRoom);
            EXPECT_FALSE(reader.ended) << "the patient one did not wait past the pool's wait";
        }
    };

    reading = withDeadline(Clock::now() - std::chrono::seconds(1));
    holder.emplace(Xml::readOutsideXml(bytes, OutsideSource::kPeer, reading));
    ASSERT_TRUE(*holder);
    EXPECT_EQ(Xml::readOutsideXml(bytes, OutsideSource::kPeer, reading).verdict(),
              Xml::OutsideVerdict::kNoRoom)
        << "a deadline passed";

    {
        SCOPED_TRACE("others without a deadline, or with an earlier one, give way");
        Reader patient;
        start(patient, withDeadline(deadline));
        Xml::OutsideReading plain;
        plain.pool = &pool;
        othersGiveWay(patient, {plain, withDeadline(deadline - std::chrono::minutes(30))});
        holder.reset();
        patient.thread.join();
        EXPECT_EQ(patient.verdict, Xml::OutsideVerdict::kUsable);
    }
    {
        SCOPED_TRACE("one with a later deadline comes: the patient one gives way");
        holder.emplace(Xml::readOutsideXml(bytes, OutsideSource::kPeer, reading));
        ASSERT_TRUE(*holder);
        Reader patient;
        start(patient, withDeadline(deadline));
        Reader later;
        later.thread = std::thread([&] {
            later.verdict = Xml::readOutsideXml(bytes, OutsideSource::kPeer,
                                                withDeadline(deadline + std::chrono::minutes(1)))
                                .verdict();
            later.ended = true;
        });
        while (!patient.ended && Clock::now() < guard)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(patient.ended) << "the earlier deadline waited on";
        EXPECT_FALSE(later.ended);
        holder.reset();  // lets the later one read, whatever came before
        patient.thread.join();
        later.thread.join();
        EXPECT_EQ(patient.verdict, Xml::OutsideVerdict::kNoRoom);
        EXPECT_EQ(later.verdict, Xml::OutsideVerdict::kUsable);
    }
    EXPECT_EQ(pool.held(), 0u);
}

// Validity errors of a document that names its type: they end the reading unless the road
// lets them go on, counted.
TEST_F(OutsideXmlTest, OneEntryLetsValidityErrorsGoOnWhenAsked) {
    const std::string bytes = "<!DOCTYPE r [<!ELEMENT r EMPTY>]><r><x/></r>";
    Xml::OutsideReading reading;
    reading.validation = xercesc::AbstractDOMParser::Val_Auto;
    const Xml::OutsideDocument strict = Xml::readOutsideXml(bytes, OutsideSource::kPeer, reading);
    EXPECT_EQ(strict.verdict(), Xml::OutsideVerdict::kNotWellFormed);
    EXPECT_TRUE(strict.failureReported());
    reading.nonFatalErrorsGoOn = true;
    const Xml::OutsideDocument lenient = Xml::readOutsideXml(bytes, OutsideSource::kPeer, reading);
    ASSERT_TRUE(lenient);
    EXPECT_GT(lenient.errorCount(), 0u);
    EXPECT_EQ(lenient.failure(), nullptr);
}

TEST_F(OutsideXmlTest, OneEntryReadsFilesAndHandsTheTreeOver) {
    testsupport::TempDir dir;
    const std::string path = dir.sub("answer.xml");
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("<answer><v>7</v></answer>", f);
        std::fclose(f);
    }
    const Xml::OutsideDocument missing =
        Xml::readOutsideXmlFile(dir.sub("none.xml"), OutsideSource::kPeer);
    EXPECT_EQ(missing.verdict(), Xml::OutsideVerdict::kNotWellFormed);
    EXPECT_TRUE(missing.failureReported());
    EXPECT_NE(missing.failureText().find("none.xml"), std::string::npos) << missing.failureText();

    std::unique_ptr<Xml::OutsideDomParser> kept;
    xercesc::DOMDocument* adopted = nullptr;
    {
        Xml::OutsideDocument first = Xml::readOutsideXmlFile(path, OutsideSource::kPeer);
        ASSERT_TRUE(first);
        EXPECT_EQ(std::u16string(first.root()->getTagName()), u"answer");
        kept = first.releaseParser();
        EXPECT_FALSE(first);
        EXPECT_EQ(first.document(), nullptr);
        Xml::OutsideDocument second = Xml::readOutsideXmlFile(path, OutsideSource::kPeer);
        adopted = second.adoptDocument();
        ASSERT_NE(adopted, nullptr);
        EXPECT_EQ(second.adoptDocument(), nullptr);
    }
    // Both trees outlive the documents that read them.
    ASSERT_NE(kept->getDocument(), nullptr);
    EXPECT_EQ(std::u16string(kept->getDocument()->getDocumentElement()->getTagName()), u"answer");
    EXPECT_EQ(std::u16string(adopted->getDocumentElement()->getFirstChild()->getTextContent()),
              u"7");
    adopted->release();
}

}  // namespace
