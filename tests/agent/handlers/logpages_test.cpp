// The log page, the log options form, the clear-log page, the clear and the saved log.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "foundation/ktlog.h"
#include "foundation/paths.h"
#include "foundation/smcfg.h"
#include "tests/agent/handlers/pagefixture.h"
#include "tests/support/tempdir.h"

namespace {

using dispatchtest::Reply;

// The probe stylesheet's parameter names. The expected bodies list them in this order, with "-"
// where the page passes no value.
const std::vector<std::string> kLogParams = {
    "from", "taskId", "entryId", "operator", "showRefresh", "showTaskIds", "current_page"};
const char kForm[] = "application/x-www-form-urlencoded";

// Writes 60 task events before each test, enough for three pages at the default size of 25.
class LogPagesTest : public pagetest::PageTest {
protected:
    LogPagesTest() {
        // 60 entries: the log's own start entries are not written in tests.
        for (int i = 0; i < 60; ++i) {
            // The first three entries carry task T1 and the other 57 carry T2, so the T1 view
            // below has exactly 3 entries.
            KTALog::TaskEvent event(52, uString(i < 3 ? "T1" : "T2"), uString());
            event.userId = uString("u" + std::to_string(i));
            // The identifiers Write returns are kept for the entryId view and to look for in the
            // saved log.
            entryIds_.push_back(ktLog::Instance()->Write(event).str());
        }
    }
    // Saves through a fresh SmCfg so that the handler, reading the settings anew, sees the value.
    // The ASSERT ends only this helper on failure.
    static void setSetting(const char* key, const char* value) {
        SmCfg settings(nullptr);
        settings.setValue(uString(key), uString(value));
        ASSERT_TRUE(settings.save());
    }
    // A key that is not set reads as "", as the option cases expect.
    static std::string setting(const char* key) {
        return SmCfg(nullptr).getValue(uString(key)).str();
    }
    std::vector<std::string> entryIds_;
};

// With 60 entries and 25 per page, page 1 has 25 and page 3 has 10 (60 - 50). A page past the end
// (99, or 14 digits) shows 10 entries too, while current_page keeps the number asked for. "0" and
// "abc" give page 0 with 25 entries, and "03x" reads as 3. Only the exact "from=kta" shows all 60
// with no page number; "KTA" counts as absent.
TEST_F(LogPagesTest, ParametersAndPagingFollowTheRequest) {
    probe("smlog.xsl", kLogParams);
    installResource("xsl", "ktlogentry.xsl", "<!-- entry -->" + pagetest::probeSheet(kLogParams));
    struct Case {
        std::string query, expected;
    };
    const std::string e = entryIds_[5];
    const Case cases[] = {
        {"",
         "from=-|taskId=-|entryId=-|operator=true|showRefresh=-|showTaskIds=true|current_page=1|"
         "root=ktalog|entries=25"},
        {"page=0",
         "from=-|taskId=-|entryId=-|operator=true|showRefresh=-|showTaskIds=true|"
         "current_page=0|root=ktalog|entries=25"},
        {"page=abc",
         "from=-|taskId=-|entryId=-|operator=true|showRefresh=-|showTaskIds=true|"
         "current_page=0|root=ktalog|entries=25"},
        {"page=03x",
         "from=-|taskId=-|entryId=-|operator=true|showRefresh=-|showTaskIds=true|"
         "current_page=3|root=ktalog|entries=10"},
        {"page=99",
         "from=-|taskId=-|entryId=-|operator=true|showRefresh=-|showTaskIds=true|"
         "current_page=99|root=ktalog|entries=10"},
        {"page=99999999999999",
         "from=-|taskId=-|entryId=-|operator=true|showRefresh=-|"
         "showTaskIds=true|current_page=99999999999999|root=ktalog|"
         "entries=10"},
        // A task's or one entry's view gets only the entries that can match.
        {"taskid=T1&page=2",
         "from=-|taskId=T1|entryId=-|operator=true|showRefresh=-|"
         "showTaskIds=true|current_page=-|root=ktalog|entries=3"},
        {"entryId=" + e, "from=-|taskId=-|entryId=" + e +
                             "|operator=-|showRefresh=-|showTaskIds=true|current_page=-|"
                             "root=ktalog|entries=1"},
        {"entryId=" + e + "&page=2", "from=-|taskId=-|entryId=" + e +
                                         "|operator=-|showRefresh=-|showTaskIds=true|"
                                         "current_page=2|root=ktalog|entries=25"},
        {"from=kta&refresh=5",
         "from=kta|taskId=-|entryId=-|operator=true|showRefresh=5|"
         "showTaskIds=true|current_page=-|root=ktalog|entries=60"},
        {"from=KTA",
         "from=-|taskId=-|entryId=-|operator=true|showRefresh=-|showTaskIds=true|"
         "current_page=1|root=ktalog|entries=25"},
    };
    for (const Case& c : cases) {
        const Reply r = get("/ktagent/log", c.query);
        EXPECT_EQ(r.body, c.expected) << c.query;
        EXPECT_NE(r.header.find("Content-type: text/html"), std::string::npos);
    }
    // With read-only rights the operator parameter is false rather than true.
    const Reply reader =
        run(dispatchtest::getVars("/ktagent/log", "", dispatchtest::kReadOnlyRights));
    EXPECT_NE(reader.body.find("operator=false|"), std::string::npos) << reader.body;

    // A page size of 50 puts 50 entries on a page; a non-number shows all 60 entries at once.
    setSetting("ktLogPageSize", "50");
    EXPECT_NE(get("/ktagent/log").body.find("entries=50"), std::string::npos);
    setSetting("ktLogPageSize", "abc");
    EXPECT_NE(get("/ktagent/log").body.find("entries=60"), std::string::npos);

    // A stylesheet that does not parse gives message 971 instead of a page.
    installResource("xsl", "smlog.xsl", "<broken");
    EXPECT_NE(get("/ktagent/log").body.find("Message 971"), std::string::npos);
}

// Runs the installed stylesheets, not the probe. Request values must reach the page escaped, and a
// refresh that is not a plain number is dropped.
TEST_F(LogPagesTest, RealPagesShowRequestValuesAsText) {
    const std::string script = "%3Cscript%3Ealert(1)%3C%2Fscript%3E";
    const Reply task = get("/ktagent/log", "taskid=" + script + "&refresh=5%3Burl%3Djavascript:x");
    EXPECT_EQ(task.body.find("<script"), std::string::npos) << task.body;
    EXPECT_NE(task.body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    EXPECT_EQ(task.body.find("refresh"), std::string::npos);  // not a plain number of seconds
    const Reply entry = get("/ktagent/log", "entryId=%3Cimg%20src%3Dx%20onerror%3Dalert(1)%3E");
    EXPECT_EQ(entry.body.find("<img src=\"x\""), std::string::npos) << entry.body;
    EXPECT_NE(entry.body.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);

    // The next-page link carries "from" over, with "&" written as "&amp;".
    const Reply page2 = get("/ktagent/log", "page=2&from=kta");
    EXPECT_NE(page2.body.find("href=\"/ktagent/log?page=3&amp;from=kta\""), std::string::npos)
        << page2.body;
    EXPECT_NE(page2.body.find("href=\"/ktagent/inventory\""), std::string::npos);
}

// Case by case: level 4 with read and write rights gets both links. Level 3 or no level with write
// rights gets only the options link. Without the read right, neither link appears.
TEST_F(LogPagesTest, LinksOnlyForUsersWhoMayFollowThem) {
    struct Case {
        const char* level;
        const char* rights;
        bool options, clear;
    };
    // The options page takes any operator; clearing only the administrator with the write right.
    const Case cases[] = {
        {"4", dispatchtest::kReadWriteRights, true, true},
        {"3", dispatchtest::kReadWriteRights, true, false},
        {"", dispatchtest::kReadWriteRights, true, false},
        {"4", dispatchtest::kReadOnlyRights, false, false},
        // The write bit without the read bit: both pages answer "Access denied".
        {"4", "READ_ONLY:10;OPER_READ_WRITE:01", false, false},
    };
    for (const Case& c : cases) {
        dispatchtest::Vars vars = dispatchtest::getVars("/ktagent/log", "", c.rights);
        // The level arrives as a request header added to the standard variables.
        vars.push_back({"HTTP_USERLEVEL", c.level});
        const std::string page = run(vars).body;
        // The options link is found by its exact text between tags.
        EXPECT_EQ(page.find(">Log options<") != std::string::npos, c.options) << c.level << page;
        EXPECT_EQ(page.find("/ktagent/clrlogwiz") != std::string::npos, c.clear) << c.level;
    }
}

// Starts from aging 90 and page size 25. At level 3 the aging of 7 is ignored: case 2 keeps 30
// from case 1 and stores only 100. An empty aging at level 4 leaves both settings empty. Forms the
// check refuses log event 504 and set invalid_setting.
TEST_F(LogPagesTest, OptionsFormStoresByLevelAndAnswersWithThePreferencesPage) {
    probe("ktlogpref.xsl", {"prefs_save_msg", "invalid_setting", "userLevel"});
    setSetting("ktLogAgingDays", "90");
    setSetting("ktLogPageSize", "25");
    struct Case {
        const char* level;
        std::string body;
        std::string aging, pageSize;
        int event;
        std::string page;
    };
    const Case cases[] = {
        {"4", "method=LogOptions&ktLogAgingDays=30&ktLogPageSize=50", "30", "50", 52,
         "prefs_save_msg=The log options were saved.|invalid_setting=-|userLevel=4|"},
        {"3", "method=logoptions&ktLogAgingDays=7&ktLogPageSize=100", "30", "100", 52,
         "prefs_save_msg=The log options were saved.|invalid_setting=-|userLevel=3|"},
        // The operator's form has no aging field: the aging stays, also at level 4.
        {"3", "method=logoptions&ktLogPageSize=25", "30", "25", 52, "userLevel=3|"},
        {"4", "method=logoptions&ktLogPageSize=50", "30", "50", 52, "userLevel=4|"},
        {"4", "method=logoptions&ktLogAgingDays=", "", "", 52, "prefs_save_msg=The log"},
        // Every pair of a covered name is checked, in any letter case.
        {"4", "method=logoptions&ktLogPageSize=50&ktLogPageSize=30", "", "", 504,
         "prefs_save_msg=-|invalid_setting=true|"},
        {"4", "method=logoptions&KTLOGAGINGDAYS=abc", "", "", 504, "invalid_setting=true|"},
    };
    // The cases run in order, and each starts from the settings the previous one left.
    for (const Case& c : cases) {
        const Reply r = post("/ktagent/logopts", c.body,
                             {{"HTTP_USERLEVEL", c.level}, {"HTTP_QVWRX_USER", "alice"}});
        EXPECT_NE(r.body.find(c.page), std::string::npos) << c.body << "\n" << r.body;
        EXPECT_EQ(setting("ktLogAgingDays"), c.aging) << c.body;
        EXPECT_EQ(setting("ktLogPageSize"), c.pageSize) << c.body;
        // The log's retention follows the stored aging; an empty aging means no expiry.
        EXPECT_EQ(ktLog::Instance()->GetRetentionDays(),
                  c.aging.empty() ? LogConst::kNoExpiry : std::stoul(c.aging))
            << c.body;
        const std::string log = logText();
        // Only the newest entry is checked, so each case sees the event it caused, with the user
        // from the header.
        const std::string last = log.substr(log.rfind("<entry "));
        EXPECT_NE(last.find("<msgid>" + std::to_string(c.event) + "</msgid>"), std::string::npos)
            << last;
        EXPECT_NE(last.find("<userId>alice</userId>"), std::string::npos) << last;
    }
    const std::string log = logText();
    // Case 1's event records both the settings before (90/25) and after (30/50).
    EXPECT_NE(log.find("Log settings before the change: aging 90 days, page size 25.<br/>Log "
                       "settings after the change: aging 30 days, page size 50."),
              std::string::npos);
    // Case 3's event: the aging is still 30 and the page size is back to 25.
    EXPECT_NE(log.find("Log settings after the change: aging 30 days, page size 25."),
              std::string::npos);
    // An empty aging keeps every entry.
    EXPECT_EQ(ktLog::Instance()->GetRetentionDays(), LogConst::kNoExpiry);

    // Not the options form: the message page, nothing stored or logged.
    const std::size_t before = logText().size();
    // Without method=logoptions the form is not recognised: message 504, and the log does not
    // grow.
    const Reply none = post("/ktagent/logopts", "ktLogPageSize=50");
    EXPECT_NE(none.body.find("Message 504"), std::string::npos) << none.body;
    EXPECT_EQ(setting("ktLogPageSize"), "");
    EXPECT_EQ(logText().size(), before);
}

// Posts to the clear page as bob, at level 4 unless told otherwise.
class LogClearTest : public LogPagesTest {
protected:
    Reply clear(const std::string& body, const char* level = "4") {
        return post("/ktagent/logclr", body,
                    {{"HTTP_USERLEVEL", level}, {"HTTP_QVWRX_USER", "bob"}});
    }
    int entries() { return ktLog::Instance()->GetEntryCount(); }
    std::string saved() const { return testsupport::readFile(etc("logsave.htm")); }
};

// "04" is refused like "3" and the empty level, so the level must be exactly "4".
TEST_F(LogClearTest, OnlyTheAdministratorAndOnlyAPostClears) {
    for (const char* level : {"3", "04", ""}) {
        const Reply r = clear("", level);
        // Page requests get the error as the message page.
        EXPECT_NE(clear("", level).body.find("Message 702"), std::string::npos) << level;
        // Downloading the saved log is refused the same way and sends no attachment header.
        const Reply download =
            get("/ktagent/clrlogwiz", "logsave=true", {{"HTTP_USERLEVEL", level}});
        EXPECT_NE(download.body.find("Message 702"), std::string::npos);
        EXPECT_EQ(download.header.find("attachment"), std::string::npos);
    }
    // A GET only shows the form, which posts back to the same address; nothing is cleared.
    const Reply page = get("/ktagent/logclr");
    EXPECT_NE(page.body.find("action=\"/ktagent/logclr\""), std::string::npos) << page.body;
    const std::string log = logText();
    // The first entry is still there and no clear event (30) was written.
    EXPECT_NE(log.find(entryIds_[0]), std::string::npos);
    EXPECT_EQ(log.find("<msgid>30</msgid>"), std::string::npos);
}

// A clear leaves one entry: event 30 naming bob. "Save" in capitals does not save, as the missing
// logsave.htm shows.
TEST_F(LogClearTest, ClearRecordsTheUserAndShowsTheResult) {
    probe("ktlogclr.xsl", {"log_clr_msg", "saveckbox", "a"});
    for (const char* body : {"", "saveckbox=Save"}) {
        const Reply r = clear(body);
        EXPECT_EQ(r.body,
                  "log_clr_msg=The event log was cleared.|saveckbox=-|a=-|root=dummy|entries=0")
            << body;
        EXPECT_EQ(entries(), 1);
        const std::string log = logText();
        EXPECT_NE(log.find("<userId>bob</userId><taskid>kt_agent_task</taskid><msgid>30</msgid>"),
                  std::string::npos)
            << log;
    }
    EXPECT_FALSE(std::filesystem::exists(etc("logsave.htm")));
    // With a repeated parameter, the page is handed the first value.
    EXPECT_EQ(get("/ktagent/clrlogwiz", "a=1&a=2").body,
              "log_clr_msg=-|saveckbox=-|a=1|root=dummy|entries=0");
}

// The lower-case "save" renders the whole log, first to last entry, into logsave.htm before
// clearing.
TEST_F(LogClearTest, SavedLogIsDownloadedByteExact) {
    const Reply r = clear("saveckbox=save");
    EXPECT_NE(r.body.find("href=\"/ktagent/clrlogwiz?logsave=true\""), std::string::npos) << r.body;
    EXPECT_EQ(entries(), 1);
    const std::string text = saved();
    EXPECT_NE(text.find(entryIds_[0]), std::string::npos);
    EXPECT_NE(text.find(entryIds_[59]), std::string::npos);

    const Reply download = get("/ktagent/clrlogwiz", "logsave=true");
    // The download replaces the usual HTML header with the download header lines.
    EXPECT_EQ(download.status(), "200 OK");
    // The header lines are exactly those of the download header text.
    EXPECT_NE(download.header.find("Content-Type: application/download\r\n"), std::string::npos);
    EXPECT_NE(download.header.find("Content-Disposition: attachment; filename=ktalog.htm\r\n"),
              std::string::npos)
        << download.header;
    EXPECT_EQ(download.header.find("Content-type: text/html"), std::string::npos);
    EXPECT_EQ(download.body, text);
    // "TRUE" is not "true", so the form page is shown instead of the file.
    EXPECT_NE(get("/ktagent/clrlogwiz", "logsave=TRUE").body.find("<form"), std::string::npos);

    // A save that cannot render keeps both the log (with something new since its clear) and
    // the earlier saved copy.
    KTALog::Event since(60);
    // After the clear the log holds 1 entry; this makes 2, so a clear that ran would show up in
    // the count.
    ktLog::Instance()->Write(since);
    // Without the text stylesheet the save cannot render; the clear is then skipped, and
    // logsave.htm keeps the earlier copy.
    std::filesystem::remove(etc("sm/xsl/ktlogtxt.xsl"));
    const Reply failed = clear("saveckbox=save");
    EXPECT_NE(failed.body.find("Message 971"), std::string::npos);
    EXPECT_EQ(entries(), 2) << logText();
    EXPECT_EQ(saved(), text);
}

}  // namespace
