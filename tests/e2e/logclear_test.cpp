// Clearing the event log in the real agent, as a browser repeats it: the clear-log form carries
// the newest entry it was shown with, so a reload of the result or a second post of the same
// form clears nothing and keeps the saved copy of the first clear; a clear of a log written to
// since works; a form without that field clears as before but keeps a saved copy that a log of
// nothing new would replace.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/daemonfixture.h"
#include "tests/support/tempdir.h"

namespace e2e {
namespace {

const char kForm[] = "application/x-www-form-urlencoded";
const char kCleared[] = "The event log was cleared.";
const char kChangedSince[] = "Nothing was cleared: the event log was cleared or written to since";
const char kNothingNew[] = "Nothing was cleared: the event log holds no entries since";
const char kCopyKept[] = "The event log was cleared. The saved log was kept";

class LogClearE2e : public DaemonTest {
protected:
    void SetUp() override { start(); }

    Vars admin(Vars vars) {
        vars.push_back({"HTTP_USERLEVEL", "4"});
        vars.push_back({"HTTP_QVWRX_USER", "alice"});
        return vars;
    }
    std::string page() { return request(admin(getVars("/ktagent/clrlogwiz"))).body; }
    std::string post(const std::string& route, const std::string& body) {
        return request(admin(postVars(route, kForm, body)), {body}).body;
    }
    // The hidden field of a clear-log page; "-" when the page has none.
    static std::string shownEntry(const std::string& html) {
        const std::size_t field = html.find("name=\"log_newest\"");
        if (field == std::string::npos) return "-";
        const std::size_t value = html.find("value=\"", field) + 7;
        return html.substr(value, html.find('"', value) - value);
    }
    int entries() const {
        const std::string log = logText();
        int n = 0;
        for (std::size_t at = log.find("<entry "); at != std::string::npos;
             at = log.find("<entry ", at + 1))
            ++n;
        return n;
    }
    std::string saved() const { return testsupport::readFile(etc("logsave.htm")); }
    // An entry written through the agent: the log options form records its change.
    void writeEntry() {
        const std::string reply =
            post("/ktagent/logopts", "method=logoptions&ktLogAgingDays=30&ktLogPageSize=25");
        ASSERT_NE(reply.find("The log options were saved."), std::string::npos) << reply;
    }
};

TEST_F(LogClearE2e, RepeatedClearsKeepTheSavedLogUntilTheLogHoldsSomethingNew) {
    writeEntry();
    const std::string first = page();
    const std::string shown = shownEntry(first);
    ASSERT_NE(shown, "-") << first;
    ASSERT_NE(logText().find("id=\"" + shown + "\""), std::string::npos) << shown;
    const int before = entries();
    ASSERT_GE(before, 2);

    const std::string form = "log_newest=" + shown + "&saveckbox=save";
    const std::string result = post("/ktagent/logclr", form);
    EXPECT_NE(result.find(kCleared), std::string::npos) << result;
    EXPECT_NE(result.find("logsave=true"), std::string::npos);
    EXPECT_EQ(entries(), 1);
    const std::string copy = saved();
    EXPECT_NE(copy.find("The agent started."), std::string::npos) << copy;
    EXPECT_NE(copy.find(shown), std::string::npos);
    const std::string log = logText();

    // A reload of the result posts the first form again; the result page's own form names the
    // clear's entry, and a second click posts that. Neither clears; the download stays offered.
    struct Repeat {
        std::string body;
        const char* says;
    };
    const Repeat repeats[] = {{form, kChangedSince},
                              {"log_newest=" + shownEntry(result) + "&saveckbox=save", kNothingNew},
                              {"log_newest=" + shownEntry(result), kNothingNew}};
    for (const Repeat& r : repeats) {
        const std::string reply = post("/ktagent/logclr", r.body);
        EXPECT_NE(reply.find(r.says), std::string::npos) << r.body << "\n" << reply;
        EXPECT_EQ(reply.find(kCleared), std::string::npos) << r.body;
        EXPECT_EQ(reply.find("logsave=true") != std::string::npos,
                  r.body.find("saveckbox") != std::string::npos)
            << r.body;
        EXPECT_EQ(logText(), log) << r.body;
        EXPECT_EQ(saved(), copy) << r.body;
    }

    // Once something was written, a page shown before it still clears nothing; a page shown
    // now clears, and the saved copy is then that log's.
    writeEntry();
    const std::string stale =
        post("/ktagent/logclr", "log_newest=" + shownEntry(result) + "&saveckbox=save");
    EXPECT_NE(stale.find(kChangedSince), std::string::npos) << stale;
    EXPECT_EQ(saved(), copy);
    const std::string fresh = page();
    EXPECT_NE(shownEntry(fresh), shownEntry(result));
    const std::string again =
        post("/ktagent/logclr", "log_newest=" + shownEntry(fresh) + "&saveckbox=save");
    EXPECT_NE(again.find(kCleared), std::string::npos) << again;
    EXPECT_EQ(entries(), 1);
    EXPECT_NE(saved(), copy);
    EXPECT_EQ(saved().find("The agent started."), std::string::npos);
    EXPECT_NE(saved().find("The log options were saved."), std::string::npos);
}

TEST_F(LogClearE2e, ADoublePostOfOneFormClearsOnce) {
    writeEntry();
    const std::string form = "log_newest=" + shownEntry(page()) + "&saveckbox=save";
    std::vector<std::string> replies(4);
    std::vector<std::thread> posts;
    for (std::string& reply : replies)
        posts.emplace_back([&, this] { reply = post("/ktagent/logclr", form); });
    for (std::thread& t : posts) t.join();
    int cleared = 0;
    for (const std::string& reply : replies) {
        if (reply.find(kCleared) != std::string::npos)
            ++cleared;
        else
            EXPECT_NE(reply.find(kChangedSince), std::string::npos) << reply;
    }
    EXPECT_EQ(cleared, 1);
    EXPECT_EQ(entries(), 1);
    EXPECT_NE(saved().find("The agent started."), std::string::npos);
}

// Every kind of post against a log with and without entries since its last clear. A clear
// that names the page's newest entry goes through only when the log holds something new; one
// without the field (a script, a page from before it) always clears, but never replaces the
// saved copy with a log that holds nothing since its last clear.
TEST_F(LogClearE2e, PostsWithCurrentStaleOrNoFieldAgainstNewOrNoEntries) {
    enum Field { kCurrent, kStale, kAbsent };
    struct Case {
        Field field;
        bool newEntries;
        bool clears;
        bool saves;
        const char* says;
    };
    const Case cases[] = {
        {kCurrent, true, true, true, kCleared},      {kCurrent, false, false, false, kNothingNew},
        {kStale, true, false, false, kChangedSince}, {kStale, false, false, false, kChangedSince},
        {kAbsent, true, true, true, kCleared},       {kAbsent, false, true, false, kCopyKept},
    };
    const char* fields[] = {"current", "stale", "absent"};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(fields[c.field]) + (c.newEntries ? ", new entries" : ", none"));
        // A saved copy of a log with entries, then the log as the case wants it.
        writeEntry();
        const std::string stale = shownEntry(page());
        ASSERT_NE(post("/ktagent/logclr", "saveckbox=save").find(kCleared), std::string::npos);
        if (c.newEntries) writeEntry();
        const std::string copy = saved();
        ASSERT_NE(copy.find("The log options were saved."), std::string::npos);
        const std::string before = logText();

        std::string body = "saveckbox=save";
        if (c.field == kCurrent) body = "log_newest=" + shownEntry(page()) + "&" + body;
        if (c.field == kStale) body = "log_newest=" + stale + "&" + body;
        const std::string reply = post("/ktagent/logclr", body);
        EXPECT_NE(reply.find(c.says), std::string::npos) << reply;
        if (!c.clears) {
            EXPECT_EQ(reply.find(kCleared), std::string::npos) << reply;
        }
        if (c.saves) {
            EXPECT_EQ(reply.find(kCopyKept), std::string::npos) << reply;
        }
        // The download is offered whenever a saved copy is there.
        EXPECT_NE(reply.find("logsave=true"), std::string::npos) << reply;
        if (c.clears) {
            EXPECT_EQ(entries(), 1);
            EXPECT_NE(logText(), before);
            EXPECT_NE(logText().find("<userId>alice</userId>"), std::string::npos);
        } else {
            EXPECT_EQ(logText(), before);
        }
        if (c.saves) {
            EXPECT_NE(saved(), copy);
            EXPECT_NE(saved().find("The log options were saved."), std::string::npos);
        } else {
            EXPECT_EQ(saved(), copy);
        }
    }
}

}  // namespace
}  // namespace e2e
