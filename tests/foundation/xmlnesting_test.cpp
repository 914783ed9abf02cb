/*
 * Checks Xml::nestingWithin and Xml::fileNestingWithin, which judge from raw bytes whether a
 * document's element nesting stays within a bound. Each fixture is compared against the depth the
 * Xerces parser itself builds. The helpers build deeply nested documents and re-encode ASCII
 * fixtures as UTF-16, UCS-4 or EBCDIC. parsedDepth parses with Xml::secureParser settings, expands
 * entities and walks the tree for the reference depth. Each fixture must pass at exactly its
 * parsed depth and fail one level below. Deep, entity-built and self-referring inputs must be
 * refused quickly, while input that is not XML passes.
 */
#include "foundation/xmlnesting.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>
#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>

#include "foundation/xmlplatform.h"
#include "tests/support/tempdir.h"

namespace {

// Wraps inner in depth levels of <a>…</a>, so nested(2) gives "<a><a></a></a>".
std::string nested(std::size_t depth, const std::string& inner = "") {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += "<a>";
    text += inner;
    for (std::size_t i = 0; i < depth; ++i) text += "</a>";
    return text;
}

std::string repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// ASCII text as UTF-16 (with or without a byte order mark) or UCS-4.
std::string wide(const std::string& ascii, std::size_t width, bool bigEndian, bool mark) {
    std::string out;
    // put writes one code unit as width bytes, most significant first when bigEndian. With width
    // 2, '<' (0x3C) becomes 00 3C big-endian or 3C 00 little-endian.
    auto put = [&](std::uint32_t unit) {
        for (std::size_t k = 0; k < width; ++k)
            out += static_cast<char>(unit >> (8 * (bigEndian ? width - 1 - k : k)));
    };
    if (mark) put(0xFEFF);
    for (unsigned char c : ascii) put(c);
    return out;
}

// Plain ASCII in code page 037 (EBCDIC), for the characters the fixtures use.
std::string ebcdic(const std::string& ascii) {
    const std::string from =
        " <>?/=\"-.0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    // The table is indexed by each character's position in from, so the two must stay in the same
    // order, and only characters listed in from may appear in the input.
    const unsigned char to[] = {
        0x40, 0x4C, 0x6E, 0x6F, 0x61, 0x7E, 0x7F, 0x60, 0x4B, 0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5,
        0xF6, 0xF7, 0xF8, 0xF9, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x91, 0x92,
        0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9,
        0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6,
        0xD7, 0xD8, 0xD9, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9};
    std::string out;
    for (char c : ascii) out += static_cast<char>(to[from.find(c)]);
    return out;
}

// The nesting the parser itself builds (entities expanded); -1 when it refuses the document.
int parsedDepth(const std::string& bytes) {
    xercesc::XercesDOMParser parser;
    Xml::secureParser(parser);
    // Entity references are replaced by their content in the tree, so elements that come from
    // entities count toward the depth.
    parser.setCreateEntityReferenceNodes(false);
    xercesc::MemBufInputSource source(reinterpret_cast<const XMLByte*>(bytes.data()), bytes.size(),
                                      "fixture");
    try {
        parser.parse(source);
    } catch (...) {
        return -1;
    }
    const xercesc::DOMDocument* doc = parser.getDocument();
    // Errors reported without an exception also count as refusal, so a document the parser rejects
    // is never read as depth 0.
    if (parser.getErrorCount() != 0 || !doc || !doc->getDocumentElement()) return -1;
    int deepest = 0;
    // An explicit stack walks the tree depth-first. The root counts as level 1, and only element
    // children add a level.
    std::vector<std::pair<const xercesc::DOMNode*, int>> stack{{doc->getDocumentElement(), 1}};
    while (!stack.empty()) {
        auto [node, level] = stack.back();
        stack.pop_back();
        deepest = std::max(deepest, level);
        for (const xercesc::DOMNode* c = node->getFirstChild(); c; c = c->getNextSibling())
            if (c->getNodeType() == xercesc::DOMNode::ELEMENT_NODE) stack.push_back({c, level + 1});
    }
    return deepest;
}

class XmlNestingTest : public ::testing::Test {
protected:
    // Keeps the Xerces platform in place for the length of each test.
    Xml::XercesScope xerces_;
};

// Every fixture is a document the parser reads; the scan must find exactly its depth, neither
// fooled by markup that is no element nor blind to elements the parser makes.
TEST_F(XmlNestingTest, FindsTheDepthTheParserBuilds) {
    const std::string sjisDash = "\x81\x5D";  // a Shift_JIS character whose second byte is "]"
    struct Case {
        const char* name;
        std::string bytes;
        int depth;
    };
    const std::vector<Case> cases = {
        {"plain", "<r><a><b/></a></r>", 3},
        {"'>' and '/>' in attribute values",
         "<r x='>'><a y=\"/>\" z='\"/>'><b q=\"'>\"></b></a></r>", 3},
        {"comment holding tags", "<r><!-- <a><b><c> --><a/></r>", 2},
        {"CDATA holding '<' and end tags", "<r><a><![CDATA[</a></r> ]> ]]]><b><c/></b></a></r>", 4},
        {"processing instructions", "<?xml version='1.0'?><?pi <a><a> ?><r><?x </r>?></r>", 1},
        {"empty elements add no depth to their siblings",
         "<r>" + repeat("<e/><f a='1' />", 1000) + "</r>", 2},
        {"document type with ']' and '>' in quotes and comments",
         "<!DOCTYPE r [<!ELEMENT r ANY><!ATTLIST r a CDATA \"]>\"><!-- ]> --><?p ]>?>]>"
         "<r><a/></r>",
         2},
        {"entity with markup", "<!DOCTYPE r [<!ENTITY e \"<a><b/></a>\">]><r>&e;&e;&lt;</r>", 3},
        {"entity markup from character references",
         "<!DOCTYPE r [<!ENTITY e \"&#60;a>&#x3C;b/>&#60;/a>\">]><r>&e;&#60;</r>", 3},
        {"entity chain declared out of order",
         "<!DOCTYPE r [<!ENTITY e3 \"<d>&e2;&e2;</d>\"><!ENTITY e2 \"<c>&e1;</c>\">"
         "<!ENTITY e1 \"<a><b/></a>\">]><r>&e3;</r>",
         5},
        {"parameter entity declaring a general entity",
         "<!DOCTYPE r [<!ENTITY % p \"<!ENTITY e '<a><b/></a>'>\">%p;]><r>&e;</r>", 3},
        {"UTF-16LE with byte order mark", wide("<r><a><b/></a></r>", 2, false, true), 3},
        {"UTF-16BE declared without mark",
         wide("<?xml version='1.0' encoding='UTF-16'?><r><a/></r>", 2, true, false), 2},
        {"UCS-4", wide("<?xml version='1.0' encoding='UCS-4'?><r><a/></r>", 4, true, false), 2},
        {"Shift_JIS with ']' as a second byte in CDATA",
         "<?xml version='1.0' encoding='Shift_JIS'?><r><a><![CDATA[" + sjisDash +
             "]></a></a>]]><b><c><d/></c></b></a></r>",
         5},
        {"EBCDIC", ebcdic("<?xml version=\"1.0\" encoding=\"IBM037\"?><r><a/></r>"), 2},
    };
    // ASSERT stops at the first fixture the parser reads at another depth, since the bound checks
    // after it would compare against a wrong figure.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(parsedDepth(c.bytes), c.depth);
        EXPECT_TRUE(Xml::nestingWithin(c.bytes, c.depth));
        EXPECT_FALSE(Xml::nestingWithin(c.bytes, c.depth - 1));
    }
}

TEST_F(XmlNestingTest, DeepDocumentsAreRefusedAtTheBoundAndQuickly) {
    // Exactly kMaxNesting levels pass. One empty element more inside the innermost level makes the
    // document one deeper, and it is refused.
    EXPECT_TRUE(Xml::nestingWithin(nested(Xml::kMaxNesting)));
    EXPECT_TRUE(Xml::nestingWithin(nested(Xml::kMaxNesting - 1, "<b/>")));
    EXPECT_FALSE(Xml::nestingWithin(nested(Xml::kMaxNesting, "<b/>")));
    const auto started = std::chrono::steady_clock::now();
    // Each depth is tried as UTF-8, as UTF-16LE with a mark, and through a single entity, all
    // inside one timed span.
    for (std::size_t depth : {300, 2000, 200000}) {
        SCOPED_TRACE(depth);
        EXPECT_FALSE(Xml::nestingWithin(nested(depth)));
        EXPECT_FALSE(Xml::nestingWithin(wide(nested(depth), 2, false, true)));
        // The same depth brought in by one entity reference.
        EXPECT_FALSE(
            Xml::nestingWithin("<!DOCTYPE r [<!ENTITY e \"" + nested(depth) + "\">]><r>&e;</r>"));
    }
    // A scan in linear time: well under a second on a quiet machine, far from the minutes a
    // look-up growing with the depth would take, with room for a loaded one.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));

    // Entities that refer to themselves, or chains longer than any document needs.
    EXPECT_FALSE(Xml::nestingWithin(
        "<!DOCTYPE r [<!ENTITY a \"<x>&b;</x>\"><!ENTITY b \"&a;\">]><r>&a;</r>"));
    // 101 entities, each referring to the one before. Referencing e10 (11 levels of entities)
    // passes, while e100 is refused, so the scan's limit on entity levels lies between those two.
    std::string chain = "<!DOCTYPE r [<!ENTITY e0 \"x\">";
    for (int i = 1; i <= 100; ++i)
        chain += "<!ENTITY e" + std::to_string(i) + " \"&e" + std::to_string(i - 1) + ";\">";
    EXPECT_FALSE(Xml::nestingWithin(chain + "]><r>&e100;</r>"));
    EXPECT_TRUE(Xml::nestingWithin(chain + "]><r>&e10;</r>"));

    // What is no XML passes: the parser refuses it on its own.
    for (const std::string text : {"", "plain text", "<", "\xFF\xFE", "<a b='unclosed>"})
        EXPECT_TRUE(Xml::nestingWithin(text)) << text;
}

TEST_F(XmlNestingTest, FilesAreScannedWhole) {
    testsupport::TempDir dir;
    const std::string deep = dir.sub("deep.xml"), flat = dir.sub("flat.xml");
    // The declaration line comes before the deep body, so the deep part lies past the file's first
    // line and is still found.
    testsupport::writeFile(deep, "<?xml version='1.0'?>\n" + nested(1000));
    testsupport::writeFile(flat, nested(3));
    EXPECT_FALSE(Xml::fileNestingWithin(deep));
    EXPECT_TRUE(Xml::fileNestingWithin(flat));
    // A file that does not exist is reported as within the bound.
    EXPECT_TRUE(Xml::fileNestingWithin(dir.sub("missing.xml")));
}

}  // namespace
