/*
 * Tests Xml::Writer and the Xml::Node and Xml::CDATA_Node scopes that write into it. A Node writes
 * its start tag when constructed and closes the element when destroyed, so nested C++ scopes give
 * nested elements. Its last flag chooses <a/> over <a></a> for a node left empty. Text and
 * attribute values are written as given, with no escaping or substitution. reset() clears the
 * writer between cases, and control characters are replaced only by CDATA_Node and xmlSanitize.
 */
#include "foundation/xmlwriter.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string text(const Xml::Writer& w) { return w.text().str(); }

TEST(XmlWriter, EmptyElementForms) {
    Xml::Writer w;
    { Xml::Node a(w, "a", false); }
    EXPECT_EQ(text(w), "<a></a>");
    w.reset();
    { Xml::Node a(w, "a", true); }
    EXPECT_EQ(text(w), "<a/>");
    w.reset();
    { Xml::Node a(w, "a", "x", true); }
    EXPECT_EQ(text(w), "<a>x</a>");
}

TEST(XmlWriter, OpenStartTagIsVisibleUntilClosed) {
    Xml::Writer w;
    // The start tag stays open until the node gets content or is destroyed, which is why
    // attributes can still be added after construction.
    Xml::Node a(w, "a", false);
    EXPECT_EQ(text(w), "<a");
}

TEST(XmlWriter, NestingTextAndAttributes) {
    Xml::Writer w;
    {
        Xml::Node a(w, "a", false);
        { Xml::Node b(w, "b", 1, false); }
        { Xml::Node c(w, "c", true); }
    }
    EXPECT_EQ(text(w), "<a><b>1</b><c/></a>");

    w.reset();
    {
        Xml::Node a(w, "a", true);
        a.addAttribute("k", "v");
        // operator[] writes an attribute like addAttribute, with numbers turned into text.
        a["n"] = -5;
    }
    EXPECT_EQ(text(w), "<a k=\"v\" n=\"-5\"/>");

    w.reset();
    {
        Xml::Node a(w, "a", uString("t"), true);
        // b is constructed while a is still open, so it becomes a's child, and the destructors run
        // in reverse to close b before a.
        Xml::Node b(w, "b", true);
    }
    EXPECT_EQ(text(w), "<a>t<b/></a>");
}

TEST(XmlWriter, WritesTextAndValuesRaw) {
    Xml::Writer w;
    {
        Xml::Node a(w, "a", "1<2 %1", false);
        a["lang"] = uString("%2&");
    }
    EXPECT_EQ(text(w), "<a lang=\"%2&\">1<2 %1</a>");
}

TEST(XmlWriter, CdataNodeSanitizesOrWritesNothing) {
    Xml::Writer w;
    { Xml::CDATA_Node d(w, "d", uString("x\n\x07")); }
    EXPECT_EQ(text(w), "<d><![CDATA[x\n?]]></d>");
    w.reset();
    { Xml::CDATA_Node d(w, "d", uString("")); }
    EXPECT_EQ(text(w), "");
    w.reset();
    { Xml::CDATA_Node d(w, "d", uString("\x01")); }
    EXPECT_EQ(text(w), "<d><![CDATA[?]]></d>");
}

TEST(XmlSanitize, KeepsTabLineBreaksAndWideCharacters) {
    // Tab, CR and LF are kept, 0x1F becomes '?', and 0x7F passes unchanged.
    EXPECT_EQ(xmlSanitize(uString("a\tb\r\nc\x1f\x7f")).str(), "a\tb\r\nc?\x7f");
    EXPECT_EQ(xmlSanitize(uString(L"\u00e9\u65e5")).wstr(), std::wstring(L"\u00e9\u65e5"));
}

}  // namespace
