/*
 * Tests XSLTTransform and its helpers. xslParamLiteral turns text into a quoted literal, and
 * XSLTParameters holds name and value pairs that setParameters hands to the stylesheet as text.
 * applyTransform runs the stylesheet chosen by setStylesheet over a file or a DOM document, writes
 * to a stream and returns false on failure. Compiled stylesheets and parsed input files are kept
 * between transforms and must follow each change of their files, including renames and broken
 * versions, also while several threads render. Tests that rely on that use SettleMargin and
 * backdate every changed file to a distinct past time. initializeXslt and terminateXslt are
 * counted and may start again.
 */
#include "foundation/xslt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/filestamp.h"
#include "foundation/ktlog.h"
#include "foundation/paths.h"
#include "foundation/stylesheetcache.h"
#include "foundation/xmlplatform.h"
#include "tests/support/tempdir.h"
#include "tests/support/temproot.h"
#include "tests/support/xmldoc.h"

namespace {

using xalanc::XalanDOMString;

// Converts a Xalan string to UTF-8 text through Xml::fromXmlCh.
std::string utf8(const XalanDOMString& s) { return Xml::fromXmlCh(s.c_str(), s.length()).str(); }

// Echoes its parameters and one attribute of the input as text.
const char kEchoXsl[] =
    "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
    "<xsl:output method='text'/>"
    "<xsl:param name='a'/><xsl:param name='b'/><xsl:param name='e'/><xsl:param name='raw'/>"
    "<xsl:template match='/'>[<xsl:value-of select='$a'/>][<xsl:value-of select='$b'/>]"
    "[<xsl:value-of select='$e'/>][<xsl:value-of select='$raw'/>][<xsl:value-of "
    "select='/r/@v'/>]</xsl:template></xsl:stylesheet>";

// Under a temporary root: failures may go to the process log.
class XsltTest : public testsupport::TempRootTest {
protected:
    Xml::XalanScope xalan_;
    // Stylesheets and inputs live in this directory, while failure reports go to the log under the
    // temporary root.
    testsupport::TempDir dir_;

    // Calling it again with the same name rewrites the file in place, which the change tests rely
    // on.
    std::string file(const std::string& name, const std::string& text) {
        testsupport::writeFile(dir_.sub(name), text);
        return dir_.sub(name);
    }
};

// Files count as settled at once while it lives, so that fresh stylesheets are kept.
struct SettleMargin {
    // A zero margin lets a file count as settled at once. The destructor sets the margin to -1.
    SettleMargin() { setFileSettleMarginForTests(std::chrono::milliseconds(0)); }
    ~SettleMargin() { setFileSettleMarginForTests(std::chrono::milliseconds(-1)); }
};

// How many transform failures the process log holds.
std::size_t logReports() {
    // Reads the whole log and counts each occurrence of the transform's name, resuming each search
    // one character past the last hit.
    std::ifstream in(OsUtil::getLogFilePath().str());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t n = 0;
    for (auto at = text.find("XSLTTransform::applyTransform"); at != std::string::npos;
         at = text.find("XSLTTransform::applyTransform", at + 1))
        ++n;
    return n;
}

// Gives a file a modification time of its own, well in the past.
void backdate(const std::string& path, int secondsAgo) {
    // The same whole-second time is set for both access and modification. Callers step secondsAgo
    // down by one, so each version is one second later than the last even when written within the
    // same second.
    const timespec t = {std::time(nullptr) - secondsAgo, 0};
    const timespec times[2] = {t, t};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST_F(XsltTest, ParamLiteralQuotesAndEscapes) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"plain text", "'plain text'"},
        {"it's <a> & \"b\"", "'it&#39;s &lt;a&gt; &amp; &quot;b&quot;'"},
        {"'quoted'", "'quoted'"},
        {"\"dq & x\"", "'dq &amp; x'"},
        {"'one end", "'&#39;one end'"},
        {"'", "'&#39;'"},
        {"''", "''"},
        {"&amp;", "'&amp;amp;'"},
        {"caf\xc3\xa9 \xe6\x97\xa5", "'caf\xc3\xa9 \xe6\x97\xa5'"},
    };
    // Empty input gives an empty value, not ''. Text already in single quotes is kept, while text
    // in double quotes is rewrapped in single quotes with & escaped. A lone or unmatched single
    // quote is escaped and the whole value wrapped, and entities already in the text are escaped
    // again, so "&amp;" becomes "&amp;amp;".
    for (const Case& c : cases) EXPECT_EQ(utf8(xslParamLiteral(c.in)), c.out) << c.in;
    // A null pointer gives an empty value.
    EXPECT_TRUE(xslParamLiteral(static_cast<const char*>(nullptr)).empty());
    EXPECT_EQ(utf8(xslParamLiteral(std::string("x"))), "'x'");
}

// Adding a name twice keeps the first value. Iteration follows name order by code unit, so "Zeta"
// (Z is 0x5A) comes before "lang" (l is 0x6C).
TEST_F(XsltTest, ParametersKeepFirstValueAndSortByName) {
    XSLTParameters p;
    p.add(XslParam::kTaskId, xslParamLiteral("1"));
    p.add(XslParam::kTaskId, xslParamLiteral("2"));
    p.add(XslParam::kLang, XslParam::kTrueLiteral);
    p.add(XalanDOMString(u"Zeta"), XalanDOMString(u"'z'"));
    std::vector<std::string> names;
    for (const auto& kv : p) names.push_back(utf8(kv.first));
    EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "lang", "taskId"}));
    EXPECT_EQ(utf8(p.at(XalanDOMString(XslParam::kTaskId))), "'1'");
    XSLTParameters copy;
    // Copy assignment carries all three entries.
    copy = p;
    EXPECT_EQ(copy.size(), 3u);
}

// Values reach the stylesheet as text. A literal arrives without its quotes but with its entities,
// an empty literal prints nothing, and the unquoted raw value is printed as written rather than
// evaluated.
TEST_F(XsltTest, FileTransformPassesValuesAsLiterals) {
    XSLTTransform t;
    t.setStylesheet(file("echo.xsl", kEchoXsl));
    XSLTParameters p;
    p.add(u"a", xslParamLiteral("x'y<z"));
    p.add(u"b", XslParam::kInstallCompleteLiteral);
    p.add(u"e", xslParamLiteral(""));
    p.add(u"raw", XalanDOMString(u"count(/) + 1"));  // not a literal: must not be evaluated
    t.setParameters(p);
    std::ostringstream out;
    ASSERT_TRUE(t.applyTransform(file("in.xml", "<r v='7'/>"), &out));
    EXPECT_EQ(out.str(), "[x&#39;y&lt;z][InstallComplete][][count(/) + 1][7]");

    // The parameters stay set for the next run.
    std::ostringstream again;
    // Parameters set once stay on the transformer for later runs over other inputs.
    ASSERT_TRUE(t.applyTransform(file("in2.xml", "<r v='8'/>"), &again));
    EXPECT_EQ(again.str(), "[x&#39;y&lt;z][InstallComplete][][count(/) + 1][8]");
}

TEST_F(XsltTest, DocumentInMemoryThroughIdentityStylesheet) {
    testsupport::XmlDoc doc("<a x='1'><b>t &amp; u</b><c/></a>");
    XSLTTransform t;
    t.setStylesheet(testsupport::sourceDir() + "/data/identity.xsl");
    std::ostringstream out;
    ASSERT_TRUE(t.applyTransform(doc.doc(), &out));
    // Only the serialized elements are checked, wherever they stand in the output.
    EXPECT_NE(out.str().find("<a x=\"1\"><b>t &amp; u</b><c/></a>"), std::string::npos)
        << out.str();
}

TEST_F(XsltTest, FailuresGiveFalse) {
    XSLTTransform t;
    std::ostringstream out;
    // Each failure gives false: a missing stylesheet, malformed input, a missing input, a null DOM
    // document and a broken stylesheet.
    t.setStylesheet(dir_.sub("missing.xsl"));
    EXPECT_FALSE(t.applyTransform(file("in.xml", "<r/>"), &out));
    t.setStylesheet(file("echo.xsl", kEchoXsl));
    EXPECT_FALSE(t.applyTransform(file("bad.xml", "<r><unclosed></r>"), &out));
    EXPECT_FALSE(t.applyTransform(dir_.sub("nothere.xml"), &out));
    EXPECT_FALSE(t.applyTransform(static_cast<xercesc::DOMDocument*>(nullptr), &out));
    t.setStylesheet(file("broken.xsl", "<xsl:stylesheet version='1.0'"));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(t.applyTransform(file("in.xml", "<r/>"), &out));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // its messages go to the log
}

TEST_F(XsltTest, InputIsReadWithoutExternalEntities) {
    const std::string secret = file("secret.txt", "TOPSECRET");
    XSLTTransform t;
    t.setStylesheet(file("text.xsl",
                         "<xsl:stylesheet version='1.0' "
                         "xmlns:xsl='http://www.w3.org/1999/XSL/Transform'><xsl:output "
                         "method='text'/><xsl:template match='/'>[<xsl:value-of "
                         "select='/r'/>]</xsl:template></xsl:stylesheet>"));
    struct Case {
        std::string entity;
        bool transformed;
        const char* output;
    };
    // The internal entity is expanded into the text. An entity naming a file makes applyTransform
    // return false with nothing written to the stream.
    for (const Case& c : {Case{"'inner'", true, "[beforeinnerafter]"},
                          // never opened: the input is refused rather than read
                          Case{"SYSTEM 'file://" + secret + "'", false, ""}}) {
        SCOPED_TRACE(c.entity);
        std::ostringstream out;
        EXPECT_EQ(t.applyTransform(file("in.xml", "<!DOCTYPE r [<!ENTITY s " + c.entity +
                                                      ">]><r>before&s;after</r>"),
                                   &out),
                  c.transformed);
        EXPECT_EQ(out.str(), c.output);
    }
}

// Compiled stylesheets are kept while their files are unchanged; any change of the stylesheet
// or of a file it includes is seen by the next transform.
TEST_F(XsltTest, KeptStylesheetsFollowChangesOfTheirFiles) {
    // The page includes part.xsl and calls its named template after its own body, so the output is
    // the page's text followed by the part's.
    auto page = [](const std::string& body) {
        return "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
               "<xsl:output method='text'/><xsl:include href='part.xsl'/><xsl:param name='p'/>"
               "<xsl:template match='/'>" +
               body + "<xsl:call-template name='part'/></xsl:template></xsl:stylesheet>";
    };
    auto part = [](const std::string& text) {
        return "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
               "<xsl:template name='part'>" +
               text + "</xsl:template></xsl:stylesheet>";
    };
    const SettleMargin noMargin;
    // Files start 1000 seconds in the past and each backdate moves a file one second later, so
    // every version gets a distinct past time.
    int age = 1000;
    const std::string xsl = file("page.xsl", page("A[<xsl:value-of select='$p'/>]"));
    const std::string included = file("part.xsl", part("1"));
    backdate(xsl, --age);
    backdate(included, --age);
    const std::string input = file("in.xml", "<r/>");
    // Each render uses a fresh transformer and gives "failed" when the transform returns false.
    auto render = [&](const char* p) {
        XSLTTransform t;
        t.setStylesheet(xsl);
        XSLTParameters params;
        params.add(u"p", xslParamLiteral(p));
        t.setParameters(params);
        std::ostringstream out;
        return t.applyTransform(input, &out) ? out.str() : std::string("failed");
    };
    EXPECT_EQ(render("x"), "A[x]1");
    // compiledStylesheet returns the kept compiled object. Seeing the same pointer after another
    // render shows it was reused rather than rebuilt.
    const auto* kept = Xml::compiledStylesheet(xsl).get();
    EXPECT_EQ(render("y"), "A[y]1");  // the same compiled stylesheet, other parameters
    EXPECT_EQ(Xml::compiledStylesheet(xsl).get(), kept);

    struct Change {
        const char* what;
        std::function<void()> make;
        const char* expected;
    };
    const Change changes[] = {
        {"stylesheet rewritten", [&] { file("page.xsl", page("B[<xsl:value-of select='$p'/>]")); },
         "B[z]1"},
        {"included file rewritten", [&] { file("part.xsl", part("2")); }, "B[z]2"},
        {"stylesheet replaced by a rename",
         [&] {
             file("next.xsl", page("C[<xsl:value-of select='$p'/>]"));
             std::rename(dir_.sub("next.xsl").c_str(), xsl.c_str());
         },
         "C[z]2"},
        {"stylesheet broken", [&] { file("page.xsl", "<xsl:stylesheet"); }, "failed"},
        {"stylesheet mended", [&] { file("page.xsl", page("D")); }, "D2"},
    };
    // Both files are backdated after every change, even when only one changed. The outputs follow
    // step by step: B from the new page, 2 from the new part, C from the renamed page, a failure
    // from the broken page, and D2 once mended.
    for (const Change& c : changes) {
        SCOPED_TRACE(c.what);
        c.make();
        backdate(xsl, --age);
        backdate(included, --age);
        EXPECT_EQ(render("z"), c.expected);
    }
}

// Parsed input files are kept while unchanged; a rewrite, a rename over them and a broken file
// are all seen by the next transform (a broken one reported each time), and a transformer that
// served one transform carries neither its parameters nor a failure into the next.
TEST_F(XsltTest, KeptInputsFollowChangesOfTheirFiles) {
    // Resets the log so that reports go to this test's root, where logReports reads them.
    ktLog::ResetInstanceForTests();  // the reports go to this test's root
    const SettleMargin noMargin;
    int age = 1000;
    const std::string xsl = file("echo.xsl", kEchoXsl);
    const std::string input = file("in.xml", "<r v='1'/>");
    backdate(input, --age);
    auto render = [&](const char* a) {
        XSLTTransform t;
        t.setStylesheet(xsl);
        XSLTParameters params;
        if (a) params.add(u"a", xslParamLiteral(a));
        t.setParameters(params);
        std::ostringstream out;
        return t.applyTransform(input, &out) ? out.str() : std::string("failed");
    };
    EXPECT_EQ(render("x"), "[x][][][][1]");
    // The second render gets the same kept document with no parameter, and a stays empty, so no
    // parameter is carried over from the first render.
    EXPECT_EQ(render(nullptr), "[][][][][1]");  // kept document, no parameter left over

    struct Change {
        const char* what;
        const char* text;  // null: renamed over the input
        const char* expected;
        std::size_t reports;  // of the two transforms
    };
    const Change changes[] = {
        {"rewritten", "<r v='2'/>", "[y][][][][2]", 0},
        {"replaced by a rename", nullptr, "[y][][][][3]", 0},
        {"broken", "<r v='4'>", "failed", 2},
        {"mended", "<r v='5'/>", "[y][][][][5]", 0},
    };
    // A broken input is reported by each of the two transforms, so a failure is never served
    // silently from the cache. Good versions add no reports.
    for (const Change& c : changes) {
        SCOPED_TRACE(c.what);
        if (c.text) {
            file("in.xml", c.text);
        } else {
            file("next.xml", "<r v='3'/>");
            std::rename(dir_.sub("next.xml").c_str(), input.c_str());
        }
        backdate(input, --age);
        // Counts the reports before the renders, so only the two renders' reports are compared.
        const std::size_t reports = logReports();
        EXPECT_EQ(render("y"), c.expected);
        EXPECT_EQ(render("y"), c.expected);  // the same again, kept or not
        EXPECT_EQ(logReports() - reports, c.reports);
    }
}

// Pages render on several threads, each with its own parameters, while the stylesheet is
// replaced again and again: every page is whole, from one version or the other.
TEST_F(XsltTest, PagesRenderWhileTheirStylesheetChanges) {
    // Each version prints "v", its number, a colon and the parameter p.
    auto version = [](int v) {
        return "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
               "<xsl:output method='text'/><xsl:param name='p'/><xsl:template match='/'>v" +
               std::to_string(v) + ":<xsl:value-of select='$p'/></xsl:template></xsl:stylesheet>";
    };
    const SettleMargin noMargin;  // the kept stylesheet serves pages between the changes
    const std::string xsl = file("live.xsl", version(0));
    testsupport::XmlDoc doc("<r/>");
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> renderers;
    for (int t = 0; t < 4; ++t) {
        renderers.emplace_back([&, t] {
            const std::string mine = std::to_string(t);
            // Each thread renders at least 50 times and keeps going until the swaps are done, but
            // stops after 1002 renders at most.
            for (int i = 0; i < 50 || !done; ++i) {
                XSLTTransform tr;
                tr.setStylesheet(xsl);
                XSLTParameters params;
                params.add(u"p", xslParamLiteral(mine));
                tr.setParameters(params);
                std::ostringstream out;
                const bool ok = tr.applyTransform(doc.doc(), &out);
                // A failed transform, or output from neither version, or a mix of the two, counts
                // as wrong.
                if (!ok || (out.str() != "v0:" + mine && out.str() != "v1:" + mine)) ++wrong;
                if (i > 1000) break;
            }
        });
    }
    // Over 40 rounds the versions alternate. Each is written to swap.xsl and renamed over
    // live.xsl, so the file changes in one step, with 2 ms between swaps.
    for (int round = 0; round < 40; ++round) {
        file("swap.xsl", version(round % 2));
        std::rename(dir_.sub("swap.xsl").c_str(), xsl.c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    done = true;
    for (auto& th : renderers) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Pages render from one input file on several threads while the file is replaced again and
// again: every page is whole, from one version or the other.
TEST_F(XsltTest, PagesRenderWhileTheirInputChanges) {
    const SettleMargin noMargin;  // the kept document serves pages between the changes
    const std::string xsl = file("echo.xsl", kEchoXsl);
    const std::string input = file("live.xml", "<r v='0'/>");
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> renderers;
    for (int t = 0; t < 4; ++t) {
        renderers.emplace_back([&, t] {
            const std::string mine = std::to_string(t);
            for (int i = 0; i < 50 || !done; ++i) {
                XSLTTransform tr;
                tr.setStylesheet(xsl);
                XSLTParameters params;
                params.add(u"a", xslParamLiteral(mine));
                tr.setParameters(params);
                std::ostringstream out;
                const bool ok = tr.applyTransform(input, &out);
                // Output must carry this thread's parameter together with one whole input version,
                // 0 or 1.
                if (!ok || (out.str() != "[" + mine + "][][][][0]" &&
                            out.str() != "[" + mine + "][][][][1]"))
                    ++wrong;
                if (i > 1000) break;
            }
        });
    }
    // Over 40 rounds the input alternates between v='0' and v='1'. Each version is renamed over
    // live.xml, with 2 ms between swaps.
    for (int round = 0; round < 40; ++round) {
        file("swap.xml", "<r v='" + std::to_string(round % 2) + "'/>");
        std::rename(dir_.sub("swap.xml").c_str(), input.c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    done = true;
    for (auto& th : renderers) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(XsltTest, StartsAreCountedAndRestartable) {
    for (int round = 0; round < 2; ++round) {
        // Two starts and one end still leave transforms working, and the round is repeated to show
        // that a full stop allows a new start.
        initializeXslt();
        initializeXslt();
        terminateXslt();
        {
            testsupport::XmlDoc doc("<r v='1'/>");
            XSLTTransform t;
            t.setStylesheet(testsupport::sourceDir() + "/data/identity.xsl");
            std::ostringstream out;
            EXPECT_TRUE(t.applyTransform(doc.doc(), &out));
        }
        terminateXslt();
        // An end with no start left outstanding changes nothing, and the next round starts
        // cleanly.
        terminateXslt();  // one more than started: no effect
    }
}

}  // namespace
