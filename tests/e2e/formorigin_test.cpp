// Form posts that a browser marks as sent from another site, through the real ktagent: refused
// with the access-denied reply and a log entry, while requests without such marks and the
// console's own forms are served as before.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/smcfg.h"
#include "tests/e2e/daemonfixture.h"
#include "tests/support/tempdir.h"

namespace e2e {
namespace {

// Posts forms as an administrator through the real daemon, adding each case's browser marks, then
// reads the settings store and the log to tell whether the agent acted or refused.
class FormOriginTest : public DaemonTest {
protected:
    // The user level and user name go in first, and the case's marks are appended after them in
    // the same variable list; the body is sent both as a variable and as the request data.
    cgifront::Reply post(const std::string& path, const std::string& body, const Vars& marks) {
        Vars vars = postVars(path, "application/x-www-form-urlencoded", body);
        vars.push_back({"HTTP_USERLEVEL", "4"});
        vars.push_back({"HTTP_QVWRX_USER", "admin"});
        vars.insert(vars.end(), marks.begin(), marks.end());
        return request(vars, {body});
    }
    static std::string setting(const char* key) {
        // Each call reads the settings store anew, so it shows what the daemon has saved since the
        // last look.
        return SmCfg(nullptr).getValue(uString(key)).str();
    }
    std::size_t deniedEntries() const {
        const std::string log = logText();
        std::size_t n = 0;
        // Each search restarts one character past the previous hit, so each 702 entry is counted
        // once; the tests use only the difference between two counts, never the total.
        for (std::size_t at = log.find("<msgid>702</msgid>"); at != std::string::npos;
             at = log.find("<msgid>702</msgid>", at + 1))
            ++n;
        return n;
    }
};

TEST_F(FormOriginTest, HeaderCombinationsOnASettingsForm) {
    start();
    struct Case {
        Vars marks;
        bool served;
    };
    const Case cases[] = {
        {{}, true},  // a script or the management host: no browser marks
        {{{"HTTP_HOST", "h:8080"}}, true},
        {{{"HTTP_SEC_FETCH_SITE", "same-origin"},
          {"HTTP_ORIGIN", "http://h:8080"},
          {"HTTP_HOST", "h:8080"},
          {"HTTP_REFERER", "http://h:8080/ktagent/configui"}},
         true},
        {{{"HTTP_SEC_FETCH_SITE", "cross-site"}, {"HTTP_HOST", "h:8080"}}, false},
        {{{"HTTP_SEC_FETCH_SITE", "same-site"},
          {"HTTP_ORIGIN", "http://h:8081"},
          {"HTTP_HOST", "h:8080"}},
         false},
        {{{"HTTP_ORIGIN", "http://evil.example"}, {"HTTP_HOST", "h:8080"}}, false},
        {{{"HTTP_ORIGIN", "http://h:8081"}, {"HTTP_HOST", "h:8080"}}, false},
        {{{"HTTP_ORIGIN", "null"}, {"HTTP_HOST", "h:8080"}}, false},
        // TLS ended by the web host in front of the agent: its HTTPS variable decides.
        {{{"HTTP_ORIGIN", "https://h:7443"}, {"HTTP_HOST", "h:7443"}, {"HTTPS", "on"}}, true},
        {{{"HTTP_ORIGIN", "https://h"}, {"HTTP_HOST", "h"}, {"HTTPS", "ON"}}, true},
        {{{"HTTP_ORIGIN", "http://h:7443"}, {"HTTP_HOST", "h:7443"}, {"HTTPS", "on"}}, false},
        {{{"HTTP_ORIGIN", "https://h:7443"}, {"HTTP_HOST", "h:7443"}, {"HTTPS", "off"}}, false},
        {{{"HTTP_ORIGIN", "http://h:80"}, {"HTTP_HOST", "h"}, {"HTTPS", "off"}}, true},
        {{{"HTTP_ORIGIN", "https://h:7443"}, {"HTTP_HOST", "h:7443"}, {"HTTPS", "1"}}, true},
        {{{"HTTP_ORIGIN", "https://h:7443"}, {"HTTP_HOST", "h:7443"}, {"SERVER_PROTOCOL", "HTTPS"}},
         true},
        {{{"HTTP_ORIGIN", "http://h"}, {"HTTP_HOST", "h:80"}}, true},
        // Without Origin, the Referer's host.
        {{{"HTTP_REFERER", "http://h:8080/ktagent/configui?wiz=log"}, {"HTTP_HOST", "h:8080"}},
         true},
        {{{"HTTP_REFERER", "http://evil.example/x.html"}, {"HTTP_HOST", "h:8080"}}, false},
    };
    for (const Case& c : cases) {
        std::string marks;
        // Every case's marks are joined into one trace line, so a failing case can be told apart
        // from the others.
        for (const auto& [name, value] : c.marks) marks += name + "=" + value + " ";
        SCOPED_TRACE(marks);
        const std::string before = setting("ktLogPageSize");
        const std::size_t denied = deniedEntries();
        // Toggling between the form's two offered values makes every served post a real change;
        // for example, a stored "25" asks for "50", and the next served case then asks for "100".
        const std::string wanted = before == "50" ? "100" : "50";  // the values the form offers
        const cgifront::Reply r =
            post("/ktagent/logopts", "method=logoptions&ktLogPageSize=" + wanted, c.marks);
        // A served post must change the value and add no 702 entry; a refused one must keep the
        // value, show the access-denied text and add exactly one entry.
        if (c.served) {
            EXPECT_EQ(setting("ktLogPageSize"), wanted) << r.body;
            EXPECT_EQ(deniedEntries(), denied);
        } else {
            EXPECT_EQ(setting("ktLogPageSize"), before);
            EXPECT_NE(r.body.find("Access denied."), std::string::npos) << r.body;
            EXPECT_EQ(deniedEntries(), denied + 1);
        }
    }
}

TEST_F(FormOriginTest, EveryStateChangingFormIsRefusedFromAnotherSite) {
    start();
    const Vars crossSite = {{"HTTP_SEC_FETCH_SITE", "cross-site"},
                            {"HTTP_ORIGIN", "http://evil.example"},
                            {"HTTP_HOST", "127.0.0.1:8080"}};
    const std::string repository = setting("softwareRepository");
    const std::string logBefore = logText();
    // The start-up entry must already be in the log, so the later prefix check has content that a
    // log clear would remove.
    ASSERT_NE(logBefore.find("<msgid>60</msgid>"), std::string::npos);
    struct Case {
        const char* path;
        const char* body;
    };
    const Case cases[] = {
        {"/ktagent/logclr", "saveckbox=save"},
        {"/ktagent/configui", "page=4&softwareRepository=evil.example&srLoginAccountName=attacker"},
        {"/ktagent/install2", "taskId=crosssitetask&displayName=x&packageList=evil.rpm"},
        {"/ktagent/logopts", "method=logoptions&ktLogAgingDays=1"},
        {"/ktrepository/ktrmfolder", "pagenum=1&watchfolder=/tmp"},
        {"/ktrepository/createcsp", "page=2"},
    };
    std::size_t denied = deniedEntries();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const cgifront::Reply r = post(c.path, c.body, crossSite);
        EXPECT_NE(r.body.find("Access denied."), std::string::npos) << r.body;
        // Each refusal has to add exactly one entry, and the count carries over from one path to
        // the next.
        EXPECT_EQ(deniedEntries(), ++denied);
    }
    EXPECT_EQ(setting("softwareRepository"), repository);
    // The account stays empty and the aging stays at 90 days, so the configui and logopts posts
    // changed nothing.
    EXPECT_EQ(setting("srLoginAccountName"), "");
    EXPECT_EQ(setting("ktLogAgingDays"), "90");
    const std::string log = logText();
    // The log may grow with denial entries, but its earlier text must stay as its prefix.
    EXPECT_EQ(log.compare(0, logBefore.size(), logBefore), 0);  // not cleared
    EXPECT_EQ(log.find("<taskid>crosssitetask"), std::string::npos);
    // Neither the save file of the log-clear form nor the repository configuration may appear.
    EXPECT_FALSE(std::filesystem::exists(etc("logsave.htm")));
    EXPECT_FALSE(std::filesystem::exists(etc("ktrm.conf")));

    // A page asked for from another site is only shown; it changes nothing.
    Vars get = getVars("/ktagent/log");
    // A GET carrying the same cross-site marks is still served and logs no denial, so the refusal
    // applies only to posts.
    get.insert(get.end(), crossSite.begin(), crossSite.end());
    const cgifront::Reply page = request(get);
    EXPECT_NE(page.body.find("The agent started."), std::string::npos) << page.body;
    EXPECT_EQ(deniedEntries(), denied);
}

}  // namespace
}  // namespace e2e
