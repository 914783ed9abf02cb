// The page stylesheets of data/sm/xsl on small documents through the in-process transform: the
// texts they choose and the entries they select. Each case names what must and must not appear.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "foundation/xmlplatform.h"
#include "foundation/xslt.h"
#include "tests/support/tempdir.h"
#include "tests/support/temproot.h"

namespace {

// An entry as the log writes it; month 11 is December, 00 January.
std::string entry(const std::string& id, const std::string& time, const std::string& task,
                  int msgid, const std::string& text, const std::string& extra = "") {
    return "<entry id=\"" + id + "\" timestamp=\"" + time +
           "\"><size value=\"00000100\" /><userId>u</userId><taskid>" + task + "</taskid><msgid>" +
           std::to_string(msgid) + "</msgid><severity>1</severity>" + extra +
           "<xlates><xlate lang=\"en\">" + text + "</xlate></xlates></entry>";
}

std::string log(const std::string& entries, int total) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ktalog version=\"1.0\"><created><size "
           "value=\"00000085\" /><onMachine name=\"vm\" address=\"127.0.0.1\" /><when "
           "utcDateTime=\"2026-11-31 23:59:59.900\" /></created>" +
           entries + "<total_entries>" + std::to_string(total) + "</total_entries></ktalog>";
}

const std::string kLog = log(
    entry("KTA1", "2026-11-14 09:30:00.125", "1", 20, "Install of task 1 started.") +
        entry("KTA2", "2027-00-01 00:00:00.000", "12", 20, "Install of task 12 started.") +
        entry("KTA3", "2027-08-30 12:00:00.000", "1", 24, "Task 1 ended.", "<code result=\"3\"/>"),
    3);

std::string inventory(const std::string& status) {
    return "<softwareInventory><installedSoftware>" + status +
           "<swItemList/><BIOS><ROM>r</ROM></BIOS></installedSoftware></softwareInventory>";
}

using Params = std::vector<std::pair<std::string, std::string>>;

struct Case {
    const char* name;
    const char* sheet;
    Params params;
    std::string input;
    std::vector<std::string> present, absent;
};

class StylesheetsTest : public testsupport::TempRootTest {
protected:
    std::string render(const Case& c) {
        const std::string input = dir_.sub("input.xml");
        testsupport::writeFile(input, c.input);
        XSLTTransform transform;
        transform.setStylesheet(uString(testsupport::sourceDir() + "/data/sm/xsl/" + c.sheet));
        XSLTParameters params;
        for (const auto& [name, value] : c.params)
            params.add(xalanc::XalanDOMString(name.c_str()), xslParamLiteral(value));
        transform.setParameters(params);
        std::ostringstream out;
        EXPECT_TRUE(transform.applyTransform(input, &out)) << c.name;
        return out.str();
    }

    Xml::XalanScope xalan_;
    testsupport::TempDir dir_;
};

TEST_F(StylesheetsTest, TextsAndSelections) {
    const Case cases[] = {
        // Log times show the calendar month; stored texts count it from 00.
        {"log page",
         "smlog.xsl",
         {{"showTaskIds", "true"}},
         kLog,
         {"<td>2026-12-14 09:30:00.125</td>", "<td>2027-01-01 00:00:00.000</td>",
          "<td>2027-09-30 12:00:00.000</td>"},
         {"2026-11-14", "2027-00-01", "2027-08-30"}},
        {"log page of task 1",
         "smlog.xsl",
         {{"taskId", "1"}},
         kLog,
         {"Install of task 1 started.", "Task 1 ended."},
         {"Install of task 12 started."}},
        {"log page of a task without entries",
         "smlog.xsl",
         {{"taskId", "7"}},
         kLog,
         {"There are no log entries for task 7."},
         {"<table"}},
        {"log entry",
         "ktlogentry.xsl",
         {{"entryId", "KTA3"}},
         kLog,
         {"<th>Time (UTC)</th><td>2027-09-30 12:00:00.000</td>", "Task 1 ended."},
         {"2027-08-30", "Install of task"}},
        {"saved log",
         "ktlogtxt.xsl",
         {{"showTaskIds", "true"}},
         kLog,
         {"log started\n        2026-12-31 23:59:59.900 UTC; 3 entries.",
          "2026-12-14 09:30:00.125  KTA1  severity 1  message 20  task 1  user u",
          "2027-01-01 00:00:00.000  KTA2"},
         {"2026-11-", "2027-00-01"}},
        // GetTaskStatus: the task asked for, exactly; its stamps stay as stored.
        {"task status",
         "taskstatus.xsl",
         {{"taskId", "1"}, {"startMsgId", "20"}, {"endMsgId", "24"}, {"callerTaskId", "c"}},
         kLog,
         {"<task taskid=\"1\" loghref=\"\" status=\"completed\" result=\"3\">",
          "<entry id=\"KTA1\" timestamp=\"2026-11-14 09:30:00.125\" msgid=\"20\" severity=\"1\" "
          "user=\"u\">Install of task 1 started.</entry>",
          "<entry id=\"KTA3\""},
         {"KTA2", "task 12"}},
        {"task status of a running task",
         "taskstatus.xsl",
         {{"taskId", "12"}, {"startMsgId", "20"}, {"endMsgId", "24"}},
         kLog,
         {"status=\"running\"", "<entry id=\"KTA2\""},
         {"KTA1", "KTA3", "result=\"3\""}},
        {"task status of a task without entries",
         "taskstatus.xsl",
         {{"taskId", "2"}, {"msgNoEntries", "No entries for 2."}},
         kLog,
         {"<output result=\"0\" loghref=\"\">No entries for 2.</output>"},
         {"<task", "<entry"}},
        // The inventory page's overall sentence, by status.
        {"inventory without a repository answer",
         "inventory.xsl",
         {},
         inventory(""),
         {"No repository answer: the installed software alone is shown."},
         {"current", "Updates"}},
        {"inventory current",
         "inventory.xsl",
         {},
         inventory("<status value=\"0\"/>"),
         {"The installed software is current.</p>"},
         {"Updates are available.", "does not match", "differ", "mandatory"}},
        {"inventory with updates",
         "inventory.xsl",
         {{"mandatory_sp", "true"}},
         inventory("<status value=\"1\"/>"),
         {"Updates are available. The reference bundle is mandatory.</p>"},
         {"is current", "does not match", "differ"}},
        {"inventory off its bundle",
         "inventory.xsl",
         {},
         inventory("<status value=\"2\" not_equal_status=\"yes\"/>"),
         {"The installed software does not match the reference bundle. Installed versions "
          "differ from the bundle's.</p>"},
         {"is current", "Updates are available.", "mandatory"}},
        // The message page: the table's severity and a safe link with its hand-over.
        {"message page",
         "msg.xsl",
         {{"msgId", "952"},
          {"msgText", "Repository <x> refused."},
          {"linkHref", "/ktagent/log?taskid=1"},
          {"redirParams", "retry=2"}},
         "<messages><msg id=\"952\"><severity code=\"4\"/></msg></messages>",
         {"<div class=\"msg error\">", "<b>Repository &lt;x&gt; refused.</b>",
          "<p class=\"id\">Message 952</p>", "<a href=\"/ktagent/log?taskid=1&amp;retry=2\">"},
         {"<x>"}},
        {"message page with a script link",
         "msg.xsl",
         {{"msgId", "1"}, {"linkHref", "javascript:alert(1)"}},
         "<messages><msg id=\"1\"><severity code=\"2\"/></msg></messages>",
         {"<div class=\"msg warning\">"},
         {"<a ", "javascript"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = render(c);
        for (const std::string& text : c.present)
            EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
        for (const std::string& text : c.absent)
            EXPECT_EQ(out.find(text), std::string::npos) << text << "\n" << out;
    }
}

}  // namespace
