/*
 * Tests the conversion of an old-format log into the process log. convertOldLog reads an import
 * document of entry elements and appends each one with its own id, timestamp and elements.
 * migrateOldLog, at start-up, runs the old log named by the INI key MigrateLogPath through the
 * installed stylesheet and imports the result. MigrateTest writes each import document under the
 * test root and reads the log file back as split entries; a case that needs an empty log deletes
 * the file and resets the ktLog instance before calling processLog() again. A failure shows as one
 * closing error entry with task id kt_log_conversion, and, for migration, as MigratedLogPath
 * staying empty so that the next start tries again.
 */
#include "foundation/logmigrate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/profile.h"
#include "tests/foundation/logtestutil.h"

using logtest::element;
using logtest::LogTest;
using logtest::splitLog;

namespace {

// Builds on LogTest, whose logPath, root_ and processLog() these helpers use; importPath keeps the
// last document written so that expected error texts can name it.
class MigrateTest : public LogTest {
protected:
    // Reads and splits the file on each call, so the result is what is on disk at that moment, not
    // a cached view.
    std::vector<std::string> entries() { return splitLog(testsupport::readFile(logPath)).entries; }
    // Writes an import document of the given entries and converts it.
    bool convert(const std::string& entriesXml) {
        // The same path on every call: each conversion overwrites the previous import document.
        importPath = root_.under("/import.xml");
        EXPECT_TRUE(testsupport::writeFile(importPath, "<import>" + entriesXml + "</import>"));
        // False when the import stopped at a defect or an unreadable document; entries are
        // appended to the process log either way.
        return convertOldLog(importPath.c_str(), processLog().get());
    }
    // The id is passed as it stands, so malformed ids can be tested; the timestamp is fixed, which
    // makes the opening tag's length predictable.
    static std::string entry(const std::string& id, const std::string& inner) {
        return "<entry id=\"" + id + "\" timestamp=\"2009-00-09 12:49:19.250\">" + inner +
               "</entry>";
    }
    std::string importPath;
};

// The smallest body that imports cleanly: a msgid, a severity and one English xlate. The defect
// cases drop or alter one part of it.
const char kPlain[] =
    "<msgid>7</msgid><severity>2</severity><xlates><xlate lang=\"en\">t</xlate>"
    "</xlates>";

}  // namespace

// Checks how text changes form: escaped data becomes CDATA with character references, escaped
// markup in an xlate becomes real markup, and each custom_tag becomes an element named by its name
// attribute.
TEST_F(MigrateTest, ImportsEntriesWithTheirOwnIdsTimesAndElements) {
    ASSERT_TRUE(convert(
        entry("KTA1000000001",
              "<taskid>T9</taskid><msgid>7</msgid><severity>3</severity><data>d &lt;x&gt;</data>"
              "<xlates><xlate lang=\"en\">one&lt;br/&gt;two</xlate><xlate lang=\"ja\">J</xlate>"
              "</xlates><custom_tags>"
              "<custom_tag name=\"code\"><custom_tag_attribute name=\"result\">0"
              "</custom_tag_attribute><custom_tag_attribute name=\"b\"/>"
              "<custom_tag_text>x &amp;amp; y</custom_tag_text></custom_tag>"
              "<custom_tag name=\"empty\"/></custom_tags>") +
        entry("KTA1000000002",
              "<msgid>abc</msgid><severity></severity><xlates><xlate lang=\"en\"/></xlates>")));
    auto e = entries();
    ASSERT_EQ(e.size(), 2u);
    // 62 is the opening tag's length: 11 for the text before the id, 13 for the id, 13 up to the
    // timestamp, 23 for the timestamp and 2 for the closing quote and bracket.
    EXPECT_EQ(e[0].substr(0, 62),
              "<entry id=\"KTA1000000001\" timestamp=\"2009-00-09 12:49:19.250\">");
    EXPECT_EQ(element(e[0], "taskid"), "T9");
    EXPECT_EQ(element(e[0], "msgid"), "7");
    EXPECT_EQ(element(e[0], "severity"), "3");
    EXPECT_EQ(element(e[0], "data"), "<![CDATA[d &#x3C;x&#x3E;]]>");
    // Custom tags land between data and xlates; a custom attribute with no text becomes b="", the
    // tag text is unescaped once (&amp;amp; to &amp;), and an empty custom_tag still gets its
    // closing tag.
    EXPECT_NE(e[0].find("</data><code result=\"0\" b=\"\">x &amp; y</code><empty></empty><xlates>"
                        "<xlate lang=\"en\">one<br/>two</xlate><xlate lang=\"ja\">J</xlate>"
                        "</xlates></entry>"),
              std::string::npos)
        << e[0];
    // No task id or data: the type name and no data element; letters read as 0, empty as -1.
    EXPECT_EQ(element(e[1], "taskid"), "kt_log_conversion");
    EXPECT_EQ(element(e[1], "data"), "<missing>");
    EXPECT_EQ(element(e[1], "msgid"), "0");
    EXPECT_EQ(element(e[1], "severity"), "-1");
    EXPECT_EQ(element(e[1], "xlates"), "<xlate lang=\"en\"></xlate>");
}

// The first defect ends the import with one error entry; what came before stays.
TEST_F(MigrateTest, DefectsEndTheImport) {
    // Each bad entry sits between two good ones; the message is written as it appears inside the
    // error entry's xlate, so quotes are already &quot;.
    struct Case {
        std::string bad;
        std::string message;
    } cases[] = {
        {"<entry timestamp=\"2009-00-09 12:49:19.250\">" + std::string(kPlain) + "</entry>",
         "No &quot;id&quot; attribute for an &quot;entry&quot; node."},
        {"<entry id=\"KTA1000000005\">" + std::string(kPlain) + "</entry>",
         "No &quot;timestamp&quot; attribute for an &quot;entry&quot; node."},
        {entry("KTA1000000005",
               "<severity>1</severity><xlates><xlate lang=\"en\">t</xlate>"
               "</xlates>"),
         "Invalid &quot;entry/msgid&quot; element for entry id KTA1000000005"},
        {entry("KTA1000000005", "<taskid/><taskid/>" + std::string(kPlain)),
         "Invalid &quot;entry/taskid&quot; element for entry id KTA1000000005"},
        {entry("KTA1000000005", "<msgid>1</msgid><severity>1</severity><xlates/>"),
         "Invalid &quot;xlates/xlate&quot;  count for entry id KTA1000000005"},
        {entry("KTA1000000005", "<msgid>1</msgid><severity>1</severity>"),
         "Invalid &quot;entry/xlates&quot; element for entry id KTA1000000005"},
        {entry("KTA1000000005",
               std::string(kPlain) +
                   "<custom_tags><custom_tag name=\"a\">"
                   "<custom_tag_text/><custom_tag_text/></custom_tag></custom_tags>"),
         "Invalid &quot;custom_tags/custom_tag_text&quot; element count for entry id "
         "KTA1000000005"},
        // Forms the log could not index, and markup that would make it ill-formed.
        {entry("KTA12", kPlain), "Invalid &quot;id&quot; attribute for entry id KTA12"},
        {entry("KTA1000000005",
               "<msgid>1</msgid><severity>1</severity><xlates>"
               "<xlate lang=\"en\">a &amp; b</xlate></xlates>"),
         "Ill-formed texts or custom elements for entry id KTA1000000005"},
    };
    // Every case starts from an empty log, or the entries of earlier cases would pile up and the
    // count of two would fail.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        OsUtil::deleteFile(logPath);
        ktLog::ResetInstanceForTests();
        // KTA1000000009 follows the defect and must not be imported; only the first entry and the
        // error entry remain.
        EXPECT_FALSE(
            convert(entry("KTA1000000001", kPlain) + c.bad + entry("KTA1000000009", kPlain)));
        auto e = entries();
        ASSERT_EQ(e.size(), 2u);
        // Offset 11 and length 13 pick the id out of the opening tag.
        EXPECT_EQ(e[0].substr(11, 13), "KTA1000000001");
        EXPECT_EQ(element(e[1], "taskid"), "kt_log_conversion");
        EXPECT_EQ(element(e[1], "xlates"),
                  "<xlate lang=\"en\">An error was detected while converting " + importPath +
                      ".  Message: " + c.message + "</xlate>");
        EXPECT_TRUE(processLog()->Validate(2, ""));
    }
}

// The start-up step runs the old log through the installed stylesheet, once.
TEST_F(MigrateTest, StartupMigrationConvertsAnOldLogOnce) {
    // Held for the whole test, as the start-up migration runs an XSLT stylesheet.
    Xml::XalanScope xalan;
    // The stylesheet is copied from the source tree's data folder to the place under the install
    // directory where it is looked up.
    const std::string sheet = OsUtil::getInstallDir().str() + "sm/xsl/ktaconv.xsl";
    ASSERT_TRUE(testsupport::writeFile(
        sheet, testsupport::readFile(testsupport::sourceDir() + "/data/ktaconv.xsl")));
    // The old log has CRLF line ends and size elements; the checks below show that data keeps its
    // CDATA, taskData becomes escaped text, the code element gets a closing tag and quotes in an
    // xlate become &quot;.
    const std::string old = root_.under("/old/ktagent.log");
    ASSERT_TRUE(testsupport::writeFile(
        old,
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<ktalog version=\"1.0\">\r\n"
        "<created><size value=\"00000000\" /></created>"
        "<entry id=\"KTA1100000001\" timestamp=\"2008-11-30 23:59:59.999\">"
        "<size value=\"00000000\" /><userId>bob</userId><taskid>T1</taskid><msgid>60</msgid>"
        "<severity>1</severity><data><![CDATA[a&#x3C;b&#x3E;<br/>c & d]]></data>"
        "<taskData><![CDATA[<task id=\"1\"/>]]></taskData><code result=\"3\"/>"
        "<xlates><xlate lang=\"en\">Line one<br/>x &amp; &lt;y&gt; \"q\"</xlate>"
        "<xlate lang=\"ja\">J</xlate></xlates></entry>"
        "<entry id=\"KTA1100000002\" timestamp=\"2008-11-30 23:59:59.999\">"
        "<taskid>kt_agent_task</taskid><msgid>61</msgid><severity>1</severity>"
        "<xlates><xlate lang=\"en\">stopped</xlate></xlates></entry>"
        "</ktalog>\r\n"));
    const std::string ini = OsUtil::getIniFilePath().str();
    // The INI key names the old log; a return of 1 is required before migration is tried.
    ASSERT_EQ(WritePrivateProfileString("KTA", "MigrateLogPath", old.c_str(), ini.c_str()), 1);
    processLog();

    EXPECT_TRUE(migrateOldLog());
    auto e = entries();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].substr(0, 62),
              "<entry id=\"KTA1100000001\" timestamp=\"2008-11-30 23:59:59.999\">");
    EXPECT_EQ(element(e[0], "taskid"), "T1");
    EXPECT_EQ(element(e[0], "data"), "<![CDATA[a&#x3C;b&#x3E;<br/>c & d]]>");
    EXPECT_EQ(element(e[0], "taskData"), "&lt;task id=&quot;1&quot;/&gt;");
    EXPECT_NE(e[0].find("<code result=\"3\"></code>"), std::string::npos);
    EXPECT_EQ(element(e[0], "xlates"),
              "<xlate lang=\"en\">Line one<br/>x &amp; &lt;y&gt; &quot;q&quot;</xlate>"
              "<xlate lang=\"ja\">J</xlate>");
    // Only the id of the second entry is checked; the closing error entry is not expected here.
    EXPECT_EQ(e[1].substr(11, 13), "KTA1100000002");
    EXPECT_TRUE(processLog()->Validate(2, ""));

    // A second start does not import the same log again.
    EXPECT_TRUE(migrateOldLog());
    EXPECT_EQ(entries().size(), 2u);
}

// An import document that cannot be read ends the import with its one error entry.
TEST_F(MigrateTest, UnreadableImportDocumentIsReported) {
    const std::string path = root_.under("/import.xml");
    // A null content means no file at all; the others are an empty file and markup cut off
    // mid-tag.
    for (const char* content : {static_cast<const char*>(nullptr), "", "<import><entry"}) {
        SCOPED_TRACE(content ? content : "missing");
        OsUtil::deleteFile(logPath);
        ktLog::ResetInstanceForTests();
        // Removed each round so that the null case really finds no document.
        OsUtil::deleteFile(path);
        if (content) {
            ASSERT_TRUE(testsupport::writeFile(path, content));
        }
        EXPECT_FALSE(convertOldLog(path.c_str(), processLog().get()));
        auto e = entries();
        ASSERT_EQ(e.size(), 1u);
        EXPECT_EQ(element(e[0], "taskid"), "kt_log_conversion");
        const std::string start =
            "<xlate lang=\"en\">An XML error occured during parsing of " + path + ".  Message: ";
        const std::string text = element(e[0], "xlates");
        EXPECT_EQ(text.substr(0, start.size()), start);
        EXPECT_GT(text.size(), start.size() + 8);  // the parser's own text follows
    }
}

// A failed import is not recorded as done: once the old log is mended, the next start imports
// it, without repeating the entries the failed try had already imported.
TEST_F(MigrateTest, FailedMigrationIsTriedAgainAtTheNextStart) {
    Xml::XalanScope xalan;
    const std::string sheet = OsUtil::getInstallDir().str() + "sm/xsl/ktaconv.xsl";
    ASSERT_TRUE(testsupport::writeFile(
        sheet, testsupport::readFile(testsupport::sourceDir() + "/data/ktaconv.xsl")));
    // Three entries whose middle id varies: "KTA11" is too short to be indexed, so the first try
    // imports entry one and then stops.
    auto oldLog = [](const std::string& secondId) {
        std::string text = "<?xml version=\"1.0\"?><ktalog version=\"1.0\"><created/>";
        for (const std::string& id :
             {std::string("KTA1100000001"), secondId, std::string("KTA1100000003")})
            text += "<entry id=\"" + id +
                    "\" timestamp=\"2008-11-30 23:59:59.999\">"
                    "<msgid>61</msgid><severity>1</severity>"
                    "<xlates><xlate lang=\"en\">t</xlate></xlates></entry>";
        return text + "</ktalog>";
    };
    const std::string old = root_.under("/old/ktagent.log");
    ASSERT_TRUE(testsupport::writeFile(old, oldLog("KTA11")));
    const std::string ini = OsUtil::getIniFilePath().str();
    ASSERT_EQ(WritePrivateProfileString("KTA", "MigrateLogPath", old.c_str(), ini.c_str()), 1);
    processLog();
    EXPECT_FALSE(migrateOldLog());
    auto ids = [this] {
        std::vector<std::string> out;
        for (const std::string& e : entries()) out.push_back(e.substr(11, 13));
        return out;
    };
    auto first = ids();
    ASSERT_EQ(first.size(), 3u);  // the first entry, the error and message 302
    EXPECT_EQ(first[0], "KTA1100000001");
    // An empty value means the failed try was not recorded as done.
    char done[512];
    GetPrivateProfileString("KTA", "MigratedLogPath", "", done, sizeof done, ini.c_str());
    EXPECT_STREQ(done, "");

    ASSERT_TRUE(testsupport::writeFile(old, oldLog("KTA1100000002")));
    ktLog::ResetInstanceForTests();  // the next start
    processLog();
    // The mended run appends entries two and three after the failed try's three entries and does
    // not import entry one again.
    EXPECT_TRUE(migrateOldLog());
    std::vector<std::string> expected = first;
    expected.push_back("KTA1100000002");
    expected.push_back("KTA1100000003");
    EXPECT_EQ(ids(), expected);
    // A third start finds the migration recorded and adds nothing.
    EXPECT_TRUE(migrateOldLog());
    EXPECT_EQ(ids(), expected);
}

// With no INI file or no MigrateLogPath key, migration succeeds and writes nothing; a path to a
// missing file fails instead.
TEST_F(MigrateTest, StartupMigrationFailuresAndNothingToDo) {
    Xml::XalanScope xalan;
    processLog();
    EXPECT_TRUE(migrateOldLog());  // no INI file
    const std::string ini = OsUtil::getIniFilePath().str();
    ASSERT_EQ(WritePrivateProfileString("KTA", "Other", "x", ini.c_str()), 1);
    EXPECT_TRUE(migrateOldLog());  // no entry
    EXPECT_TRUE(entries().empty());

    // An old log that does not exist: message 302 at every start.
    const std::string missing = root_.under("/no/such.log");
    ASSERT_EQ(WritePrivateProfileString("KTA", "MigrateLogPath", missing.c_str(), ini.c_str()), 1);
    EXPECT_FALSE(migrateOldLog());
    // The failure is not recorded, so the second start reports it again: two entries of message
    // 302 from task kt_agent_task.
    EXPECT_FALSE(migrateOldLog());
    auto e = entries();
    ASSERT_EQ(e.size(), 2u);
    for (const std::string& entry : e) {
        EXPECT_EQ(element(entry, "msgid"), "302");
        EXPECT_EQ(element(entry, "taskid"), "kt_agent_task");
    }
}
