#include "foundation/outsidexml.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>
#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/sax/ErrorHandler.hpp>
#include <xercesc/sax/SAXParseException.hpp>

#include "foundation/xmlplatform.h"
#include "tests/support/outsidexmlfixtures.h"

namespace {

using Xml::OutsideSource;
using namespace testsupport::outsidexml;

// -1 when the parser refuses the document, else the depth of the tree it built.
int domDepth(const std::string& bytes, OutsideSource source) {
    Xml::OutsideDomParser parser(source);
    xercesc::MemBufInputSource input(reinterpret_cast<const XMLByte*>(bytes.data()), bytes.size(),
                                     "fixture");
    try {
        parser.parse(input);
    } catch (...) {
        return -1;
    }
    if (parser.getErrorCount() != 0 || !parser.getDocument()) return -1;
    return treeDepth(parser.getDocument());
}

class Throwing : public xercesc::ErrorHandler {
public:
    void warning(const xercesc::SAXParseException&) override {}
    void error(const xercesc::SAXParseException&) override {}
    void fatalError(const xercesc::SAXParseException& e) override { throw e; }
    void resetErrors() override {}
};

// True when the SAX parser reads the document through, with an error handler that throws on
// fatal errors (as the request document's reader has).
bool saxReads(Xml::OutsideSaxParser& parser, const std::string& bytes) {
    Throwing errors;
    parser.setErrorHandler(&errors);
    xercesc::MemBufInputSource input(reinterpret_cast<const XMLByte*>(bytes.data()), bytes.size(),
                                     "fixture");
    bool read = true;
    try {
        parser.parse(input);
    } catch (const xercesc::SAXParseException&) {
        read = false;
    }
    parser.setErrorHandler(nullptr);
    return read && parser.getErrorCount() == 0;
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

// What a document can make the parser do grows with its size, not faster.
TEST_F(OutsideXmlTest, HostileShapesEndQuickly) {
    const auto started = std::chrono::steady_clock::now();
    for (const Hostile& h : hostileDocuments()) {
        SCOPED_TRACE(h.name);
        for (OutsideSource source : {OutsideSource::kCaller, OutsideSource::kPeer})
            EXPECT_EQ(domDepth(h.bytes, source), -1);
        Xml::OutsideSaxParser sax(OutsideSource::kCaller);
        EXPECT_FALSE(saxReads(sax, h.bytes));
    }
    // Well under a second here; room for a loaded machine and a sanitizer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST_F(OutsideXmlTest, AttributeBound) {
    EXPECT_EQ(domDepth(withAttributes(Xml::kMaxAttributes), OutsideSource::kCaller), 1);
    EXPECT_EQ(domDepth(withAttributes(Xml::kMaxAttributes + 1), OutsideSource::kCaller), -1);
    EXPECT_EQ(
        domDepth("<r>" + withAttributes(Xml::kMaxAttributes + 1) + "</r>", OutsideSource::kPeer),
        -1);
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
        for (const std::string& doc : {nested(300), nested(Xml::kMaxNesting)}) {
            xercesc::MemBufInputSource input(reinterpret_cast<const XMLByte*>(doc.data()),
                                             doc.size(), "fixture");
            dom.parse(input);
            const bool refused = doc.size() > nested(Xml::kMaxNesting).size();
            EXPECT_EQ(dom.getErrorCount() != 0, refused);
        }
    }
}

}  // namespace
