/*
 * Exercises DomWriter's serialisation of parsed and built documents to a stream, the
 * slash-separated path lookups findNode, findNodes and findNodeWithText, and saveDocument's
 * writing of a file. Every write goes through one helper, which fails the test when Write reports
 * false and returns whatever reached the stream. The lookup tests share one inventory document
 * whose shape holds their edge cases. The failing saves run under a temporary root or the log
 * fixture, so what was logged can be read back.
 */
#include "foundation/domwriter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>
#include <xercesc/dom/impl/DOMDocumentImpl.hpp>

#include "tests/foundation/logtestutil.h"
#include "tests/support/tempdir.h"
#include "tests/support/temproot.h"
#include "tests/support/xmldoc.h"

namespace {

using testsupport::XmlDoc;

// Passes the writer's error text to the expectation, so a failed Write shows why; the output
// string is returned even then.
std::string write(xercesc::DOMDocument* doc, const XMLCh* encoding = u"UTF-8") {
    std::ostringstream out;
    DomWriter w(&out);
    EXPECT_TRUE(w.Write(doc, encoding)) << w.GetErrorText().str();
    return out.str();
}

// Each case is parsed, written and compared. The output drops the XML declaration and an empty
// internal subset, turns single quotes into double, collapses an empty element to its short form,
// keeps escaped characters escaped, and writes CDATA and comments unescaped.
TEST(DomWriter, WritesNodesAsTheyStand) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"<?xml version='1.0'?><a><b></b><c x='1' y='&lt;&amp;&quot;'/></a>",
         "<a><b/><c x=\"1\" y=\"&lt;&amp;&quot;\"/></a>"},
        {"<a>1 &lt; 2 &amp; 3 &gt; 2</a>", "<a>1 &lt; 2 &amp; 3 &gt; 2</a>"},
        {"<a><![CDATA[x<&y]]><!-- a & b --></a>", "<a><![CDATA[x<&y]]><!-- a & b --></a>"},
        {"<!--c--><?pi?><?pi data here?><r/>", "<!--c--><?pi?><?pi data here?><r/>"},
        {"<!DOCTYPE r SYSTEM \"r.dtd\"><r/>", "<!DOCTYPE r SYSTEM \"r.dtd\"><r/>"},
        {"<!DOCTYPE r PUBLIC \"-//P//EN\" \"r.dtd\"><r/>",
         "<!DOCTYPE r PUBLIC \"-//P//EN\" \"r.dtd\"><r/>"},
        {"<!DOCTYPE r []><r/>", "<!DOCTYPE r><r/>"},
    };
    // Each case gets its own parsed document, so no case sees another's nodes.
    for (const Case& c : cases) {
        XmlDoc doc(c.in);
        ASSERT_NE(doc.doc(), nullptr) << c.in;
        EXPECT_EQ(write(doc.doc()), c.out) << c.in;
    }
}

// Any child, even a text node with no characters, keeps the element from being written in its
// short form.
TEST(DomWriter, EmptyTextChildGivesStartAndEndTag) {
    XmlDoc doc;
    xercesc::DOMDocument* d = doc.create("a");
    d->getDocumentElement()->appendChild(d->createTextNode(u""));
    EXPECT_EQ(write(d), "<a></a>");
}

// The parsed document declares ISO-8859-1, and that wins over the UTF-8 asked for: é stays the
// single byte 0xE9, and U+65E5, which Latin-1 cannot hold, becomes a hex reference with upper-case
// digits. A built document has no declaration, so the requested encoding is used.
TEST(DomWriter, DeclaredEncodingWinsAndUnrepresentableBecomesReference) {
    XmlDoc latin("<?xml version='1.0' encoding='ISO-8859-1'?><a>\xe9&#x65e5;</a>");
    ASSERT_NE(latin.doc(), nullptr);
    EXPECT_EQ(write(latin.doc(), u"UTF-8"), "<a>\xe9&#x65E5;</a>");

    XmlDoc mem;
    xercesc::DOMDocument* d = mem.create("a");
    d->getDocumentElement()->appendChild(d->createTextNode(u"\u00e9"));
    EXPECT_EQ(write(d, u"ISO-8859-1"), "<a>\xe9</a>");
    // No encoding gives UTF-8, so é becomes the two bytes C3 A9; US-ASCII cannot hold é and writes
    // &#xE9;.
    EXPECT_EQ(write(d, nullptr), "<a>\xc3\xa9</a>");
    EXPECT_EQ(write(d, u"US-ASCII"), "<a>&#xE9;</a>");
}

TEST(DomWriter, UnpairedSurrogatesBecomeQuestionMarks) {
    XmlDoc mem;
    xercesc::DOMDocument* d = mem.create("a");
    // D83D followed by DE00 is a valid pair and comes out as one four-byte UTF-8 character; the
    // lone low DC00 and the trailing high D800 each become a question mark, in the attribute as in
    // the text.
    const XMLCh text[] = {u'x', 0xD83D, 0xDE00, u'y', 0xDC00, u'z', 0xD800, 0};
    d->getDocumentElement()->appendChild(d->createTextNode(text));
    d->getDocumentElement()->setAttribute(u"k", text);
    EXPECT_EQ(write(d), "<a k=\"x\xf0\x9f\x98\x80y?z?\">x\xf0\x9f\x98\x80y?z?</a>");
}

TEST(DomWriter, UnknownEncodingFailsWithText) {
    XmlDoc doc("<a/>");
    std::ostringstream out;
    DomWriter w(&out);
    // Nothing reaches the stream when the encoding is unknown, so a failed Write never leaves
    // partial output.
    EXPECT_FALSE(w.Write(doc.doc(), u"no-such-encoding"));
    EXPECT_FALSE(w.GetErrorText().isEmpty());
    EXPECT_EQ(out.str(), "");
    // A later success does not clear the text, so only Write's return value tells whether that
    // call worked.
    EXPECT_TRUE(w.Write(doc.doc(), u"UTF-8"));
    EXPECT_FALSE(w.GetErrorText().isEmpty());  // kept after a later success
}

// Built around the lookups' edge cases: the first item has two keys, the second a key with a
// leading blank, the third no key, the fourth a comment before its key; loose text and a comment
// sit between items.
const char kInventory[] =
    "<softwareInventory><installedSoftware><status value='1'/>"
    "<swItemList>x<swItem><name>A</name><key>k1</key><key>k1b</key></swItem>"
    "<!--c--><swItem><key> k2</key></swItem><swItem><name>C</name></swItem>"
    "<swItem><!--c--><key>K3</key></swItem></swItemList>"
    "</installedSoftware></softwareInventory>";

// Segments match case-insensitively, and one leading or trailing slash is ignored. An empty path,
// a lone slash, an empty segment, an unknown name, or a path deeper than the tree gives null.
TEST(DomLookup, FindNodeByPath) {
    XmlDoc doc(kInventory);
    xercesc::DOMDocument* d = doc.doc();
    xercesc::DOMElement* status = findNode(d, "softwareInventory/installedSoftware/status");
    ASSERT_NE(status, nullptr);
    for (const char* p : {"/softwareinventory/INSTALLEDSOFTWARE/status/",
                          "softwareInventory/installedSoftware/status/"}) {
        EXPECT_EQ(findNode(d, p), status) << p;
    }
    EXPECT_EQ(findNode(d, "softwareInventory"), d->getDocumentElement());
    for (const char* p : {"", "/", "nothing", "softwareInventory/none/status",
                          "softwareInventory/installedSoftware/none", "softwareInventory//status",
                          "softwareInventory/installedSoftware/status/x"}) {
        EXPECT_EQ(findNode(d, p), nullptr) << p;
    }
}

// Only the first key of each item is taken and an item without one adds nothing: four items give
// k1, " k2" and K3, and k1b is skipped. A one-segment path gives the document element alone.
TEST(DomLookup, FindNodesTakesFirstMatchOfEachSibling) {
    XmlDoc doc(kInventory);
    xercesc::DOMDocument* d = doc.doc();
    auto keys = findNodes(d, "softwareInventory/installedSoftware/swItemList/swItem/key");
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(uString(keys[0]->getTextContent()).str(), "k1");
    EXPECT_EQ(uString(keys[1]->getTextContent()).str(), " k2");
    EXPECT_EQ(uString(keys[2]->getTextContent()).str(), "K3");
    EXPECT_TRUE(findNodes(d, "softwareInventory/none/swItemList/swItem/key").empty());
    EXPECT_TRUE(findNodes(d, "softwareInventory/installedSoftware/swItemList/swItem/none").empty());
    EXPECT_EQ(findNodes(d, "softwareInventory").size(), 1u);
    EXPECT_TRUE(findNodes(d, "").empty());
}

// Text is compared ignoring case but untrimmed, so "k2" misses " k2"; k1b is never found because
// only each item's first key is searched.
TEST(DomLookup, FindNodeWithTextIgnoresCaseNotBlanks) {
    XmlDoc doc(kInventory);
    xercesc::DOMDocument* d = doc.doc();
    const char* path = "softwareInventory/installedSoftware/swItemList/swItem/key";
    auto keys = findNodes(d, path);
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(findNodeWithText(d, path, "K1"), keys[0]);
    EXPECT_EQ(findNodeWithText(d, path, "k3"), keys[2]);
    EXPECT_EQ(findNodeWithText(d, path, "k2"), nullptr);
    EXPECT_EQ(findNodeWithText(d, path, "k1b"), nullptr);
}

TEST(SaveDocument, WritesFileAndReplacesWholly) {
    testsupport::TempDir dir;
    XmlDoc doc("<a><b>\xc3\xa9</b></a>");
    std::string path = dir.sub("out.xml");
    ASSERT_TRUE(saveDocument(path, doc.doc()));
    EXPECT_EQ(testsupport::readFile(path), "<a><b>\xc3\xa9</b></a>");

    ::chmod(path.c_str(), 0640);
    // The file was given mode 0640 before being replaced; the check below shows the new contents
    // keep that mode.
    XmlDoc other("<c/>");
    ASSERT_TRUE(saveDocument(path, other.doc()));
    EXPECT_EQ(testsupport::readFile(path), "<c/>");
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Under a temporary root: the failure goes to the process log.
using SaveDocumentFailure = testsupport::TempRootTest;

// Neither the failed serialisation nor the save into a missing folder may leave a temporary file
// behind or touch the old one.
TEST_F(SaveDocumentFailure, LeavesOldFileAndNoTemporary) {
    testsupport::TempDir dir;
    std::string path = dir.sub("out.xml");
    ASSERT_TRUE(testsupport::writeFile(path, "old"));
    // A declared encoding that the transcoding service does not know stops the serialisation.
    XmlDoc bad;
    xercesc::DOMDocument* d = bad.create("a");
    // The declared encoding outranks the requested one, as the encoding test shows, so an unknown
    // name here makes the save fail.
    static_cast<xercesc::DOMDocumentImpl*>(d)->setXmlEncoding(u"x-no-such-encoding");
    EXPECT_FALSE(saveDocument(path, d));
    EXPECT_EQ(testsupport::readFile(path), "old");
    EXPECT_FALSE(saveDocument(dir.sub("missing/out.xml"), d));
    std::vector<std::string> names;
    // Listing the folder proves that out.xml is its only entry.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        names.push_back(e.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"out.xml"});
}

using SaveDocumentLogTest = logtest::LogTest;

// The missing-folder save runs first, so its check that message 971 is absent is made before the
// serialisation failure logs it with the encoding's name.
TEST_F(SaveDocumentLogTest, SerialisationFailureIsLoggedAndMissingFolderIsNot) {
    auto log = processLog();
    XmlDoc bad;
    xercesc::DOMDocument* d = bad.create("a");
    static_cast<xercesc::DOMDocumentImpl*>(d)->setXmlEncoding(u"x-no-such-encoding");
    EXPECT_FALSE(saveDocument(root_.path() + "/missing/x.xml", d));
    EXPECT_EQ(testsupport::readFile(logPath).find("<msgid>971</msgid>"), std::string::npos);
    EXPECT_FALSE(saveDocument(root_.path() + "/x.xml", d));
    const std::string text = testsupport::readFile(logPath);
    EXPECT_NE(text.find("<msgid>971</msgid>"), std::string::npos) << text;
    EXPECT_NE(text.find("x-no-such-encoding"), std::string::npos) << text;
}

}  // namespace
