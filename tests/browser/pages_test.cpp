// Every page of the agent loaded in a real headless browser through the HTTP gateway in front
// of the real ktagent: it renders, its style sheet and images load, its links, frames and form
// targets reach agent routes, and request values carrying markup or script show as text only.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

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
// The handler on this tag runs only if the value is parsed as an element and its image then fails
// to load, so a page that shows it as text never sets the flag.
const char kImageTag[] = "<img src=x onerror=\"window.top.__pwned=1\">";
// Used as a refresh value below; checkLoaded separately counts any link whose href starts with
// "javascript:", so such a value must not end up as a link either.
const char kScriptLink[] = "javascript:window.top.__pwned=1";

// Percent-encodes every byte except letters, digits, '-', '.' and '_' (ASCII under the default C
// locale), so markup reaches the agent as one query value. For example, '<' (0x3C) gives c >> 4 =
// 3 and c & 15 = 12, hence "%3C"; a space becomes "%20".
std::string encode(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // High nibble first, then the low nibble, so each byte always yields exactly two
            // uppercase hex digits.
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

// One headless browser serves the whole suite, while each test starts its own agent and gateway
// through startAll and tears both down in TearDown.
class BrowserPagesTest : public e2e::DaemonTest {
protected:
    // The profile directory is created first because the browser is given its "profile"
    // subdirectory; both are static, so the browser starts only once per suite.
    static void SetUpTestSuite() {
        profile_ = std::make_unique<testsupport::TempDir>("kta-browser");
        browser_ = std::make_unique<testsupport::Browser>(profile_->sub("profile"));
    }
    // The browser is reset before the profile so the directory outlives the browser that uses it.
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
        // Starts from the gateway's default host variables and overrides only names already listed
        // there; a name the config does not carry is silently ignored, so it never reaches the
        // agent.
        httpgw::Config config;
        // The same etc "sm" directory that reachesAgent searches for files of the web application.
        config.pageRoots = {etc("sm")};
        for (const auto& [name, value] : hostVars)
            for (auto& var : config.hostVars)
                if (var.first == name) var.second = value;
        // Built after the agent has started, so the gateway fronts a running agent.
        gateway_ = std::make_unique<GatewayServer>(config);
    }
    // The gateway goes first so no request is forwarded to an agent that is stopping; pid_ > 0
    // means start() ran.
    void TearDown() override {
        gateway_.reset();
        if (pid_ > 0) stop();
    }

    // Loads a page and checks what every page must hold; returns what it found.
    Json check(const std::string& path) {
        // EXPECT rather than ASSERT: if the open fails, the page that is still shown gets
        // inspected anyway, and the caller receives the result.
        EXPECT_TRUE(browser_->open(gateway_->base() + path)) << browser_->error();
        return checkLoaded(path);
    }
    // Called separately after form posts, where the browser is already on the resulting page and
    // must not open a new one.
    Json checkLoaded(const std::string& what) {
        const Json page = browser_->evaluate(kInspect);
        // Any non-object result means kInspect itself failed to run on the page.
        EXPECT_EQ(page.kind, Json::kObject) << what << ": " << browser_->error();
        // The flag is read on the top window; each markup value writes to window.top, so script
        // run inside a frame also sets it.
        EXPECT_FALSE(page["pwned"].boolean) << what;
        EXPECT_EQ(page["scriptLinks"].number, 0) << what;
        EXPECT_EQ(page["badImages"].number, 0) << what;
        // Every page must link at least one style sheet, and each sheet must have loaded with at
        // least one rule.
        EXPECT_GE(page["sheets"].number, 1) << what;
        EXPECT_EQ(page["badSheets"].number, 0) << what;
        // Covers link hrefs as well as form actions and frame sources, gathered from the page and
        // from all of its nested frames.
        for (const char* kind : {"links", "targets"})
            for (const Json& url : page[kind].items)
                EXPECT_TRUE(reachesAgent(url.text)) << what << " -> " << url.text;
        return page;
    }

    // A URL counts only if it starts with the gateway base. Its query and fragment are dropped,
    // and the rest must be a registered handler path, one of kOtherRoutes, or a file under etc sm.
    // For example, base + "/ktagent/help/Start.htm" gives the path "/ktagent/help/Start.htm",
    // which is checked as etc("sm/help/Start.htm").
    bool reachesAgent(const std::string& url) const {
        const std::string base = gateway_->base();
        // Rejects URLs on any other host or port, and javascript: URLs.
        if (url.compare(0, base.size(), base) != 0) return false;
        std::string path = url.substr(base.size());
        // With neither '?' nor '#' present, find_first_of returns npos and the whole path is kept.
        path = path.substr(0, path.find_first_of("?#"));
        if (HandlerRegistry::Instance()->Match(path, "")) return true;
        for (const char* route : kOtherRoutes)
            if (path == route) return true;
        // A file of the agent's web application.
        const std::string prefix = "/ktagent/";
        return path.compare(0, prefix.size(), prefix) == 0 &&
               std::filesystem::is_regular_file(etc("sm/" + path.substr(prefix.size())));
    }

    // Static and shared by every test in the suite; gateway_ belongs to the current test only.
    static std::unique_ptr<testsupport::TempDir> profile_;
    static std::unique_ptr<testsupport::Browser> browser_;
    std::unique_ptr<GatewayServer> gateway_;
};

std::unique_ptr<testsupport::TempDir> BrowserPagesTest::profile_;
std::unique_ptr<testsupport::Browser> BrowserPagesTest::browser_;

TEST_F(BrowserPagesTest, EveryPageRendersWithItsResourcesAndLinks) {
    startAll();
    // The root must end at /ktagent, and its text, which includes all of its frames, must show the
    // log and the user level.
    const Json frame = check("/");
    EXPECT_EQ(frame["location"].text, gateway_->base() + "/ktagent");
    EXPECT_NE(frame["text"].text.find("Event log"), std::string::npos) << frame["text"].text;
    EXPECT_NE(frame["text"].text.find("User level 4"), std::string::npos);

    for (const char* path :
         {"/ktagent/navheader", "/ktagent/log", "/ktagent/log?page=2",
          "/ktagent/log?taskid=kt_agent_task&refresh=30", "/ktagent/clrlogwiz", "/ktagent/configui",
          "/ktagent/configui?wiz=log", "/cgi-bin/ktagent/cgi"}) {
        // "could not" is taken as the mark of a page that failed to get its data.
        const Json page = check(path);
        EXPECT_EQ(page["text"].text.find("could not"), std::string::npos)
            << path << page["text"].text;
    }
    const Json log = check("/ktagent/log");
    ASSERT_FALSE(log["links"].items.empty());
    // An entry's own page, through the link the log page gives.
    std::string entryLink;
    // If several links carry entryId, the last one in document order is used.
    for (const Json& l : log["links"].items)
        if (l.text.find("entryId=") != std::string::npos) entryLink = l.text;
    ASSERT_FALSE(entryLink.empty());
    // check takes a path, so the gateway base is cut off the absolute link before the entry page
    // is opened.
    EXPECT_NE(
        check(entryLink.substr(gateway_->base().size()))["text"].text.find("The agent started."),
        std::string::npos);

    const Json help = check("/ktagent/help");
    // The help route must end up on its start page.
    EXPECT_EQ(help["location"].text, gateway_->base() + "/ktagent/help/Start.htm");
    EXPECT_NE(help["text"].text.find("Event log"), std::string::npos);
}

TEST_F(BrowserPagesTest, MessagePageWrapsLongRequestLines) {
    startAll();
    // A path the agent does not serve, one long word: message 701 with the request dump, whose
    // lines (the path, the browser's Accept header) wrap inside the message's box.
    const std::string word(600, 'q');
    // The agent does not serve this path, so it answers with message 701, which includes a request
    // dump.
    ASSERT_TRUE(browser_->open(gateway_->base() + "/ktrepository/" + word)) << browser_->error();
    const Json box = browser_->evaluate(
        "(function(){var m=document.querySelector('.msg'),p=document.querySelector('pre.detail');"
        "return {text:m.innerText,box:m.getBoundingClientRect().right,"
        "dump:p.getBoundingClientRect().right,dumpWide:p.scrollWidth-p.clientWidth,"
        "pageWide:document.documentElement.scrollWidth-window.innerWidth};})()");
    ASSERT_EQ(box.kind, Json::kObject) << browser_->error();
    EXPECT_NE(box["text"].text.find("Message 701"), std::string::npos) << box["text"].text;
    EXPECT_NE(box["text"].text.find(word), std::string::npos) << box["text"].text;
    // The dump's right edge must stay inside the message box, the dump must not scroll sideways,
    // and the page must not be wider than the window.
    EXPECT_LE(box["dump"].number, box["box"].number);
    EXPECT_LE(box["dumpWide"].number, 0);
    EXPECT_LE(box["pageWide"].number, 0);
}

// The markup placed in the user variable reaches the pages only through the log entries the agent
// writes.
TEST_F(BrowserPagesTest, RequestValuesWithMarkupShowAsText) {
    // The host's user name reaches the log entries the pages list.
    startAll({{"HTTP_QVWRX_USER", kImageTag}});
    // Each page receives markup in exactly one request value, placed where it would otherwise be
    // echoed.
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
        // The value must appear verbatim as visible text. The refresh page is exempt because it
        // need not echo the value; it still has to pass check's tests for script links and the
        // flag.
        EXPECT_TRUE(text.find(kScriptTag) != std::string::npos ||
                    text.find(kImageTag) != std::string::npos ||
                    path.find("refresh") != std::string::npos)
            << path << "\n"
            << text;
    }
    // A form post writes the user into the log; the log page then lists it as text.
    ASSERT_TRUE(browser_->open(gateway_->base() + "/ktagent/configui?wiz=log"));
    // The marker is set on the old page's window before submitting, and a navigation gives a fresh
    // window without it.
    browser_->evaluate("window.__ktaOldPage=true;document.forms[0].submit();true");
    ASSERT_TRUE(browser_->waitForNewPage()) << browser_->error();
    // The post wrote a log entry under the marked-up user name, which the log page must show as
    // plain text.
    const Json log = check("/ktagent/log");
    EXPECT_NE(log["text"].text.find(kImageTag), std::string::npos) << log["text"].text;
}

TEST_F(BrowserPagesTest, FormsOfThePagesWork) {
    startAll();
    // Log options: choose 50 entries a page.
    ASSERT_TRUE(browser_->open(gateway_->base() + "/ktagent/configui?wiz=log"));
    // Chooses 50 entries per page, then submits the options form.
    browser_->evaluate(
        "document.getElementById('ktLogPageSize').value='50';window.__ktaOldPage=true;"
        "document.forms[0].submit();true");
    ASSERT_TRUE(browser_->waitForNewPage()) << browser_->error();
    // The browser is already on the result page, so it is inspected without being opened again.
    const Json saved = checkLoaded("log options saved");
    EXPECT_NE(saved["text"].text.find("The log options were saved."), std::string::npos)
        << saved["text"].text;
    // Reads the value back from the stored configuration, which shows the agent actually saved it.
    EXPECT_EQ(SmCfg(nullptr).getValue(uString("ktLogPageSize")).str(), "50");

    // Clear with a saved copy, then download it.
    ASSERT_TRUE(browser_->open(gateway_->base() + "/ktagent/clrlogwiz"));
    // Submits the clear form with its default values, which the test expects to include keeping a
    // saved copy.
    browser_->evaluate("window.__ktaOldPage=true;document.forms[0].submit();true");
    ASSERT_TRUE(browser_->waitForNewPage()) << browser_->error();
    const Json cleared = checkLoaded("log cleared");
    EXPECT_NE(cleared["text"].text.find("The event log was cleared."), std::string::npos);
    EXPECT_NE(cleared["text"].text.find("Download the saved log"), std::string::npos);
    // The saved copy must still hold the entry written before the clear.
    EXPECT_NE(testsupport::readFile(etc("logsave.htm")).find("The agent started."),
              std::string::npos);
}

// A page server of another site: a loopback address and port of its own, answering every
// request with the page named by its path. One thread per connection.
class OtherSite {
public:
    // Binds to port 0 (sin_port is zero-initialised), so the system picks a free port, which
    // getsockname then reads back. On any failure the constructor returns with base_ empty, and
    // callers check for that.
    OtherSite(const char* address, std::map<std::string, std::string> pages)
        : pages_(std::move(pages)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &addr.sin_addr);
        socklen_t len = sizeof addr;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        base_ = std::string("http://") + address + ":" + std::to_string(ntohs(addr.sin_port));
        // Accepts connections until accept fails, which the destructor causes by shutting the
        // listener down. Each socket is recorded in open_ under the mutex before its worker
        // starts.
        acceptor_ = std::thread([this] {
            for (int fd; (fd = ::accept(listener_, nullptr, nullptr)) >= 0;) {
                std::lock_guard<std::mutex> guard(mutex_);
                open_.insert(fd);
                workers_.emplace_back([this, fd] { serve(fd); });
            }
        });
    }
    // The listener is shut down to wake accept, and the acceptor is joined so workers_ stops
    // growing. Sockets still open are then shut down so blocked recv calls return, and only after
    // that are the workers joined.
    ~OtherSite() {
        ::shutdown(listener_, SHUT_RDWR);
        if (acceptor_.joinable()) acceptor_.join();
        ::close(listener_);
        {
            std::lock_guard<std::mutex> guard(mutex_);
            for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        }
        for (std::thread& t : workers_) t.join();
    }
    const std::string& base() const { return base_; }

private:
    // Reads until the blank line that ends the headers, or until the peer closes, and ignores any
    // body. The path sits between the first two spaces, so "GET /clear HTTP/1.1" yields "/clear".
    // Any unknown path gets a 404 with an empty body.
    void serve(int fd) {
        std::string head;
        char buf[4096];
        ssize_t n;
        while (head.find("\r\n\r\n") == std::string::npos &&
               (n = ::recv(fd, buf, sizeof buf, 0)) > 0)
            head.append(buf, static_cast<std::size_t>(n));
        const std::size_t start = head.find(' ') + 1;
        const std::string path = head.substr(start, head.find(' ', start) - start);
        const auto page = pages_.find(path);
        const std::string body = page == pages_.end() ? "" : page->second;
        // HTTP/1.0 with Connection: close means exactly one request per connection.
        const std::string reply =
            std::string(page == pages_.end() ? "HTTP/1.0 404 Not Found" : "HTTP/1.0 200 OK") +
            "\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body;
        (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(fd);
        // The socket is removed from open_ only after it is closed, under the same lock the
        // destructor takes.
        std::lock_guard<std::mutex> guard(mutex_);
        open_.erase(fd);
    }

    // Maps request paths to page bodies; it is read-only after construction, so workers read it
    // without locking.
    std::map<std::string, std::string> pages_;
    std::string base_;
    int listener_ = -1;
    std::thread acceptor_;
    std::mutex mutex_;
    std::set<int> open_;
    std::vector<std::thread> workers_;
};

// A page that posts a form of hidden fields to `action` as soon as it has loaded.
std::string autoPostPage(const std::string& action,
                         const std::vector<std::pair<std::string, std::string>>& fields) {
    // Names and values go into the attributes unescaped, so they must not contain a double quote.
    std::string page =
        "<html><body onload=\"document.forms[0].submit()\"><form method=\"post\" "
        "action=\"" +
        action + "\">";
    for (const auto& [name, value] : fields)
        page += "<input type=\"hidden\" name=\"" + name + "\" value=\"" + value + "\">";
    return page + "</form></body></html>";
}

TEST_F(BrowserPagesTest, FormsPostedFromAnotherSiteChangeNothing) {
    startAll();
    const std::string gw = gateway_->base();
    // A real folder, so that a forged folder request would have something to act on.
    const std::string folder = root_.under("/srv/repo");
    std::filesystem::create_directories(folder);
    struct Attack {
        const char* page;
        const char* route;
        std::vector<std::pair<std::string, std::string>> fields;
    };
    // Each entry gives the page path on the other site, the agent route that page posts to, and
    // the hidden fields sent.
    const Attack attacks[] = {
        {"/clear", "/ktagent/logclr", {{"saveckbox", "save"}}},
        {"/settings",
         "/ktagent/configui",
         {{"page", "4"},
          {"softwareRepository", "evil.example"},
          {"srLoginAccountName", "attacker"}}},
        {"/install",
         "/ktagent/install2",
         {{"taskId", "crosssitetask"}, {"displayName", "x"}, {"packageList", "evil.rpm"}}},
        {"/logopts",
         "/ktagent/logopts",
         {{"method", "logoptions"}, {"ktLogAgingDays", "1"}, {"ktLogPageSize", "50"}}},
        {"/folder", "/ktrepository/ktrmfolder", {{"pagenum", "1"}, {"watchfolder", folder}}},
        {"/package", "/ktrepository/createcsp", {{"page", "2"}}},
    };
    std::map<std::string, std::string> pages;
    // Both sites serve the same pages, keyed by page path.
    for (const Attack& a : attacks) pages[a.page] = autoPostPage(gw + a.route, a.fields);
    // Another loopback address is another site; another port of the same address is the same
    // site but another origin.
    const OtherSite crossSite("127.0.0.2", pages);
    const OtherSite sameSite("127.0.0.1", pages);
    ASSERT_FALSE(crossSite.base().empty());
    ASSERT_FALSE(sameSite.base().empty());

    // Captured before any post so that a clear of the log can be detected afterwards.
    const std::string logBefore =
        testsupport::readFile(root_.under("/var/spool/daltrix/ktagent/log/ktagent.log"));
    ASSERT_NE(logBefore.find("The agent started."), std::string::npos);
    for (const OtherSite* site : {&crossSite, &sameSite}) {
        for (const Attack& a : attacks) {
            const std::string from = site->base() + a.page;
            SCOPED_TRACE(from);
            ASSERT_TRUE(browser_->open(from)) << browser_->error();
            // The page posts itself; wait for the agent's answer to arrive in its place.
            bool arrived = false;
            // Polls up to 2400 times at 25 ms, about 60 seconds, until the browser is on the
            // gateway and the page has finished loading.
            for (int i = 0; i < 2400 && !arrived; ++i) {
                // Json::quote embeds the gateway base as a JavaScript string literal.
                const Json v = browser_->evaluate("location.href.indexOf(" + Json::quote(gw) +
                                                  ")===0&&document.readyState==='complete'");
                arrived = v.kind == Json::kBool && v.boolean;
                if (!arrived) std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
            ASSERT_TRUE(arrived) << browser_->error();
            const Json text = browser_->evaluate("document.body.innerText");
            // Every cross-origin post, from either site, must be refused with this text.
            EXPECT_NE(text.text.find("Access denied."), std::string::npos) << text.text;
        }
    }

    // After all the posts, each setting must still hold the value these checks expect of an
    // untouched agent.
    SmCfg settings(nullptr);
    EXPECT_EQ(settings.getValue(uString("softwareRepository")).str(), "");
    EXPECT_EQ(settings.getValue(uString("srLoginAccountName")).str(), "");
    EXPECT_EQ(settings.getValue(uString("ktLogAgingDays")).str(), "90");
    EXPECT_EQ(settings.getValue(uString("ktLogPageSize")).str(), "25");
    const std::string log =
        testsupport::readFile(root_.under("/var/spool/daltrix/ktagent/log/ktagent.log"));
    // The log must still begin with everything it held before the posts, so no clear happened.
    EXPECT_EQ(log.compare(0, logBefore.size(), logBefore), 0) << "the log was cleared";
    EXPECT_EQ(log.find("<taskid>crosssitetask"), std::string::npos) << "an install started";
    // No saved copy from a clear and no folder configuration may exist.
    EXPECT_FALSE(std::filesystem::exists(etc("logsave.htm")));
    EXPECT_FALSE(std::filesystem::exists(etc("ktrm.conf")));
}

}  // namespace
