// The settings wizard: pages, what is applied and saved, the change record, the syslog report
// and what never reaches a page.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "agent/inventory/invhandler.h"
#include "foundation/hostinfo.h"
#include "foundation/ktlog.h"
#include "foundation/smcfg.h"
#include "tests/agent/handlers/pagefixture.h"
#include "tests/support/tempdir.h"

namespace {

using dispatchtest::Reply;

// The expected strings in the first test list these parameter names in this order, each written as
// name=value| and ending with a bar.
const std::vector<std::string> kParams = {
    "invalid_setting", "linkLogSettings", "prefs_save_msg",  "page",     "err_msg", "back_button",
    "use_saved_msg",   "use_err_msg",     "showLogSettings", "userLevel"};

// Copies the rendered settings document.
const char kCopySheet[] =
    "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
    "<xsl:output method=\"xml\" omit-xml-declaration=\"yes\"/>"
    "<xsl:template match=\"/\"><xsl:copy-of select=\"/\"/></xsl:template></xsl:stylesheet>";

// Before each test, the fixture starts the inventory, installs a syslog sink that collects lines,
// and stores five baseline settings. The destructor undoes the sink and the inventory in reverse
// order.
class SettingsTest : public pagetest::PageTest {
protected:
    // The sink lambda captures this, so it must be removed before the fixture is gone; the
    // destructor does that first.
    SettingsTest() {
        inv_handler::initInventory();  // as the agent's start-up does: the inventory cache lock
        // The sink appends under syslogMutex_, the same lock the tests take before reading
        // syslog_.
        OsUtil::setSyslogSinkForTests([this](const std::string&, int, const std::string& line) {
            std::lock_guard<std::mutex> guard(syslogMutex_);
            syslog_.push_back(line);
        });
        store({{"softwareRepository", "127.0.0.213"},
               {"srLoginAccountName", "admin"},
               {"srLoginPassword", "stored-secret"},
               {"referenceBundlekit", "B.1"},
               {"ktLogAgingDays", "90"}});
    }
    // Clearing the sink before terminating the inventory stops any later syslog line from reaching
    // the lambda that holds this fixture.
    ~SettingsTest() override {
        OsUtil::setSyslogSinkForTests(nullptr);
        inv_handler::terminateInventory();
    }

    // Writes every pair through one SmCfg and saves once. ASSERT_TRUE in a void helper returns
    // only from this helper, so a failed save still lets the constructor finish.
    static void store(const std::vector<std::pair<std::string, std::string>>& values) {
        SmCfg settings(nullptr);
        for (const auto& [k, v] : values) settings.setValue(uString(k), uString(v));
        ASSERT_TRUE(settings.save());
    }
    // Each call reads through a new SmCfg(nullptr), so it sees what a handler has saved since the
    // last read.
    static std::string value(const char* key) {
        return SmCfg(nullptr).getValue(uString(key)).str();
    }
    // Keeps the body up to the first "root=". If that text is absent, find returns npos and substr
    // keeps the whole body.
    std::string params(const Reply& r) { return r.body.substr(0, r.body.find("root=")); }

    // Guards syslog_, which the sink writes and the tests read.
    std::mutex syslogMutex_;
    std::vector<std::string> syslog_;
};

// Each case sends its query, as a GET when the form is empty and otherwise as a POST with the
// query attached. It then compares the parameter list and checks whether message 51, the save
// record, appeared in the log text written since the request.
TEST_F(SettingsTest, PageNumbersAndWhatEachPageDoes) {
    probe("cfgui.xsl", kParams);
    probe("ktlogpref.xsl", kParams);
    struct Case {
        std::string query, form, expected;
        bool saves;
    };
    // This is the first page. It is shown when the page is missing, zero, negative or non-numeric,
    // and also when the query names page 1 while the form names page 4.
    const char* first =
        "invalid_setting=-|linkLogSettings=true|prefs_save_msg=-|page=-|err_msg=-|back_button=-|"
        "use_saved_msg=-|use_err_msg=-|showLogSettings=-|userLevel=4|";
    // After a save the reply shows page 4 with use_saved_msg true and use_err_msg false. Only
    // cases with saves set to true expect message 51.
    const char* saved =
        "invalid_setting=-|linkLogSettings=-|prefs_save_msg=-|page=4|err_msg=-|back_button=-|"
        "use_saved_msg=true|use_err_msg=false|showLogSettings=-|userLevel=4|";
    // A form page of 3 moves to page 4 and saves only together with method=LOGOPTIONS. A form page
    // of 2 with an empty repository goes to page 3 when linkLogSettings is sent and to page 4
    // without it. A page size of 30 fails validation, so invalid_setting is true and nothing is
    // saved.
    const Case cases[] = {
        {"", "", first, false},
        {"page=0", "", first, false},
        {"page=-3", "", first, false},
        {"page=abc", "page=4", first, false},
        {"page=1", "page=4", first, false},  // the query's page wins
        {"wiz=KTACFG", "",
         "invalid_setting=-|linkLogSettings=false|prefs_save_msg=-|page=-|err_msg=-|"
         "back_button=-|use_saved_msg=-|use_err_msg=-|showLogSettings=-|userLevel=4|",
         false},
        {"wiz=log&prefs_save_msg=done", "",
         "invalid_setting=-|linkLogSettings=-|prefs_save_msg=done|page=-|err_msg=-|"
         "back_button=-|use_saved_msg=-|use_err_msg=-|showLogSettings=-|userLevel=4|",
         false},
        {"", "page=7", saved, true},
        {"", "page=3&linkLogSettings=TRUE",
         "invalid_setting=-|linkLogSettings=TRUE|prefs_save_msg=-|page=4|err_msg=-|"
         "back_button=true|use_saved_msg=-|use_err_msg=-|showLogSettings=-|userLevel=4|",
         false},
        {"", "page=3&linkLogSettings=yes&method=LOGOPTIONS",
         "invalid_setting=-|linkLogSettings=yes|prefs_save_msg=-|page=4|err_msg=-|back_button=-|"
         "use_saved_msg=true|use_err_msg=false|showLogSettings=true|userLevel=4|",
         true},
        {"", "page=2&softwareRepository=&linkLogSettings=x",
         "invalid_setting=-|linkLogSettings=x|prefs_save_msg=-|page=3|err_msg=-|back_button=-|"
         "use_saved_msg=-|use_err_msg=-|showLogSettings=-|userLevel=4|",
         false},
        {"", "page=2&softwareRepository=",
         "invalid_setting=-|linkLogSettings=-|prefs_save_msg=-|page=4|err_msg=-|back_button=-|"
         "use_saved_msg=-|use_err_msg=-|showLogSettings=-|userLevel=4|",
         false},
        {"", "page=4&ktLogPageSize=30",
         "invalid_setting=true|linkLogSettings=false|prefs_save_msg=-|page=-|err_msg=-|"
         "back_button=-|use_saved_msg=-|use_err_msg=-|showLogSettings=-|userLevel=4|",
         false},
    };
    for (const Case& c : cases) {
        // Searching from this offset makes only text logged by this case's request count.
        const std::size_t before = logText().size();
        const Reply r = c.form.empty() ? get("/ktagent/configui", c.query)
                                       : post("/ktagent/configui", c.form, {}, c.query);
        EXPECT_EQ(params(r), c.expected) << c.query << " / " << c.form;
        EXPECT_EQ(logText().find("<msgid>51</msgid>", before) != std::string::npos, c.saves)
            << c.query << " / " << c.form;
    }
}

// The percent-encoded "::1" is stored as "[::1]". refSPLongName is shown on the page in
// parentheses but never stored. The user in the record comes from the HTTP_QVWRX_USER header.
TEST_F(SettingsTest, SaveRecordsTheChangeAndReportsToSyslog) {
    const Reply r =
        post("/ktagent/configui",
             "page=4&softwareRepository=%3A%3A1&referenceBundlekit=B.2&refSPLongName=Long",
             {{"HTTP_QVWRX_USER", "carol"}});
    EXPECT_NE(r.body.find("The settings were saved."), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("(Long)"), std::string::npos);
    EXPECT_EQ(value("softwareRepository"), "[::1]");
    EXPECT_EQ(value("referenceBundlekit"), "B.2");
    EXPECT_EQ(value("refSPLongName"), "");
    const std::string log = logText();
    EXPECT_NE(log.find("<userId>carol</userId>"), std::string::npos);
    EXPECT_NE(
        log.find("Settings before the change: repository 127.0.0.213, reference bundle "
                 "B.1.<br/>Settings after the change: repository [::1], reference bundle B.2."),
        std::string::npos)
        << log;
    // The lock is taken because the sink writes syslog_ under the same mutex.
    std::lock_guard<std::mutex> guard(syslogMutex_);
    ASSERT_EQ(syslog_.size(), 1u);
    // rfind with position 0 returning 0 means the line starts with this prefix.
    EXPECT_EQ(syslog_[0].rfind("Type: 4 - Event ID: 1073741877 ", 0), 0u) << syslog_[0];
    EXPECT_NE(syslog_[0].find(":7443/cgi-bin/ktagent/cgi?legacyuri=/ktagent/log&taskid=KTA"),
              std::string::npos);
}

TEST_F(SettingsTest, OnlyTheValidatedFormChangesSettingsAndThePasswordStaysHidden) {
    // Replacing cfgui.xsl with kCopySheet makes the reply body the rendered settings document
    // itself, so the test can look for keys and the password in it.
    installResource("xsl", "cfgui.xsl", kCopySheet);
    // Query pairs only navigate: a GET never sets a key.
    get("/ktagent/configui", "page=4&softwareRepository=evil.example");
    EXPECT_EQ(value("softwareRepository"), "127.0.0.213");
    // Below level 4 the retention period stays.
    post("/ktagent/configui", "page=4&ktLogAgingDays=5&ktLogPageSize=50",
         {{"HTTP_USERLEVEL", "3"}});
    // At user level 3 only the retention key is dropped; the page size in the same form is still
    // saved.
    EXPECT_EQ(value("ktLogAgingDays"), "90");
    EXPECT_EQ(value("ktLogPageSize"), "50");

    // The page never carries the password; an untouched form keeps it, an empty field clears it.
    const Reply page = post("/ktagent/configui", "page=4&srLoginAccountName=root");
    EXPECT_NE(page.body.find("key=\"srLoginAccountName\">root<"), std::string::npos) << page.body;
    EXPECT_EQ(page.body.find("stored-secret"), std::string::npos) << page.body;
    // The form had no srLoginPassword pair, so the stored password stays.
    EXPECT_EQ(value("srLoginPassword"), "stored-secret");
    // A present but empty password field clears the stored value.
    post("/ktagent/configui", "page=4&srLoginPassword=");
    EXPECT_EQ(value("srLoginPassword"), "");

    // A form pair with an empty name ends the walk: nothing of it is applied.
    post("/ktagent/configui", "=x&page=4&referenceBundlekit=Z9");
    // The walk stops at the empty name, so B.1 stays. Validation still looks past such a pair, as
    // the last form-rules case shows.
    EXPECT_EQ(value("referenceBundlekit"), "B.1");
}

}  // namespace
