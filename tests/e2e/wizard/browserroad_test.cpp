// The install wizard's whole road in a real headless browser through the HTTP gateway in front
// of the real ktagent: a choice posted to the selection page, the confirmation page after the
// dependency check, the start page and the new task's log page, and the packages installed
// (into the test root). Form values carrying markup show as text only.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/hostinfo.h"
#include "tests/e2e/gatewayserver.h"
#include "tests/e2e/wizard/wizardfixture.h"
#include "tests/support/browser.h"
#include "tools/httpgw/gateway.h"

namespace {

using testsupport::GatewayServer;

using testsupport::Json;

const char kMarkup[] = "<img src=x onerror=\"window.top.__pwned=1\"> & 'quoted'";

// A JavaScript string literal of a text.
std::string jsString(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

const char kInspect[] = R"JS((function(){
  var out={text:document.body?document.body.innerText:'',pwned:!!window.__pwned,
           location:location.href,action:'',sheets:0,fields:{}};
  document.querySelectorAll('link[rel=stylesheet]').forEach(function(l){
    try{if(l.sheet&&l.sheet.cssRules.length>0)out.sheets++;}catch(e){}});
  var f=document.forms[0];
  if(f){out.action=f.action;
    for(var i=0;i<f.elements.length;i++){var e=f.elements[i];if(e.name)out.fields[e.name]=e.value;}}
  return out;})())JS";

class WizardBrowserTest : public wizardtest::WizardTest {
protected:
    static void SetUpTestSuite() {
        profile_ = std::make_unique<testsupport::TempDir>("kta-wizbrowser");
        browser_ = std::make_unique<testsupport::Browser>(profile_->sub("profile"));
    }
    static void TearDownTestSuite() {
        browser_.reset();
        profile_.reset();
    }
    void TearDown() override { gateway_.reset(); }

    Json inspect(const std::string& what) {
        const Json page = browser_->evaluate(kInspect);
        EXPECT_EQ(page.kind, Json::kObject) << what << ": " << browser_->error();
        EXPECT_FALSE(page["pwned"].boolean) << what;
        EXPECT_GE(page["sheets"].number, 1) << what;
        return page;
    }
    bool installed(const std::string& name) const {
        return OsUtil::runProcess({"/usr/bin/rpm", "--root", root_.path(), "--dbpath",
                                   "/var/lib/rpm", "-q", name}) == 0;
    }

    static std::unique_ptr<testsupport::TempDir> profile_;
    static std::unique_ptr<testsupport::Browser> browser_;
    std::unique_ptr<GatewayServer> gateway_;
};

std::unique_ptr<testsupport::TempDir> WizardBrowserTest::profile_;
std::unique_ptr<testsupport::Browser> WizardBrowserTest::browser_;

TEST_F(WizardBrowserTest, SelectionConfirmationStartAndLog) {
    ASSERT_TRUE(browser_->ok()) << browser_->error();
    ASSERT_NO_FATAL_FAILURE(startAll());
    httpgw::Config config;
    config.pageRoots = {etc("sm")};
    gateway_ = std::make_unique<GatewayServer>(config);

    // The user's choice, posted from a page of the agent.
    ASSERT_TRUE(browser_->open(gateway_->base() + "/ktagent/log")) << browser_->error();
    browser_->evaluate(
        "(function(){var f=document.createElement('form');f.method='post';"
        "f.action='/ktagent/install';"
        "[['taskId','FROMFORM'],['displayName'," +
        jsString(kMarkup) +
        "],['packageList','app-1.0-1.noarch.rpm'],['Min_Dependency','true']].forEach("
        "function(p){var i=document.createElement('input');i.type='hidden';i.name=p[0];"
        "i.value=p[1];f.appendChild(i);});document.body.appendChild(f);"
        "window.__ktaOldPage=true;f.submit();return true;})()");
    ASSERT_TRUE(browser_->waitForNewPage()) << browser_->error();

    const Json confirm = inspect("confirmation");
    const std::string text = confirm["text"].text;
    EXPECT_NE(text.find(kMarkup), std::string::npos) << text;
    for (const char* file :
         {"app-1.0-1.noarch.rpm", "mid-1.0-1.noarch.rpm", "base-1.0-1.noarch.rpm"})
        EXPECT_NE(text.find(file), std::string::npos) << text;
    EXPECT_EQ(confirm["action"].text, gateway_->base() + "/ktagent/install2");
    const Json& fields = confirm["fields"];
    EXPECT_EQ(fields["packageList"].text, "app-1.0-1.noarch.rpm");
    EXPECT_EQ(fields["QVLODList"].text, "mid-1.0-1.noarch.rpm,base-1.0-1.noarch.rpm");
    EXPECT_EQ(fields["dependency"].text, "true");
    const std::string task = fields["taskId"].text;
    ASSERT_FALSE(task.empty());
    EXPECT_NE(task, "FROMFORM");

    // Confirm, allowing the reboot: the start page shows the new task's log.
    browser_->evaluate(
        "document.getElementById('reboot').checked=true;window.__ktaOldPage=true;"
        "document.forms[0].submit();true");
    ASSERT_TRUE(browser_->waitForNewPage()) << browser_->error();
    const Json log = inspect("log");
    EXPECT_NE(log["text"].text.find(task), std::string::npos) << log["text"].text;

    // The install runs: the packages the check found first, then the chosen one. The task's
    // closing entry is logged after the last package is in, so the wait is for both.
    const std::string closing = "<taskid>" + task + "</taskid><msgid>24</msgid>";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while ((!installed("app") || logText().find(closing) == std::string::npos) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(installed("app")) << logText();
    EXPECT_TRUE(installed("mid"));
    EXPECT_TRUE(installed("base"));
    EXPECT_NE(logText().find(closing), std::string::npos) << logText();

    // The page reloads as the task's own log page, never as the start form again.
    const std::string target = gateway_->base() + "/ktagent/log?taskid=" + task + "&refresh=5";
    std::string location;
    for (int i = 0; i < 150 && location != target; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        location = browser_->evaluate("location.href").text;
    }
    EXPECT_EQ(location, target);
    EXPECT_EQ(logText().find("<msgid>105</msgid>"), std::string::npos);
}

}  // namespace
