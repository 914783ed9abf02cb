// The repository manager's pages through the agent's proxy, and the custom package wizard, in a
// real headless browser through the HTTP gateway program in front of the real ktagent: every
// page renders with its style sheet and images, and every link, script, image and frame of a
// proxied page leads back through the proxy or to one of the agent's own resources, which
// answer.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "foundation/hostinfo.h"
#include "foundation/smcfg.h"
#include "tests/e2e/daemonfixture.h"
#include "tests/support/browser.h"
#include "tests/support/mgmthost.h"
#include "tests/support/tempdir.h"

namespace {

using testsupport::Json;
using testsupport::readFile;
using testsupport::writeFile;

// What a loaded page holds, frames included: text, the addresses it refers to (links, images,
// scripts, style sheets, frames, form targets), and whether its images and sheets loaded. Each
// address is fetched once more to see that it answers: its status and whether the answer is
// the agent's message page.
const char kInspect[] = R"JS((function(){
  var out={text:'',refs:[],images:0,badImages:0,sheets:0,badSheets:0,answers:{}};
  function add(u){if(u&&out.refs.indexOf(u)<0)out.refs.push(u);}
  function walk(w){
    var d=w.document;
    out.text+=(d.body?d.body.innerText:'')+'\n';
    d.querySelectorAll('a[href]').forEach(function(a){add(a.href);});
    d.querySelectorAll('script[src]').forEach(function(s){add(s.src);});
    d.querySelectorAll('link[href]').forEach(function(l){add(l.href);});
    d.querySelectorAll('form').forEach(function(f){add(f.action);});
    d.querySelectorAll('frame,iframe').forEach(function(f){add(f.src);});
    d.querySelectorAll('img').forEach(function(i){add(i.src);out.images++;
      if(!(i.complete&&i.naturalWidth>0))out.badImages++;});
    d.querySelectorAll('link[rel=stylesheet]').forEach(function(l){out.sheets++;
      try{if(!l.sheet||l.sheet.cssRules.length==0)out.badSheets++;}catch(e){out.badSheets++;}});
    for(var i=0;i<w.frames.length;i++)walk(w.frames[i]);
  }
  walk(window);
  out.refs.forEach(function(u){
    var x=new XMLHttpRequest();x.open('GET',u,false);
    try{x.send();out.answers[u]=x.status+(/Message 7\d\d/.test(x.responseText)?' message':'');}
    catch(e){out.answers[u]='failed';}});
  out.location=location.href;
  return out;})())JS";

class ProxyPagesTest : public e2e::DaemonTest {
protected:
    static void SetUpTestSuite() {
        profile_ = std::make_unique<testsupport::TempDir>("kta-browser");
        browser_ = std::make_unique<testsupport::Browser>(profile_->sub("profile"));
    }
    static void TearDownTestSuite() {
        browser_.reset();
        profile_.reset();
    }

    void SetUp() override {
        ASSERT_TRUE(browser_->ok()) << browser_->error();
        work_ = std::make_unique<testsupport::TempDir>("kta-browser-proxy");
        testsupport::MgmtHostOptions options;
        options.fixedPorts = true;  // the proxy always asks port 7443
        host_ = std::make_unique<testsupport::MgmtHost>(work_->path(), options);
        writeFile(root_.under("/opt/qv/qvwrx/data/webapp-data/ktagent/clientca.pem"),
                  readFile(testsupport::MgmtHost::certsDir() + "/clientca.pem"));
        {
            SmCfg settings(nullptr);
            settings.setValue("softwareRepository", host_->address());
            settings.setValue("srLoginAccountName", "admin");
            settings.setValue("srLoginPassword", "secret");
            settings.setValue("usernamepassword", "yes");
            ASSERT_TRUE(settings.save()) << settings.getLastError();
        }
        start({{"QVKTATIMESCALE", "0.05"}});
        // The gateway program on a free port with its default page folders.
        OsUtil::ProcessOptions gw;
        gw.stdoutFile = root_.under("/gateway.out");
        gw.stderrFile = root_.under("/gateway.err");
        gateway_ = OsUtil::startProcess(
            {testsupport::binaryDir() + "/tools/httpgw/ktahttpgw", "-p", "0"}, gw);
        ASSERT_GT(gateway_, 0);
        for (int i = 0; i < 400 && base_.empty(); ++i) {
            const std::string out = readFile(root_.under("/gateway.out"));
            const std::size_t at = out.find("http://");
            const std::size_t end = out.find('/', at + 7);
            if (at != std::string::npos && end != std::string::npos)
                base_ = out.substr(at, end - at);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        ASSERT_FALSE(base_.empty()) << readFile(root_.under("/gateway.err"));
    }
    void TearDown() override {
        if (gateway_ > 0) {
            ::kill(gateway_, SIGTERM);
            e2e::waitForExit(gateway_, 10000);
        }
        if (pid_ > 0) stop();
        host_.reset();
    }

    // Loads a page and checks that its sheets and images loaded and that everything it refers
    // to answers 200 with no message page; `allowed` says which addresses it may refer to.
    template <class Allowed>
    Json open(const std::string& path, Allowed allowed) {
        EXPECT_TRUE(browser_->open(base_ + path)) << browser_->error();
        const Json page = browser_->evaluate(kInspect, 60000);
        EXPECT_EQ(page.kind, Json::kObject) << path << ": " << browser_->error();
        EXPECT_GE(page["sheets"].number, 1) << path;
        EXPECT_EQ(page["badSheets"].number, 0) << path;
        EXPECT_EQ(page["badImages"].number, 0) << path;
        for (const Json& ref : page["refs"].items) {
            EXPECT_EQ(ref.text.rfind(base_ + "/", 0), 0u) << path << " -> " << ref.text;
            EXPECT_TRUE(allowed(ref.text.substr(std::min(ref.text.size(), base_.size()))))
                << path << " -> " << ref.text;
            EXPECT_EQ(page["answers"][ref.text].text, "200") << path << " -> " << ref.text;
        }
        return page;
    }
    static bool shows(const Json& page, const std::string& text) {
        return page["text"].text.find(text) != std::string::npos;
    }

    static std::unique_ptr<testsupport::TempDir> profile_;
    static std::unique_ptr<testsupport::Browser> browser_;
    std::unique_ptr<testsupport::TempDir> work_;
    std::unique_ptr<testsupport::MgmtHost> host_;
    std::string base_;
    pid_t gateway_ = -1;
};

std::unique_ptr<testsupport::TempDir> ProxyPagesTest::profile_;
std::unique_ptr<testsupport::Browser> ProxyPagesTest::browser_;

const char kProxy[] = "/ktagent/ktrproxy/";

// An address of a proxied page may lead through the proxy or to the agent's own resources.
bool proxyOrAgentResource(const std::string& path) {
    if (path.rfind(kProxy, 0) == 0) return true;
    for (const char* resource :
         {"/ktagent/dtxwh.css", "/ktagent/timedate.js", "/ktagent/timedate.vb", "/ktagent/help"})
        if (path == resource) return true;
    return path.rfind("/ktagent/img/icon", 0) == 0 && path.size() > 4 &&
           path.compare(path.size() - 4, 4, ".png") == 0;
}

TEST_F(ProxyPagesTest, EveryProxiedPageAndEveryAddressItLeadsTo) {
    // Every proxied page reachable from the start page, each opened once.
    std::deque<std::string> todo = {"/ktagent/ktrproxy/cgi"};
    std::set<std::string> seen(todo.begin(), todo.end());
    std::string texts;
    while (!todo.empty() && seen.size() < 20) {
        const std::string path = todo.front();
        todo.pop_front();
        const Json page = open(path, proxyOrAgentResource);
        EXPECT_EQ(page["text"].text.find("ktrepository"), std::string::npos) << path;
        texts += page["text"].text;
        for (const Json& ref : page["refs"].items) {
            std::string next = ref.text.substr(std::min(ref.text.size(), base_.size()));
            next = next.substr(0, next.find('#'));
            if (next.rfind(kProxy, 0) == 0 && seen.insert(next).second) todo.push_back(next);
        }
    }
    // Start, package pages (two sortings), bundle and about pages.
    EXPECT_GE(seen.size(), 6u);
    for (const char* title : {"Welcome to the ktagent manager", "Packages of the ktagent",
                              "Sorted by date.", "Bundles", "About the ktagent manager"})
        EXPECT_NE(texts.find(title), std::string::npos) << title;
}

TEST_F(ProxyPagesTest, CustomPackageWizardPages) {
    writeFile(etc("ktrm/dtxsrcatalog.xml"),
              "<dtxsrcatalog><dtx_package key='a-1.rpm' keyabs='/srv/repo/' os='rhel.5'/>"
              "<dtx_package key='b-1.rpm' keyabs='/srv/repo/' os='sles.10'/></dtxsrcatalog>");
    const auto onAgent = [](const std::string& path) {
        return path.rfind("/ktrepository/createcsp", 0) == 0 || path == "/ktagent/dtxwh.css";
    };
    // The first page with its header, package and (empty) bottom frames.
    Json first = open("/ktrepository/createcsp?page=1", onAgent);
    EXPECT_TRUE(shows(first, "Custom package wizard")) << first["text"].text;
    EXPECT_TRUE(shows(first, "a-1.rpm") && shows(first, "b-1.rpm")) << first["text"].text;

    // The operating system form, as the browser sends it, into the package frame.
    const std::string query =
        browser_
            ->evaluate(
                "var o=document.getElementById('operatingsystem');o.value=o.options[1]."
                "value;new URLSearchParams(new FormData(o.form)).toString()")
            .text;
    EXPECT_NE(query.find("frame=checkcat&operatingsystem=rhel%2526%2523x2E%3B5"), std::string::npos)
        << query;
    Json frame = open("/ktrepository/createcsp?" + query, onAgent);
    EXPECT_TRUE(shows(frame, "packages for rhel.5")) << frame["text"].text;
    EXPECT_TRUE(shows(frame, "a-1.rpm") && !shows(frame, "b-1.rpm")) << frame["text"].text;

    // The package form, as the browser sends it, to the creation page.
    const std::string create =
        browser_
            ->evaluate(
                "document.querySelector('input[name=pkg]').checked=true;"
                "document.getElementById('cspname').value='my pkg/1';"
                "new URLSearchParams(new FormData(document.forms[0])).toString()")
            .text;
    Json page = open("/ktrepository/createcsp?" + create, onAgent);
    EXPECT_TRUE(shows(page, "the custom package")) << page["text"].text;
    for (const char* text :
         {"Name of the custom package\tmy pkg/1", "Package\ta-1.rpm", "Operating system\trhel.5"})
        EXPECT_TRUE(shows(page, text)) << text << "\n" << page["text"].text;
}

}  // namespace
