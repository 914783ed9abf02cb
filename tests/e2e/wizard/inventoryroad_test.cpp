// From the inventory page into the install wizard through the real daemon: the repository
// stand-in offers two packages, the operator's page carries forms for them (the read-only page
// none), the form for both reaches the selection page and its dependency check, the
// confirmation starts the install, and the same confirmation sent again starts nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/hostinfo.h"
#include "tests/e2e/wizard/wizardfixture.h"

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

const char kOffer[] =
    "{\"versions\": {"
    "\"qvkta\": [{\"category\": \"software\", \"value\": \"1.0-1\", "
    "\"package\": \"app-1.0-1.noarch.rpm\", \"status\": \"1\"}], "
    "\"qvbavo\": [{\"category\": \"software\", \"value\": \"1.0-1\", "
    "\"package\": \"dud-1.0-1.noarch.rpm\", \"status\": \"1\"}]}, "
    "\"status\": \"1\"}";

std::string decode(std::string text) {
    const std::pair<const char*, const char*> refs[] = {
        {"&quot;", "\""}, {"&#39;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
    for (const auto& [ref, c] : refs)
        for (std::size_t at = text.find(ref); at != std::string::npos; at = text.find(ref, at + 1))
            text.replace(at, std::string(ref).size(), c);
    return text;
}

// The attributes of one tag, values decoded; a bare attribute ("checked") reads as "".
std::map<std::string, std::string> attributes(const std::string& tag) {
    std::map<std::string, std::string> out;
    std::size_t at = tag.find(' ');
    while (at != std::string::npos && at < tag.size()) {
        at = tag.find_first_not_of(" ", at);
        if (at == std::string::npos || tag[at] == '>') break;
        const std::size_t end = tag.find_first_of("= >", at);
        const std::string name = tag.substr(at, end - at);
        if (end == std::string::npos || tag[end] != '=') {
            out[name] = "";
            at = end;
            continue;
        }
        const char quote = tag[end + 1];
        const std::size_t close = tag.find(quote, end + 2);
        out[name] = decode(tag.substr(end + 2, close - end - 2));
        at = close + 1;
    }
    return out;
}

// What a browser posts from the form whose opening tag holds `marker`: its hidden fields and
// checked boxes, in page order (no submit button has a name).
Fields formFields(const std::string& page, const std::string& marker) {
    Fields out;
    const std::size_t at = page.find(marker);
    if (at == std::string::npos) return out;
    const std::size_t end = page.find("</form>", at);
    for (std::size_t tag = page.find("<input ", at); tag < end;
         tag = page.find("<input ", tag + 1)) {
        auto a = attributes(page.substr(tag, page.find('>', tag) - tag + 1));
        if (a["type"] == "hidden" || (a["type"] == "checkbox" && a.count("checked")))
            out.push_back({a["name"], a["value"]});
    }
    return out;
}

std::string value(const Fields& fields, const std::string& name) {
    for (const auto& [n, v] : fields)
        if (n == name) return v;
    return "-";
}

std::string formBody(const Fields& fields) {
    std::string body;
    for (const auto& [name, v] : fields)
        body += (body.empty() ? "" : "&") + name + "=" + wizardtest::formValue(v);
    return body;
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// The inventory page's status while no repository answer has come.
constexpr char kNoAnswer[] = "No repository answer";

class InventoryRoadTest : public wizardtest::WizardTest {
protected:
    cgifront::Reply post(const std::string& path, const Fields& fields,
                         const std::string& rights = e2e::kReadWriteRights) {
        const std::string body = formBody(fields);
        e2e::Vars vars = e2e::postVars(path, "application/x-www-form-urlencoded", body, rights);
        vars.push_back({"HTTP_QVWRX_USER", "alice"});
        return request(vars, {body});
    }
    std::string inventoryPage(const std::string& rights) {
        const cgifront::Reply reply = request(e2e::getVars("/ktagent/inventory", "", rights));
        EXPECT_TRUE(reply.prefixFlags & 1) << reply.header << reply.body;
        return reply.prefixFlags & 1 ? testsupport::readFile(reply.body) : "";
    }
    bool installed(const std::string& name) const {
        return OsUtil::runProcess({"/usr/bin/rpm", "--root", root_.path(), "--dbpath",
                                   "/var/lib/rpm", "-q", name}) == 0;
    }
};

TEST_F(InventoryRoadTest, OffersLeadThroughTheWizardAndAConfirmationSentAgainStartsNothing) {
    testsupport::writeFile(offerPath(), kOffer);
    ASSERT_NO_FATAL_FAILURE(startAll());

    // A loaded machine's repository may answer after the first page's deadline: its answer is
    // used when it comes, so the page is asked again until it stands in no longer.
    std::string reader = inventoryPage(e2e::kReadOnlyRights);
    for (int tries = 0; tries < 60 && reader.find(kNoAnswer) != std::string::npos; ++tries) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        reader = inventoryPage(e2e::kReadOnlyRights);
    }
    EXPECT_NE(reader.find("app-1.0-1.noarch.rpm"), std::string::npos) << reader;
    EXPECT_EQ(reader.find("<form"), std::string::npos) << reader;

    // The operator's page: one form per offer and one for both.
    const std::string page = inventoryPage(e2e::kReadWriteRights);
    EXPECT_EQ(count(page, "action=\"/ktagent/install\""), 3u) << page;
    const Fields both = formFields(page, "id=\"installAll\"");
    EXPECT_EQ(value(both, "packageList"), "dud-1.0-1.noarch.rpm,app-1.0-1.noarch.rpm") << page;
    EXPECT_EQ(value(both, "Min_Dependency"), "true");
    EXPECT_NE(value(both, "taskId"), "");

    // The selection page checks both and finds what app needs.
    const cgifront::Reply confirmation = post("/ktagent/install", both);
    const Fields confirm = formFields(confirmation.body, "action=\"/ktagent/install2\"");
    ASSERT_EQ(value(confirm, "packageList"), "dud-1.0-1.noarch.rpm,app-1.0-1.noarch.rpm")
        << confirmation.header << confirmation.body << logText();
    EXPECT_EQ(value(confirm, "QVLODList"), "mid-1.0-1.noarch.rpm,base-1.0-1.noarch.rpm");
    EXPECT_EQ(value(confirm, "dependency"), "true");
    const std::string task = value(confirm, "taskId");
    ASSERT_NE(task, "");
    EXPECT_NE(task, value(both, "taskId"));

    const cgifront::Reply started = post("/ktagent/install2", confirm);
    EXPECT_NE(started.body.find(task), std::string::npos) << started.body;
    const std::string ended = "<taskid>" + task + "</taskid><msgid>24</msgid>";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (logText().find(ended) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (const char* name : {"app", "mid", "base", "dud"})
        EXPECT_TRUE(installed(name)) << name << "\n" << logText();

    // The same confirmation again, as a reload sends it: the task's log page, no second run.
    const std::string calls = rpmCalls();
    const std::size_t entries = count(logText(), "<taskid>" + task + "</taskid>");
    const cgifront::Reply again = post("/ktagent/install2", confirm);
    EXPECT_NE(again.body.find(task), std::string::npos) << again.header << again.body;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(rpmCalls(), calls);
    EXPECT_EQ(count(logText(), "<taskid>" + task + "</taskid>"), entries) << logText();
}

// The install forms appear exactly for the callers the install route serves: read and write on
// OPER_READ_WRITE. Each caller's page is compared with the route's answer to the operator's form
// posted with that caller's rights.
TEST_F(InventoryRoadTest, InstallFormsOnlyForCallersTheInstallRouteServes) {
    testsupport::writeFile(offerPath(), kOffer);
    ASSERT_NO_FATAL_FAILURE(startAll());
    const Fields both = formFields(inventoryPage(e2e::kReadWriteRights), "id=\"installAll\"");
    ASSERT_NE(value(both, "packageList"), "-");
    const struct {
        const char* what;
        const char* rights;
        bool served;
    } cases[] = {
        {"read and write", e2e::kReadWriteRights, true},
        {"read only", e2e::kReadOnlyRights, false},
        {"write only", "READ_ONLY:10;OPER_READ_WRITE:01", false},
        {"neither", "READ_ONLY:10;OPER_READ_WRITE:00", false},
        {"no such right", "READ_ONLY:10", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string page = inventoryPage(c.rights);
        EXPECT_NE(page.find("app-1.0-1.noarch.rpm"), std::string::npos) << page;
        EXPECT_EQ(count(page, "action=\"/ktagent/install\""), c.served ? 3u : 0u) << page;
        if (!c.served) {
            EXPECT_EQ(page.find("<form"), std::string::npos) << page;
        }
        const std::size_t deniedBefore = count(logText(), "<msgid>702</msgid>");
        const cgifront::Reply answer = post("/ktagent/install", both, c.rights);
        const bool denied = count(logText(), "<msgid>702</msgid>") > deniedBefore;
        EXPECT_EQ(denied, !c.served) << answer.header << answer.body;
        EXPECT_EQ(answer.body.find("action=\"/ktagent/install2\"") != std::string::npos, c.served)
            << answer.body;
    }
}

}  // namespace
