// Every page of the agent loaded in a real headless browser through the HTTP gateway in front
// of the real ktagent: it renders, its style sheet and images load, its links, frames and form
// targets reach agent routes, and request values carrying markup or script show as text only.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "agent/core/handlerregistry.h"
#include "foundation/smcfg.h"
#include "tests/e2e/daemonfixture.h"
#include "tests/e2e/gatewayserver.h"
#include "tests/support/browser.h"
#include "tests/support/tempdir.h"
#include "tools/httpgw/gateway.h"

namespace {

using testsupport::GatewayServer;

using testsupport::Json;

// Routes of other parts of the agent that the pages link to.
const char* const kOtherRoutes[] = {"/ktagent/inventory"};

// Markup a request value may carry; a page that runs it sets window.top.__pwned.
const char kScriptTag[] = "<script>window.top.__pwned=1</script>";
const char kImageTag[] = "<img src=x onerror=\"window.top.__pwned=1\">";
const char kScriptLink[] = "javascript:window.top.__pwned=1";

std::string encode(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// What a loaded page (with its frames) holds.
const char kInspect[] = R"JS((function(){
  var out={links:[],targets:[],images:0,badImages:0,sheets:0,badSheets:0,scriptLinks:0,text:''};
  function walk(w){
    var d=w.document;
    out.text+=(d.body?d.body.innerText:'')+'\n';
    d.querySelectorAll('a[href]').forEach(function(a){
      if(/^\s*javascript:/i.test(a.getAttribute('href')))out.scriptLinks++;
      out.links.push(a.href);});
    d.querySelectorAll('form').forEach(function(f){out.targets.push(f.action);});
    d.querySelectorAll('frame,iframe').forEach(function(f){out.targets.push(f.src);});
    d.querySelectorAll('img').forEach(function(i){out.images++;
      if(!(i.complete&&i.naturalWidth>0))out.badImages++;});
    d.querySelectorAll('link[rel=stylesheet]').forEach(function(l){out.sheets++;
      try{if(!l.sheet||l.sheet.cssRules.length==0)out.badSheets++;}catch(e){out.badSheets++;}});
    for(var i=0;i<w.frames.length;i++)walk(w.frames[i]);
  }
  walk(window);
  out.pwned=!!window.__pwned;
  out.location=location.href;
  return out;})())JS";

class BrowserPagesTest : public e2e::DaemonTest {
protected:
    static void SetUpTestSuite() {
        profile_ = std::make_unique<testsupport::TempDir>("kta-browser");
        browser_ = std::make_unique<testsupport::Browser>(profile_->sub("profile"));
    }
    static void TearDownTestSuite() {
        browser_.reset();
        profile_.reset();
    }

    // Starts the agent and the gateway with the host's variables for its user.
    void startAll(const std::vector<std::pair<std::string, std::string>>& hostVars = {}) {
        ASSERT_TRUE(browser_->ok()) << browser_->error();
        // The inventory page reads the host agents on every request; none answer here, so
        // their waits are scaled down.
        start({{"QVKTATIMESCALE", "0.05"}});
        httpgw::Config config;
        config.pageRoots = {etc("sm")};
        for (const auto& [name, value] : hostVars)
            for (auto& var : config.hostVars)
                if (var.first == name) var.second = value;
        gateway_ = std::make_unique<GatewayServer>(config);
    }
    void TearDown() override {
        gateway_.reset();
        if (pid_ > 0) stop();
    }

    // Loads a page and checks what every page must hold; returns what it found.
    Json check(const std::string& path) {
        EXPECT_TRUE(browser_->open(gateway_->base() + path)) << browser_->error();
        return checkLoaded(path);
    }
    Json checkLoaded(const std::string& what) {
        const Json page = browser_->evaluate(kInspect);
        EXPECT_EQ(page.kind, Json::kObject) << what << ": " << browser_->error();
        EXPECT_FALSE(page["pwned"].boolean) << what;
        EXPECT_EQ(page["scriptLinks"].number, 0) << what;
        EXPECT_EQ(page["badImages"].number, 0) << what;
        EXPECT_GE(page["sheets"].number, 1) << what;
        EXPECT_EQ(page["badSheets"].number, 0) << what;
        for (const char* kind : {"links", "targets"})
            for (const Json& url : page[kind].items)
                EXPECT_TRUE(reachesAgent(url.text)) << what << " -> " << url.text;
        return page;
    }

    bool reachesAgent(const std::string& url) const {
        const std::string base = gateway_->base();
        if (url.compare(0, base.size(), base) != 0) return false;
        std::string path = url.substr(base.size());
        path = path.substr(0, path.find_first_of("?#"));
        if (HandlerRegistry::Instance()->Match(path, "")) return true;
        for (const char* route : kOtherRoutes)
            if (path == route) return true;
        // A file of the agent's web application.
        const std::string prefix = "/ktagent/";
        return path.compare(0, prefix.size(), prefix) == 0 &&
               std::filesystem::is_regular_file(etc("sm/" + path.substr(prefix.size())));
    }

    static std::unique_ptr<testsupport::TempDir> profile_;
    static std::unique_ptr<testsupport::Browser> browser_;
    std::unique_ptr<GatewayServer> gateway_;
};

std::unique_ptr<testsupport::TempDir> BrowserPagesTest::profile_;
std::unique_ptr<testsupport::Browser> BrowserPagesTest::browser_;

TEST_F(BrowserPagesTest, EveryPageRendersWithItsResourcesAndLinks) {
    startAll();
    const Json frame = check("/");
    EXPECT_EQ(frame["location"].text, gateway_->base() + "/ktagent");
    EXPECT_NE(frame["text"].text.find("Event log"), std::string::npos) << frame["text"].text;
    EXPECT_NE(frame["text"].text.find("User level 4"), std::string::npos);

    for (const char* path :
         {"/ktagent/navheader", "/ktagent/log", "/ktagent/log?page=2",
          "/ktagent/log?taskid=kt_agent_task&refresh=30", "/ktagent/clrlogwiz", "/ktagent/configui",
          "/ktagent/configui?wiz=log", "/cgi-bin/ktagent/cgi"}) {
        const Json page = check(path);
        EXPECT_EQ(page["text"].text.find("could not"), std::string::npos)
            << path << page["text"].text;
    }
    const Json log = check("/ktagent/log");
    ASSERT_FALSE(log["links"].items.empty());
    // An entry's own page, through the link the log page gives.
    std::string entryLink;
    for (const Json& l : log["links"].items)
        if (l.text.find("entryId=") != std::string::npos) entryLink = l.text;
    ASSERT_FALSE(entryLink.empty());
    EXPECT_NE(
        check(entryLink.substr(gateway_->base().size()))["text"].text.find("The agent started."),
        std::string::npos);

    const Json help = check("/ktagent/help");
    EXPECT_EQ(help["location"].text, gateway_->base() + "/ktagent/help/Start.htm");
    EXPECT_NE(help["text"].text.find("Event log"), std::string::npos);
}

TEST_F(BrowserPagesTest, RequestValuesWithMarkupShowAsText) {
    // The host's user name reaches the log entries the pages list.
    startAll({{"HTTP_QVWRX_USER", kImageTag}});
    const std::string pages[] = {
        "/ktagent/log?taskid=" + encode(kScriptTag),
        "/ktagent/log?entryId=" + encode(kImageTag),
        "/ktagent/log?refresh=" + encode(kScriptLink),
        "/ktagent/configui?wiz=log&prefs_save_msg=" + encode(kScriptTag),
        "/ktagent/clrlogwiz?log_clr_msg=" + encode(kImageTag) + "&saveckbox=save",
    };
    for (const std::string& path : pages) {
        const Json page = check(path);
        const std::string text = page["text"].text;
        EXPECT_TRUE(text.find(kScriptTag) != std::string::npos ||
                    text.find(kImageTag) != std::string::npos ||
                    path.find("refresh") != std::string::npos)
            << path << "\n"
            << text;
    }
    // A form post writes the user into the log; the log page then lists it as text.
    ASSERT_TRUE(browser_->open(gateway_->base() + "/ktagent/configui?wiz=log"));
    browser_->evaluate("window.__ktaOldPage=true;document.forms[0].submit();true");
    ASSERT_TRUE(browser_->waitForNewPage()) << browser_->error();
    const Json log = check("/ktagent/log");
    EXPECT_NE(log["text"].text.find(kImageTag), std::string::npos) << log["text"].text;
}

TEST_F(BrowserPagesTest, FormsOfThePagesWork) {
    startAll();
    // Log options: choose 50 entries a page.
    ASSERT_TRUE(browser_->open(gateway_->base() + "/ktagent/configui?wiz=log"));
    browser_->evaluate(
        "document.getElementById('ktLogPageSize').value='50';window.__ktaOldPage=true;"
        "document.forms[0].submit();true");
    ASSERT_TRUE(browser_->waitForNewPage()) << browser_->error();
    const Json saved = checkLoaded("log options saved");
    EXPECT_NE(saved["text"].text.find("The log options were saved."), std::string::npos)
        << saved["text"].text;
    EXPECT_EQ(SmCfg(nullptr).getValue(uString("ktLogPageSize")).str(), "50");

    // Clear with a saved copy, then download it.
    ASSERT_TRUE(browser_->open(gateway_->base() + "/ktagent/clrlogwiz"));
    browser_->evaluate("window.__ktaOldPage=true;document.forms[0].submit();true");
    ASSERT_TRUE(browser_->waitForNewPage()) << browser_->error();
    const Json cleared = checkLoaded("log cleared");
    EXPECT_NE(cleared["text"].text.find("The event log was cleared."), std::string::npos);
    EXPECT_NE(cleared["text"].text.find("Download the saved log"), std::string::npos);
    EXPECT_NE(testsupport::readFile(etc("logsave.htm")).find("The agent started."),
              std::string::npos);
}

}  // namespace
