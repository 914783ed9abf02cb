// The page stylesheets of data/sm/xsl on small documents through the in-process transform: the
// texts they choose and the entries they select. Each case names what must and must not appear.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/agent/handlers/stylesheetrender.h"

namespace {

// An entry as the log writes it; month 11 is December, 00 January.
std::string entry(const std::string& id, const std::string& time, const std::string& task,
                  int msgid, const std::string& text, const std::string& extra = "") {
    // extra is placed between severity and xlates. Cases use it for a code result or a CDATA data
    // block.
    return "<entry id=\"" + id + "\" timestamp=\"" + time +
           "\"><size value=\"00000100\" /><userId>u</userId><taskid>" + task + "</taskid><msgid>" +
           std::to_string(msgid) + "</msgid><severity>1</severity>" + extra +
           "<xlates><xlate lang=\"en\">" + text + "</xlate></xlates></entry>";
}

// total is written as given and is not counted from the entries. The created time of month 11
// shows in the saved log as 2026-12-31.
std::string log(const std::string& entries, int total) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ktalog version=\"1.0\"><created><size "
           "value=\"00000085\" /><onMachine name=\"vm\" address=\"127.0.0.1\" /><when "
           "utcDateTime=\"2026-11-31 23:59:59.900\" /></created>" +
           entries + "<total_entries>" + std::to_string(total) + "</total_entries></ktalog>";
}

// KTA1 and KTA3 belong to task 1, with messages 20 and 24, and KTA3 has result 3. KTA2 belongs to
// task 12 and has only message 20. So task 1 is complete, task 12 is still running, and a filter
// on "1" must not match "12".
const std::string kLog = log(
    entry("KTA1", "2026-11-14 09:30:00.125", "1", 20, "Install of task 1 started.") +
        entry("KTA2", "2027-00-01 00:00:00.000", "12", 20, "Install of task 12 started.") +
        entry("KTA3", "2027-08-30 12:00:00.000", "1", 24, "Task 1 ended.", "<code result=\"3\"/>"),
    3);

// Entry data as the log stores it: "<" and ">" as references, line breaks as "<br/>".
const std::string kLinesLog =
    log(entry("KTA4", "2026-11-14 09:30:00.125", "kt_agent_task", 76,
              "The lite repository is not configured.",
              "<data><![CDATA[Run<br/>/opt/qv/ktagent/etc/ktaconfig.sh -R &#x3C;Repository Folder "
              "Name&#x3E;]]></data>") +
            entry("KTA5", "2026-11-14 09:31:00.000", "7", 1, "rpm failed.",
                  "<data><![CDATA[error: Failed dependencies:<br/>\tlibx.so.1 is needed by "
                  "kta-sample-1.0-1.noarch<br/>a & b<br/>]]></data>"),
        2);

// Gives a minimal settings document. An empty repository selects the "No repository server is
// set." sentence on page 2.
std::string settings(const std::string& repository) {
    return "<swmgrConfig version=\"1.0\"><settings><value key=\"softwareRepository\">" +
           repository + "</value><value key=\"srLoginAccountName\">admin</value></settings>" +
           "</swmgrConfig>";
}

// Holds one active folder, /srv/a. The folder cases compare it with their OldRepo and NewRepo
// parameters.
const std::string kOptions =
    "<ktrmoptions version=\"2.0\"><settings active=\"1\">/srv/a</settings></ktrmoptions>";

// The custom package wizard's parameters as the handler escapes them.
const char kChoice[] =
    "<param name='cspname' value='my%26%23x20;pkg'/><param name='operatingsystem' "
    "value='rhel.5'/><param name='pkg' value='a%26%23x2D;1.rpm'/>";

// The status element goes before swItemList. An empty status leaves none, which gives the
// no-answer sentence. Value 0 reads as current, value 1 as updates available, and value 2 with
// not_equal_status as not matching the bundle.
std::string inventory(const std::string& status) {
    return "<softwareInventory><installedSoftware>" + status +
           "<swItemList/><BIOS><ROM>r</ROM></BIOS></installedSoftware></softwareInventory>";
}

using Params = testsupport::StylesheetParams;

// Describes one rendering: a stylesheet below data/sm/xsl, its string parameters and input, and
// the texts the output must and must not contain.
struct Case {
    // Passed to renderSheet as the label of a failed transform and to SCOPED_TRACE.
    const char* name;
    const char* sheet;
    Params params;
    std::string input;
    // Every string in present must occur in the output and no string in absent may, each found by
    // plain substring search.
    std::vector<std::string> present, absent;
};

class StylesheetsTest : public testsupport::StylesheetRenderTest {
protected:
    // Forwards the case to the shared renderer, which fails the test if the transform fails.
    std::string render(const Case& c) { return renderSheet(c.name, c.sheet, c.params, c.input); }
};

// One table-driven test covers the log, entry, saved-log, task-status, inventory, settings,
// folder, custom-package and message sheets.
TEST_F(StylesheetsTest, TextsAndSelections) {
    // Data of 20000 lines, as a long rpm answer may be: every line and mark decoded.
    std::string longData;
    // Each of the 20000 lines carries one encoded pair of angle brackets and one line mark. The
    // present strings check lines at the start, the middle (9999 to 10000) and the end, so none is
    // lost or merged.
    for (int i = 0; i < 20000; ++i) longData += "line &#x3C;" + std::to_string(i) + "&#x3E;<br/>";
    // KTA6 is the only entry, so the saved-log sheet prints all of this data under it.
    const std::string longLog = log(entry("KTA6", "2026-11-14 09:30:00.125", "1", 1, "x",
                                          "<data><![CDATA[" + longData + "]]></data>"),
                                    1);
    // Task status for task 1 with messages 20 to 24 reports completed with KTA3's result 3. Task
    // 12 has no message 24, so it is running. Task 2 has no entries, so msgNoEntries is output
    // with result 0. In the message page, severity code 4 gives the error class and code 2 gives
    // warning. linkHref is joined to redirParams with an escaped ampersand, and a javascript link
    // yields no anchor at all.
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
        // Line marks become indented lines and stored references their characters, once.
        {"saved log with multi-line data",
         "ktlogtxt.xsl",
         {},
         kLinesLog,
         {"message 76  user u\n    The lite repository is not configured.\n    Run\n    "
          "/opt/qv/ktagent/etc/ktaconfig.sh -R &lt;Repository Folder Name&gt;\n",
          "error: Failed dependencies:\n    \tlibx.so.1 is needed by "
          "kta-sample-1.0-1.noarch\n    a &amp; b\n    \n"},
         {"br/", "#x3C", "#x3E", "&amp;amp;", "&amp;lt;"}},
        {"saved log with long data",
         "ktlogtxt.xsl",
         {},
         longLog,
         {"\n    line &lt;0&gt;\n    line &lt;1&gt;\n",
          "\n    line &lt;9999&gt;\n    line &lt;10000&gt;\n", "\n    line &lt;19999&gt;\n"},
         {"br/", "#x3", "&gt;line"}},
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
         {"Updates are available.", "does not match", "differ", "mandatory", "awaited"}},
        // The catalog cached before, shown while the repository's answer is awaited.
        {"inventory of a cached catalog",
         "inventory.xsl",
         {{"catalog_read", "2026-12-16 04:51:10"}},
         inventory("<status value=\"1\"/>"),
         {"<p class=\"warning\" id=\"awaited\">The repository's answer is still awaited: shown "
          "is its last answer, read at 2026-12-16 04:51:10 UTC.</p>",
          "Updates are available."},
         {"No repository answer", "not taken"}},
        // ... and after the repository's answer was refused, saying why.
        {"inventory of a cached catalog after a refused answer",
         "inventory.xsl",
         {{"catalog_read", "2026-12-16 04:51:10"}, {"catalog_refused", "answer cut short"}},
         inventory("<status value=\"1\"/>"),
         {"<p class=\"warning\" id=\"refused\">The repository's answer was not taken (answer "
          "cut short): shown is its last answer, read at 2026-12-16 04:51:10 UTC.</p>",
          "Updates are available."},
         {"No repository answer", "awaited"}},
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
        // The settings wizard's options page names the server only when one is set.
        {"settings options without a server",
         "cfgui.xsl",
         {{"page", "2"}},
         settings(""),
         {"<p>No repository server is set.</p>"},
         {"Repository server:"}},
        {"settings options with a server",
         "cfgui.xsl",
         {{"page", "2"}},
         settings("repohost"),
         {"<p>Repository server: <b>repohost</b></p>"},
         {"No repository server"}},
        // The folder page reports a change only when the folder changed.
        {"repository folder saved again",
         "ktrmoptions.xsl",
         {{"operator", "true"}, {"lastpage", "true"}, {"OldRepo", "/srv/a"}, {"NewRepo", "/srv/a"}},
         kOptions,
         {"The repository folder stays\n            \"/srv/a\": nothing changed."},
         {"changed from"}},
        {"repository folder changed",
         "ktrmoptions.xsl",
         {{"operator", "true"}, {"lastpage", "true"}, {"OldRepo", "/srv/b"}, {"NewRepo", "/srv/a"}},
         kOptions,
         {"changed from\n            \"/srv/b\" to \"/srv/a\""},
         {"stays"}},
        // The custom package wizard: its form stays inside the console, its last page names
        // the fields in words and promises no file.
        {"custom package check frame",
         "ktrm_checkcat.xsl",
         {{"operator", "true"}},
         "<dtxsrcatalog><dtx_package key='a-1.rpm' os='rhel.5'/></dtxsrcatalog>",
         {"target=\"_parent\"", "<table class=\"grid\">", "<input type=\"submit\" value=\"Next\">"},
         {"_top", "Create"}},
        {"custom package chosen",
         "ktrm_catcreatewiz.xsl",
         {{"paramlist", kChoice}},
         "<dummy/>",
         {"<table class=\"grid paramlist\">",
          "<th class=\"name\">Name of the custom package</th><td class=\"value\">my pkg</td>",
          "<th class=\"name\">Operating system</th><td class=\"value\">rhel.5</td>",
          "<th class=\"name\">Package</th><td class=\"value\">a-1.rpm</td>",
          "no package file is written"},
         {"cspname", ">pkg<", "No package was chosen", "Create", "created"}},
        {"custom package without a package",
         "ktrm_catcreatewiz.xsl",
         {{"paramlist", "<param name='cspname' value='x'/>"}},
         "<dummy/>",
         {"Name of the custom package", "No package was chosen."},
         {"no package file is written"}},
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
        // Tags every failure below with the case name.
        SCOPED_TRACE(c.name);
        const std::string out = render(c);
        // Each failed check prints the missing text and then the whole output.
        for (const std::string& text : c.present)
            EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
        // An absent text is checked across the whole output, so it must not occur anywhere, not
        // only in the selected part.
        for (const std::string& text : c.absent)
            EXPECT_EQ(out.find(text), std::string::npos) << text << "\n" << out;
    }
}

}  // namespace
