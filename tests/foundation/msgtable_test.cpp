/*
 * Tests the message table: which language a locale name maps to, how a table file is loaded with
 * each defect logged as an English entry in the process log, how lookups fall back between
 * languages, how a missing, broken or empty file is reported, that texts are escaped as they go
 * into the log, and that the installed table holds every id used. Each test opens the log through
 * processLog first; loggedTexts then reads the log back, and a test counts the entries present
 * before a load so that only what that load added is compared.
 */
#include "foundation/msgtable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/foundation/logtestutil.h"

using logtest::element;
using logtest::LogTest;
using logtest::splitLog;

namespace {

// The English texts of the log's entries, in order.
std::vector<std::string> loggedTexts(const std::string& logPath) {
    // Takes each entry's "xlates" element and keeps what lies between the first '>' and the last
    // "</xlate>": for <xlate lang="en">abc</xlate> that is "abc"; with several translations, the
    // tags between them stay in the text.
    std::vector<std::string> out;
    for (const std::string& e : splitLog(testsupport::readFile(logPath)).entries) {
        std::string x = element(e, "xlates");
        size_t gt = x.find('>');
        out.push_back(x.substr(gt + 1, x.rfind("</xlate>") - gt - 1));
    }
    return out;
}

}  // namespace

// Only a lower-case "ja", alone or followed by "_", "." or "panese", gives Japanese: "jaX" and
// "JA_JP" give English, as do other locales and a null name.
TEST(MsgTableLocale, DefaultLanguage) {
    struct Case {
        const char* name;
        const char* lang;
    } cases[] = {{"ja_JP.UTF-8", "ja"}, {"japanese", "ja"}, {"japanese.euc", "ja"}, {"ja", "ja"},
                 {"jaX", "en"},         {"JA_JP", "en"},    {"en_US.UTF-8", "en"},  {"POSIX", "en"},
                 {"C", "en"},           {nullptr, "en"}};
    for (const Case& c : cases)
        EXPECT_EQ(MsgTable::LanguageOfLocale(c.name).str(), c.lang) << (c.name ? c.name : "null");
}

// Every message sits under root/a/b and is still found. Ids are read from their leading digits
// ("12abc" is 12, "abc" is 0), and an empty id is a defect. Message 20 carries four defects at
// once; 21 to 23 each lack one part; 24 checks an odd severity code and a CDATA text.
TEST_F(LogTest, MsgTableReadsMessagesAndReportsEachDefect) {
    processLog();
    const std::string file = root_.under("/t.msg");
    ASSERT_TRUE(testsupport::writeFile(
        file,
        "<root><a><b>\n"
        " <msg id=\"12abc\"><severity code=\"3\"/><content><text lang=\"en\">twelve</text>"
        "</content></msg>\n"
        " <msg id=\"abc\"><severity code=\"1\"/><content><text lang=\"en\">zero</text>"
        "</content></msg>\n"
        " <msg id=\"\"><severity code=\"1\"/><content><text "
        "lang=\"en\">none</text></content></msg>\n"
        " <msg id=\"20\"><severity code=\"5\"/><severity code=\"6\"/><content>"
        "<text lang=\"en\">first</text><text lang=\"en\">second</text><text>nolang</text>"
        "<text lang=\"de\"/><text lang=\"EN\">upper</text></content></msg>\n"
        " <msg id=\"21\"><content><text lang=\"en\">x</text></content></msg>\n"
        " <msg id=\"22\"><severity/><content><text lang=\"en\">x</text></content></msg>\n"
        " <msg id=\"23\"><severity code=\"1\"/></msg>\n"
        " <msg id=\"24\"><severity code=\" -7x\"/><content><text lang=\"en\"><![CDATA[a <b/> "
        "%1]]></text>"
        "</content></msg>\n"
        "</b></a></root>\n"));
    // Entries already in the log before this table is built.
    const size_t before = loggedTexts(logPath).size();
    MsgTable table(file);
    auto texts = loggedTexts(logPath);
    // Leaves only what building this table logged.
    texts.erase(texts.begin(), texts.begin() + static_cast<long>(before));
    const std::string f = file;
    // One report per defect, in document order: the empty id, then message 20's second severity,
    // its text without lang and its empty "de" text, then 21's missing severity, 22's severity
    // without code, and 23's missing content.
    const std::vector<std::string> expected = {
        "The XML file, " + f + ", does not contain an \"id\" attribute for an \"msg\" node",
        "The XML file, " + f +
            ", contains multiple \"severity\" elements for a single \"msg\" element!",
        "The XML file, " + f + ", does not contain a \"lang\" attribute for a \"text\" node",
        "The XML file, " + f + ", contains a null \"text\" element",
        "The XML file, " + f + ", does not contain a \"msg/severity\" element!",
        "The XML file, " + f + ", does not contain a \"code\" attribute for an \"severity\" node",
        "The XML file, " + f + ", does not contain a \"msg/content/text\" element!",
    };
    EXPECT_EQ(texts, expected);

    MsgTable::LangMap m;
    ASSERT_TRUE(table.FindMessage(12, m));
    EXPECT_EQ(m["en"].text.str(), "twelve");
    EXPECT_EQ(m["en"].severity, 3);
    m.clear();
    ASSERT_TRUE(table.FindMessage(0, m));
    EXPECT_EQ(m["en"].text.str(), "zero");
    m.clear();
    ASSERT_TRUE(table.FindMessage(20, m));
    ASSERT_EQ(m.size(), 2u);  // "EN" and "en" are two languages; "de" was empty
    EXPECT_EQ(m.begin()->first.str(), "EN");
    EXPECT_EQ(m["en"].text.str(), "nolang");  // stored under the default, the last one wins
    // Of the two severity elements of message 20, the first one's code is kept.
    EXPECT_EQ(m["en"].severity, 5);
    m.clear();
    ASSERT_TRUE(table.FindMessage(24, m));
    // " -7x" reads as -7: the leading space and trailing letters are passed over.
    EXPECT_EQ(m["en"].severity, -7);
    // %1 takes the first argument and the second goes unused; the CDATA text keeps its markup as
    // literal characters.
    EXPECT_EQ(m["en"].Format({"x", "y"}).str(), "a <b/> x");
}

TEST_F(LogTest, MsgTableLookupAndFallback) {
    processLog();
    // Instance hands back one table for the process: a later call with another path returns the
    // same object.
    MsgTable& table = MsgTable::Instance("");
    EXPECT_EQ(&MsgTable::Instance(root_.under("/other.msg")), &table);
    struct Case {
        int id;
        const char* lang;
        const char* expect;
    } cases[] = {{7, "ja", "JA a and %2"},
                 {7, "en", "EN a and %2"},
                 {7, "de", "EN a and %2"},
                 {7, "", "EN a and %2"},
                 {8, "ja", "Eight a"},
                 {7, "EN", ""},
                 {99, "en", ""}};
    for (const Case& c : cases)
        EXPECT_EQ(table.GetMessage(c.id, {"a"}, c.lang).str(), c.expect) << c.id << c.lang;
    // With no arguments, %1 is left as it stands.
    EXPECT_EQ(ktLog::GetMessageText(8, ktLog::NoArgs, "").str(), "Eight %1");

    // Missing ids are reported once per process, however many are looked up.
    MsgTable::LangMap m;
    EXPECT_FALSE(table.FindMessage(1000, m));
    EXPECT_FALSE(table.FindMessage(1001, m));
    int reports = 0;
    for (const std::string& t : loggedTexts(logPath))
        reports += t == "There is no message table for language \"en\".";
    EXPECT_EQ(reports, 1);
}

TEST_F(LogTest, MsgTableFileProblems) {
    processLog();
    const std::string file = root_.under("/bad.msg");
    struct Case {
        // A null content deletes the file and writes none; the first case expects the parser's own
        // message after the path.
        const char* content;  // null: no file
        std::string text;     // the whole report; empty: none
        const char* one;      // the text of message 1 afterwards
    } cases[] = {
        {nullptr,
         "An error occured during parsing " + file +
             "\nMessage: unable to open primary document entity '" + file + "'",
         ""},
        {"<messages><msg id=\"1\">", "An error occured during parsing " + file, ""},
        {"<messages/>", "The XML file, " + file + ", has no messages.", ""},
        // Element rules of its own that the file breaks are not reported: it loads.
        {"<?xml version=\"1.0\"?>\n<!DOCTYPE messages [<!ELEMENT messages (group)>]>\n"
         "<messages><msg id=\"1\"><severity code=\"1\"/><content><text lang=\"en\">One"
         "</text></content></msg></messages>",
         "", "One"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content ? c.content : "missing");
        // Deleted on every round, so no case reads the file a previous case wrote.
        OsUtil::deleteFile(file);
        if (c.content) {
            ASSERT_TRUE(testsupport::writeFile(file, c.content));
        }
        const size_t before = loggedTexts(logPath).size();
        MsgTable table(file);
        auto texts = loggedTexts(logPath);
        // An empty expected text means the load logged nothing at all.
        if (c.text.empty()) {
            EXPECT_EQ(texts.size(), before);
        } else {
            ASSERT_EQ(texts.size(), before + 1);
            EXPECT_EQ(texts.back(), c.text);
        }
        // Message 1's text shows whether the table loaded: empty when it did not.
        EXPECT_EQ(table.GetMessage(1, {}, "en").str(), c.one);
    }
    try {
        // An empty path throws a C string rather than logging a report.
        MsgTable table("");
        ADD_FAILURE() << "no exception";
    } catch (const char* text) {
        EXPECT_STREQ(text, "Error: Invalid message table path.");
    }
}

// Table texts are character data: "&" and "<" in them must not make the log ill-formed (it would
// be archived at its next opening). A CDATA text is markup and goes in as it is.
TEST_F(LogTest, MsgTableTextsAreEscapedInTheLog) {
    // The file processLog's log reads its texts from; "&amp;" and "&lt;" are decoded on load and
    // must be escaped again on the way out.
    ASSERT_TRUE(testsupport::writeFile(
        OsUtil::getMessageFilePath().str(),
        "<messages>"
        "<msg id=\"1\"><severity code=\"1\"/><content><text lang=\"en\">Tom &amp; Jerry %1</text>"
        "<text lang=\"ja\">&lt;b&gt; %1</text></content></msg>"
        "<msg id=\"2\"><severity code=\"1\"/><content><text lang=\"en\">"
        "<![CDATA[one<br/>two %1]]></text></content></msg>"
        "</messages>"));
    {
        // The inner scope closes this log before the instance is reset.
        auto log = processLog();
        for (int id : {1, 2}) {
            KTALog::Event ev(id);
            ev.args.push_back("<&>");
            log->Write(ev);
        }
    }
    // Without the reset, processLog would hand back the open log instead of reopening the file.
    ktLog::ResetInstanceForTests();
    auto log = processLog();
    EXPECT_EQ(log->GetEntryCount(), 2);  // reopened as it was, not archived
    auto entries = splitLog(testsupport::readFile(logPath)).entries;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(element(entries[0], "xlates"),
              "<xlate lang=\"en\">Tom &amp; Jerry &lt;&amp;&gt;</xlate>"
              "<xlate lang=\"ja\">&lt;b&gt; &lt;&amp;&gt;</xlate>");
    EXPECT_EQ(element(entries[1], "xlates"),
              "<xlate lang=\"en\">one<br/>two &lt;&amp;&gt;</xlate>");
    // The open log has no closing tag yet, so one is appended before the check.
    EXPECT_TRUE(logtest::wellFormed(testsupport::readFile(logPath) + "</ktalog>"));
}

// The installed table loads without a single defect and holds every id the system uses.
TEST_F(LogTest, InstalledMessageTableIsComplete) {
    processLog();
    const size_t before = loggedTexts(logPath).size();
    // The table shipped with the sources; no new log entry means it loaded without a defect.
    MsgTable table(testsupport::sourceDir() + "/data/ktagent.msg");
    EXPECT_EQ(loggedTexts(logPath).size(), before);
    const int ids[] = {20,  24,  30,  51,  52,  60,  61,  72,  73,  74,  75,  76,
                       103, 105, 202, 205, 209, 212, 302, 304, 502, 504, 701, 702,
                       703, 704, 706, 708, 921, 950, 951, 952, 953, 954, 955, 971};
    for (int id : ids) {
        MsgTable::LangMap m;
        EXPECT_TRUE(table.FindMessage(id, m)) << id;
        EXPECT_FALSE(m["en"].text.isEmpty()) << id;
    }
    EXPECT_EQ(table.GetMessage(302, {"/old/log.xml"}, "en").str(),
              "The old event log /old/log.xml could not be migrated.");
}
