/*
 * Exercises evaluateXPath and getXPathValue, which evaluate an XPath expression against an XML
 * file from a context path and return the results as strings. Text and comment node sets give one
 * string per node, an element node set gives the first element's text, and number, boolean and
 * string results give one string each. Errors of any kind give an empty result with nothing on
 * standard error. In-memory documents go through a temporary file that is gone afterwards.
 * Evaluation waits while XPathNames::kEvalLock is held, and runs alongside XSLT transforms on
 * other threads.
 */
#include "foundation/xpath.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/namedlock.h"
#include "foundation/paths.h"
#include "foundation/xmlplatform.h"
#include "foundation/xslt.h"
#include "tests/support/temproot.h"
#include "tests/support/xmldoc.h"

namespace {

using Values = std::vector<std::string>;

// The bundles hold text before, after a child element, after a comment, and none at all, so the
// text() and comment() queries differ. Only the empty fourth bundle lacks a text node, which is
// why count(bundle[text()]) is 3.
const char kInventory[] =
    "<softwareInventory><installedSoftware><status value='1'/></installedSoftware>"
    "<bundle>B1</bundle><bundle><x/>B2</bundle><bundle><!--c-->B3</bundle><bundle></bundle>"
    "</softwareInventory>";

class XPathTest : public testsupport::TempRootTest {
protected:
    Xml::XalanScope xalan_;

    // Writes the file under the test's temporary root and returns its path, overwriting any
    // earlier content.
    std::string file(const std::string& name, const std::string& text) {
        std::string path = root_.path() + "/" + name;
        testsupport::writeFile(path, text);
        return path;
    }
};

TEST_F(XPathTest, ValuesByNodeKind) {
    std::string inv = file("inv.xml", kInventory);
    struct Case {
        const char* expr;
        const char* context;
        Values out;
    } cases[] = {
        {"/softwareInventory/installedSoftware/status/@value", "/", {"1"}},
        {"softwareInventory/bundle", "/", {"B1"}},
        {"bundle", "/softwareInventory", {"B1"}},
        {"softwareInventory/bundle/text()", "/", {"B1", "B2", "B3"}},
        {"softwareInventory/bundle/comment()", "/", {"c"}},
        {"/softwareInventory/nothing", "/", {}},
        {"/softwareInventory/bundle", "/nothing", {}},
        {"count(/softwareInventory/bundle[text()])", "/", {"3"}},
        {"count(//status) = 1", "/", {"true"}},
        {"count(//status) = 2", "/", {"false"}},
        {"concat('a', 'b')", "/", {"ab"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(evaluateXPath(c.expr, inv, c.context), c.out) << c.expr << " @ " << c.context;
    }
    // With no document the path is read. The first value is returned, or an empty string when
    // there is none.
    EXPECT_EQ(getXPathValue(nullptr, "softwareInventory/bundle/text()", inv, "/"), "B1");
    EXPECT_EQ(getXPathValue(nullptr, "/softwareInventory/nothing", inv, "/"), "");
}

// Errors give nothing, and neither the parser's nor the XPath compiler's messages reach
// standard error.
TEST_F(XPathTest, BadFilesAndExpressionsGiveNothingAndPrintNothing) {
    std::string inv = file("inv.xml", kInventory);
    std::string secret = file("secret.txt", "TOPSECRET");
    // The document declares an external entity naming a local file. Whatever the evaluation
    // returns must not contain that file's content.
    std::string ext =
        file("ext.xml", "<!DOCTYPE r [<!ENTITY s SYSTEM 'file://" + secret + "'>]><r>x&s;</r>");
    // Captures standard error around every failing call below, and checks it once all of them have
    // run.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(evaluateXPath("/r", root_.path() + "/missing.xml", "/").empty());
    EXPECT_TRUE(evaluateXPath("/r", file("bad.xml", "<r><x></r>"), "/").empty());
    for (const std::string& v : evaluateXPath("/r", ext, "/")) {
        EXPECT_EQ(v.find("TOPSECRET"), std::string::npos);
    }
    struct Case {
        const char* expr;
        const char* context;
    } cases[] = {
        {"/softwareInventory/[", "/"},
        {"bundle", "/softwareInventory/["},
        {"'open", "/"},
        {"nofunction()", "/"},
        {"count(1)", "/"},
        {"x:y", "/"},
    };
    // The cases cover broken syntax in the expression or in the context, an unterminated string,
    // an unknown function, a wrong argument count and an unbound prefix.
    for (const Case& c : cases) {
        EXPECT_TRUE(evaluateXPath(c.expr, inv, c.context).empty()) << c.expr << " @ " << c.context;
    }
    EXPECT_EQ(getXPathValue(nullptr, "/softwareInventory/[", inv, "/"), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The evaluator still works after the errors.
    EXPECT_EQ(evaluateXPath("//status/@value", inv, "/"), Values{"1"});
}

TEST_F(XPathTest, DocumentInMemoryGoesThroughTemporaryFile) {
    testsupport::XmlDoc doc("<a><b k='v\xc3\xa9'/></a>");
    // A DOM document is passed with an empty path, and the UTF-8 bytes of the value come back
    // unchanged.
    EXPECT_EQ(getXPathValue(doc.doc(), "/a/b/@k", "", "/"), "v\xc3\xa9");
    std::string tempDir = OsUtil::getTempDir().str();
    ASSERT_TRUE(std::filesystem::is_directory(tempDir));
    // The temporary directory must be empty afterwards, so the file written for the document was
    // removed.
    EXPECT_TRUE(std::filesystem::is_empty(tempDir));
    EXPECT_EQ(getXPathValue(nullptr, "/a", "", "/"), "");
}

TEST_F(XPathTest, EvaluationWaitsForTheEvalLock) {
    std::string inv = file("inv.xml", kInventory);
    std::atomic<bool> done{false};
    Values got;
    std::thread worker;
    {
        // While held is alive the named lock is taken, so the worker's evaluation cannot finish.
        // Leaving the block releases the lock.
        OsUtil::registerNamedLock(XPathNames::kEvalLock);
        OsUtil::NamedLock held(XPathNames::kEvalLock);
        worker = std::thread([&]() {
            got = evaluateXPath("//status/@value", inv, "/");
            done = true;
        });
        // The 100 ms give the worker time to reach the lock, and done still being false shows it
        // waited.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(done.load());
    }
    worker.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(got, Values{"1"});
}

// Request threads render pages and query documents at the same time.
TEST_F(XPathTest, EvaluationsAndTransformsFromManyThreads) {
    std::string inv = file("inv.xml", kInventory);
    std::string xsl = file("count.xsl",
                           "<xsl:stylesheet version='1.0' "
                           "xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
                           "<xsl:output method='text'/><xsl:param name='p'/>"
                           "<xsl:template match='/'><xsl:value-of select='$p'/>:<xsl:value-of "
                           "select='count(//bundle)'/></xsl:template></xsl:stylesheet>");
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // Even threads evaluate and odd threads transform, each with its own tag parameter. kInventory
    // has 4 bundles, so a correct transform prints "tag:4".
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t]() {
            for (int i = 0; i < 15; ++i) {
                if (t % 2 == 0) {
                    Values v = evaluateXPath("//status/@value", inv, "/");
                    if (v != Values{"1"}) ++failures;
                } else {
                    XSLTTransform tr;
                    tr.setStylesheet(xsl);
                    XSLTParameters p;
                    std::string tag = std::to_string(t) + "-" + std::to_string(i);
                    p.add(u"p", xslParamLiteral(tag));
                    tr.setParameters(p);
                    std::ostringstream out;
                    if (!tr.applyTransform(inv, &out) || out.str() != tag + ":4") ++failures;
                }
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
