// The lite repository's pages in a real headless browser, through the HTTP gateway program in
// front of the real ktagent with the repository's outside programs: the folder page and its
// form, the catalog, package, bundle and automatic-update pages it links to, and the custom
// package wizard inside the console.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "foundation/hostinfo.h"
#include "tests/e2e/daemonfixture.h"
#include "tests/support/browser.h"
#include "tests/support/tempdir.h"

namespace {

using testsupport::Json;
using testsupport::readFile;
using testsupport::writeFile;

// What a loaded page holds: its text, links, form targets and whether its resources loaded.
const char kInspect[] = R"JS((function(){
  var d=document,out={text:d.body?d.body.innerText:'',links:[],targets:[],badImages:0,
    sheets:0,badSheets:0};
  d.querySelectorAll('a[href]').forEach(function(a){out.links.push(a.href);});
  d.querySelectorAll('form').forEach(function(f){out.targets.push(f.action);});
  d.querySelectorAll('img').forEach(function(i){if(!(i.complete&&i.naturalWidth>0))out.badImages++;});
  d.querySelectorAll('link[rel=stylesheet]').forEach(function(l){out.sheets++;
    try{if(!l.sheet||l.sheet.cssRules.length==0)out.badSheets++;}catch(e){out.badSheets++;}});
  out.location=location.href;
  return out;})())JS";

class LitePagesTest : public e2e::DaemonTest {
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
        e2e::installLiteTools(root_);
        folder_ = root_.under("/srv/repo");
        std::filesystem::create_directories(folder_);
        writeFile(folder_ + "/foo-1.2-3.noarch.rpm", "foo");
        writeFile(folder_ + "/b1.xml",
                  "<bundle><name><name_xlate lang=\"en\">Suite One</name_xlate></name><version "
                  "value=\"1.0\"/><packageList><package fileName=\"foo-1.2-3.noarch.rpm\"/>"
                  "</packageList></bundle>");
        writeFile(etc("ktrm.conf"),
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ktrmoptions version=\"2.0\">"
                  "<settings active=\"1\">" +
                      folder_ + "</settings></ktrmoptions>");
        start({{"PATH", root_.under("/usr/bin") + ":" + ::getenv("PATH")},
               {"QVKTATIMESCALE", "0.05"}});
        // The gateway program on a free port, with the host's default variables.
        OsUtil::ProcessOptions options;
        options.stdoutFile = root_.under("/gateway.out");
        options.stderrFile = root_.under("/gateway.err");
        // The repository folder is a page folder too, so that the package page's downloads
        // come through.
        gateway_ = OsUtil::startProcess({testsupport::binaryDir() + "/tools/httpgw/ktahttpgw", "-p",
                                         "0", "-d", etc("sm"), "-d", etc("htm"), "-d", folder_},
                                        options);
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
    }

    // Loads a page; checks that its style sheet and images loaded and that every link and form
    // target stays on the agent. Returns what it found.
    Json open(const std::string& path) {
        EXPECT_TRUE(browser_->open(base_ + path)) << browser_->error();
        return inspect(path);
    }
    Json inspect(const std::string& what) {
        const Json page = browser_->evaluate(kInspect);
        EXPECT_EQ(page.kind, Json::kObject) << what << ": " << browser_->error();
        EXPECT_GE(page["sheets"].number, 1) << what;
        EXPECT_EQ(page["badSheets"].number, 0) << what;
        EXPECT_EQ(page["badImages"].number, 0) << what;
        for (const char* kind : {"links", "targets"})
            for (const Json& url : page[kind].items)
                EXPECT_EQ(url.text.rfind(base_ + "/", 0), 0u) << what << " -> " << url.text;
        return page;
    }
    // Types a folder into the page's form and submits it.
    Json submitFolder(const std::string& folder) {
        browser_->evaluate("document.getElementById('watchfolder').value=" + Json::quote(folder) +
                           ";window.__ktaOldPage=true;document.forms[0].submit();true");
        EXPECT_TRUE(browser_->waitForNewPage()) << browser_->error();
        return inspect("after submitting " + folder);
    }
    static bool shows(const Json& page, const std::string& text) {
        return page["text"].text.find(text) != std::string::npos;
    }
    // Polls a script condition until it holds; `meanwhile` runs between tries.
    static bool waitUntil(const std::string& condition, const std::string& meanwhile = "",
                          int tries = 200) {
        for (int i = 0; i < tries; ++i) {
            const Json held = browser_->evaluate("(function(){try{return !!(" + condition +
                                                 ");}catch(e){return false;}})()");
            if (held.kind == Json::kBool && held.boolean) return true;
            if (!meanwhile.empty() && i % 10 == 9) browser_->evaluate(meanwhile + ";true");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    static std::unique_ptr<testsupport::TempDir> profile_;
    static std::unique_ptr<testsupport::Browser> browser_;
    std::string folder_;
    std::string base_;
    pid_t gateway_ = -1;
};

std::unique_ptr<testsupport::TempDir> LitePagesTest::profile_;
std::unique_ptr<testsupport::Browser> LitePagesTest::browser_;

TEST_F(LitePagesTest, FolderPageShowsAndChangesTheFolder) {
    Json page = open("/ktrepository/ktrmfolder");
    EXPECT_TRUE(shows(page, "Repository folder")) << page["text"].text;
    EXPECT_TRUE(shows(page, folder_)) << page["text"].text;

    // A folder that is no directory is refused and stays in the field.
    page = submitFolder(folder_ + "/foo-1.2-3.noarch.rpm");
    EXPECT_TRUE(shows(page, "was not saved")) << page["text"].text;
    EXPECT_NE(readFile(etc("ktrm.conf")).find(">" + folder_ + "<"), std::string::npos);

    // Another existing folder is taken: the page says from where to where, the file and the
    // event log follow.
    const std::string next = root_.under("/srv/next & more");
    std::filesystem::create_directories(next);
    page = submitFolder(next);
    EXPECT_TRUE(shows(page, "changed from \"" + folder_ + "\" to \"" + next + "\""))
        << page["text"].text;
    EXPECT_NE(readFile(etc("ktrm.conf")).find(root_.under("/srv/next &amp; more")),
              std::string::npos);
    EXPECT_NE(logText().find("Repository Folder changed from : " + folder_ + " to" + next),
              std::string::npos);

    // The same folder again: nothing changed, and nothing is said to have changed.
    page = submitFolder(next);
    EXPECT_TRUE(shows(page, "The repository folder stays \"" + next + "\": nothing changed."))
        << page["text"].text;
    EXPECT_FALSE(shows(page, "changed from")) << page["text"].text;
    EXPECT_EQ(logText().find("Repository Folder changed from : " + next), std::string::npos);
}

TEST_F(LitePagesTest, CatalogPagesLinkToEachOther) {
    // Once the first catalog run has ended, the catalog page lists the package and the bundle
    // (while the catalog is rebuilt it renders a placeholder, which this test does not lay out).
    const std::string path = "/cgi-bin/ktagent/cgi?legacyuri=/ktrepository/catalog&format=html";
    bool listed = false;
    for (int i = 0; i < 200 && !listed; ++i) {
        listed = browser_->open(base_ + path) &&
                 browser_->evaluate("document.body.innerText").text.find("Suite One") !=
                     std::string::npos;
        if (!listed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(listed) << browser_->error();
    const Json catalog = inspect("catalog page");
    EXPECT_TRUE(shows(catalog, "foo-1.2-3.noarch.rpm")) << catalog["text"].text;

    ASSERT_TRUE(
        browser_
            ->evaluate("window.__ktaOldPage=true;document.querySelector('#bundles a').click();true")
            .kind == Json::kBool);
    ASSERT_TRUE(browser_->waitForNewPage()) << browser_->error();
    Json bundle = inspect("bundle page");
    EXPECT_TRUE(shows(bundle, "Bundle Suite One")) << bundle["text"].text;

    browser_->evaluate("window.__ktaOldPage=true;document.querySelector('#bundle a').click();true");
    ASSERT_TRUE(browser_->waitForNewPage()) << browser_->error();
    Json package = inspect("package page");
    EXPECT_TRUE(shows(package, "Package foo-1.2-3.noarch.rpm")) << package["text"].text;

    Json update = open("/cgi-bin/ktagent/cgi?legacyuri=/ktrepository/autoupdate");
    EXPECT_TRUE(shows(update, "Automatic updates from this repository")) << update["text"].text;
}

// Names a repository folder may hold that mean something in a query, an address, a path, an
// expression or a header, or that hold another kind's ending before their own, and a plain one:
// the catalog page lists each, its link as the browser follows it opens the package's page (one
// through its bundle's page), and that page's Download link gives the file with its name in
// the header.
struct ListedName {
    std::string name;
    bool throughBundle;
};
const ListedName kListedNames[] = {
    {"plain-1.0-1.noarch.rpm", false},
    {"R&D tools-2.1-1.noarch.rpm", false},
    {"c#-runtime-3.0-1.noarch.rpm", false},
    {"100%-pure-1.0-1.noarch.rpm", false},
    {"pct%41-1.0-1.noarch.rpm", false},
    {"q?x-1.0-1.noarch.rpm", false},
    {"a=b;c?d-1.0-1.noarch.rpm", false},
    {"libstdc++-compat-1.0-1.noarch.rpm", false},
    {"\xC3\x9Cn\xC3\xAF"
     "c\xC3\xB8"
     "d\xC3\xA9-Paket-1.0-1.noarch.rpm",
     false},
    {"x.rpm-tools-1.0-1.noarch.rpm", false},
    {"old.tar.gz-pack-1.0-1.noarch.rpm", false},
    {"x&package=a.rpm&y-1.0-1.noarch.rpm", false},
    {"a..b-1.0-1.noarch.rpm", false},
    {"..-1.0-1.noarch.rpm", false},
    {"apo'strophe-1.0-1.noarch.rpm", false},
    {"quo\"te-1.0-1.noarch.rpm", false},
    {"back\\slash-1.0-1.noarch.rpm", false},
    {"a.mnf-1.0-1.noarch.rpm", false},
    {"x.rpm.tar.xml-1.0-1.noarch.rpm", false},
    {"old.rpm.tar.gz-x-1.0.rpm.tar.gz", false},
    {"x.vlexe-tool-1.0.vlexe", false},
    {std::string(243, 'n') + "-1.0.rpm", false},  // 251 bytes: its manifest's name 255
    {"R&D tools-2.1-1.noarch.rpm", true},
};
// Files the catalog cannot list: a name XML cannot carry, and one whose manifest's name would
// be 259 bytes.
const char kControlName[] =
    "ctl\x01"
    "char-1.0-1.noarch.rpm";
const std::string kLongName = std::string(247, 'L') + "-1.0.rpm";

class ListedNamesTest : public LitePagesTest {
protected:
    void SetUp() override {
        const std::string folder = root_.under("/srv/repo");
        std::filesystem::create_directories(folder);
        for (const ListedName& c : kListedNames) writeFile(folder + "/" + c.name, bytesOf(c.name));
        for (const std::string& name : {std::string(kControlName), kLongName})
            writeFile(folder + "/" + name, bytesOf(name));
        writeFile(folder + "/" + kBundle,
                  "<bundle><name><name_xlate lang=\"en\">Suite R&amp;D #2</name_xlate></name>"
                  "<version value=\"2\"/><packageList><package fileName=\"R&amp;D "
                  "tools-2.1-1.noarch.rpm\"/></packageList></bundle>");
        LitePagesTest::SetUp();
    }

    static constexpr const char* kBundle = "R&D bundle+1 #2.xml";

    // A file's bytes: its name, then bytes no text would hold.
    static std::string bytesOf(const std::string& name) {
        return name + std::string("\r\n\0\x7f\x80\xff", 6);
    }
    // Opens the catalog page until it lists the text (not while the catalog is rebuilt).
    bool openCatalogListing(const std::string& text) {
        const std::string path = "/cgi-bin/ktagent/cgi?legacyuri=/ktrepository/catalog&format=html";
        for (int i = 0; i < 200; ++i) {
            if (browser_->open(base_ + path) &&
                browser_->evaluate("document.body.innerText").text.find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    // The link of the selector whose text is `text`, as the page wrote it, or "<none>".
    std::string linkOf(const std::string& selector, const std::string& text) {
        return browser_
            ->evaluate("(function(){var a=" + findLink(selector, text) +
                       ";return a?a.getAttribute('href'):'<none>';})()")
            .text;
    }
    // Clicks the link of the selector whose text is `text`; the query the page wrote for it, or
    // "<none>".
    std::string follow(const std::string& selector, const std::string& text) {
        const Json href = browser_->evaluate("(function(){var a=" + findLink(selector, text) +
                                             ";if(!a)return '<none>';window.__ktaOldPage=true;"
                                             "a.click();return a.getAttribute('href');})()");
        if (href.text != "<none>") {
            EXPECT_TRUE(browser_->waitForNewPage()) << browser_->error();
        }
        return href.text;
    }
    static std::string findLink(const std::string& selector, const std::string& text) {
        return "Array.prototype.find.call(document.querySelectorAll(" + Json::quote(selector) +
               "),function(a){return a.textContent.trim()==" + Json::quote(text) + ";})";
    }
    // The bytes the page's Download link gives, as the browser fetches them, in hexadecimal
    // (or the status when it is not 200), and the answer's Content-Disposition.
    std::pair<std::string, std::string> download() {
        const Json got = browser_->evaluate(
            "(function(){var x=new XMLHttpRequest();"
            "x.open('GET',document.getElementById('download').href,false);"
            "x.overrideMimeType('text/plain; charset=x-user-defined');x.send();"
            "if(x.status!=200)return ['status '+x.status,''];var h='';"
            "for(var i=0;i<x.responseText.length;++i)"
            "h+=('0'+(x.responseText.charCodeAt(i)&255).toString(16)).slice(-2);"
            "return [h,x.getResponseHeader('Content-Disposition')];})()");
        if (got.kind != Json::kArray || got.items.size() != 2) return {browser_->error(), ""};
        return {got.items[0].text, got.items[1].text};
    }
    // The file name a Content-Disposition value gives a browser (RFC 6266: filename*, else
    // filename), or "<malformed>" when the value is not of the form the agent writes.
    std::string dispositionName(const std::string& value) {
        static const std::regex form(
            "^attachment; filename=\"((?:[ !#-\\[\\]-~]|\\\\[\"\\\\])*)\""
            "(?:; filename\\*=UTF-8''((?:[A-Za-z0-9!#$&+.^_`|~-]|%[0-9A-F]{2})+))?$");
        std::smatch m;
        if (!std::regex_match(value, m, form)) return "<malformed>";
        return browser_
            ->evaluate(
                "(function(v,q){return v?decodeURIComponent(v):q.replace(/\\\\(.)/g,'$1');})(" +
                Json::quote(m[2].str()) + "," + Json::quote(m[1].str()) + ")")
            .text;
    }
    // The status of a GET of the link as the browser sends it.
    int statusOf(const std::string& link) {
        return static_cast<int>(
            browser_
                ->evaluate("(function(){var x=new XMLHttpRequest();x.open('GET'," +
                           Json::quote(link) + ",false);x.send();return x.status;})()")
                .number);
    }
    static std::string hexOf(const std::string& bytes) {
        static const char kHex[] = "0123456789abcdef";
        std::string out;
        for (unsigned char c : bytes) out += std::string{kHex[c >> 4], kHex[c & 15]};
        return out;
    }
    // How often the event log holds the text.
    int timesLogged(const std::string& text) const {
        const std::string log = logText();
        int n = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    }
};

TEST_F(ListedNamesTest, EveryListedNameOpensItsPageAndDownloads) {
    // Every query the pages write carries its value percent-encoded byte for byte.
    const std::regex encoded(
        "^/cgi-bin/ktagent/cgi\\?legacyuri=/ktrepository/catalog&"
        "(package|bundle)=([A-Za-z0-9._~-]|%[0-9A-F]{2})+$");
    for (const ListedName& c : kListedNames) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(openCatalogListing(c.name)) << browser_->error();
        if (c.throughBundle) {
            const std::string bundleLink = follow("#bundles a", "Suite R&D #2");
            EXPECT_TRUE(std::regex_match(bundleLink, encoded)) << bundleLink;
            const Json bundle = inspect("bundle page");
            ASSERT_TRUE(shows(bundle, "Bundle Suite R&D #2")) << bundle["text"].text;
            ASSERT_TRUE(shows(bundle, std::string("File ") + kBundle)) << bundle["text"].text;
            const std::string link = follow("#bundle a", c.name);
            EXPECT_TRUE(std::regex_match(link, encoded)) << link;
        } else {
            const std::string link = follow("#packages a", c.name);
            EXPECT_TRUE(std::regex_match(link, encoded)) << link;
        }
        const Json package = inspect("package page");
        ASSERT_TRUE(shows(package, "Package " + c.name)) << package["text"].text;
        const auto [bytes, disposition] = download();
        EXPECT_EQ(bytes, hexOf(bytesOf(c.name)));
        EXPECT_EQ(dispositionName(disposition), c.name) << disposition;
    }
}

// The files the catalog cannot list are skipped, each with one event however often the catalog
// runs, and the others are listed; a package removed from the folder has no page and no
// download once the next run has listed the folder again.
TEST_F(ListedNamesTest, SkippedFilesAreLoggedOnceAndRemovedPackagesGo) {
    ASSERT_TRUE(openCatalogListing("plain-1.0-1.noarch.rpm")) << browser_->error();
    const std::string listing = browser_->evaluate("document.body.innerText").text;
    EXPECT_EQ(listing.find("char-1.0-1.noarch.rpm"), std::string::npos) << listing;
    EXPECT_EQ(listing.find(kLongName), std::string::npos);
    const std::string catalog = readFile(etc("ktrm/dtxsrcatalog.xml"));
    EXPECT_EQ(catalog.find("char-1.0-1.noarch.rpm"), std::string::npos) << catalog;
    // The listed names (one twice in the table) and the fixture's own package.
    EXPECT_NE(catalog.find("count=\"" + std::to_string(std::size(kListedNames)) + "\""),
              std::string::npos)
        << catalog;

    const std::string removed = "c#-runtime-3.0-1.noarch.rpm";
    const std::string page = linkOf("#packages a", removed);
    ASSERT_NE(page, "<none>");
    follow("#packages a", removed);
    const std::string file = browser_->evaluate("document.getElementById('download').href").text;
    EXPECT_EQ(statusOf(page), 200);
    EXPECT_EQ(statusOf(file), 200);
    ASSERT_TRUE(std::filesystem::exists(etc("ktrm/" + removed + ".xml")));

    // Removed, then reported by a later run: the skipped files were met by two runs at least.
    std::filesystem::remove(root_.under("/srv/repo/" + removed));
    bool reported = false;
    for (int i = 0; i < 1200 && !reported; ++i) {
        reported = timesLogged("removed package " + removed) > 0;
        if (!reported) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(reported) << logText();
    EXPECT_EQ(statusOf(page), 404);
    EXPECT_EQ(statusOf(file), 404);
    EXPECT_FALSE(std::filesystem::exists(etc("ktrm/" + removed + ".xml")));
    EXPECT_TRUE(openCatalogListing("plain-1.0-1.noarch.rpm"));

    const std::string where = "<br/>Repository is : " + root_.under("/srv/repo");
    EXPECT_EQ(timesLogged("skipped ctl\\x01char-1.0-1.noarch.rpm: its name holds a control "
                          "character" +
                          where),
              1)
        << logText();
    EXPECT_EQ(timesLogged("skipped " + kLongName +
                          ": its manifest's name would be 259 bytes, longer than the 255 a file "
                          "name may have in the catalog directory" +
                          where),
              1)
        << logText();
    EXPECT_EQ(timesLogged("<msgid>77</msgid><severity>2</severity>"), 2) << logText();
}

// The console's frames: the wizard's pages and frames as the browser holds them.
const char kMain[] = "frames.main.document";
const char kMainText[] = "frames.main.document.body.innerText";
const char kCheckFrame[] =
    "frames.main.document.querySelector('iframe[name=checkcat]').contentDocument";
const char kHeaderFrame[] =
    "frames.main.document.querySelector('iframe[name=top]').contentDocument";

TEST_F(LitePagesTest, CustomPackageWizardStaysInTheConsole) {
    ASSERT_TRUE(browser_->open(base_ + "/")) << browser_->error();
    const std::string console = browser_->evaluate("location.href").text;
    const std::string consoleHeld =
        "location.href==" + Json::quote(console) + "&&frames.navheader&&frames.main";

    // The navigation's link opens the wizard's first page in the console's page frame (once
    // the first catalog run has ended: followed again meanwhile).
    const std::string navLink = "frames.navheader.document.querySelector('a[href*=createcsp]')";
    ASSERT_TRUE(waitUntil(navLink));
    ASSERT_TRUE(waitUntil(std::string(kMainText) + ".indexOf('Step 1')>=0", navLink + ".click()"))
        << browser_->evaluate(kMainText).text;

    // Step 2 lists the package once the first catalog run has ended (asked again meanwhile).
    const std::string listed = std::string(kCheckFrame) +
                               ".querySelector('input[name=pkg][value=\"foo-1.2-3.noarch.rpm\"]')";
    ASSERT_TRUE(waitUntil(listed, std::string(kMain) + ".forms[0].submit()"))
        << browser_->evaluate(std::string(kCheckFrame) + ".body.innerText").text;
    EXPECT_TRUE(browser_->evaluate(std::string(kCheckFrame) + ".querySelector('table.grid')!=null")
                    .boolean);
    // A name that is not ASCII, with markup and escapes of its own, typed into the field.
    const std::string typed =
        "M\xC3\xBCller caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 <b>&amp; 100%";
    browser_->evaluate(listed + ".checked=true;" + kCheckFrame +
                       ".getElementById('cspname').value=" + Json::quote(typed) + ";" +
                       kCheckFrame + ".querySelector('input[type=submit]').click();true");

    // Step 3 replaces the wizard's page, not the console; its fields in words.
    ASSERT_TRUE(waitUntil(std::string(kMainText) + ".indexOf('Step 3')>=0"))
        << browser_->evaluate(kMainText).text;
    EXPECT_TRUE(waitUntil(consoleHeld)) << browser_->evaluate("location.href").text;
    const std::string last = browser_->evaluate(kMainText).text;
    for (const std::string& text :
         {"Name of the custom package\t" + typed, std::string("Package\tfoo-1.2-3.noarch.rpm"),
          std::string("no package file is written")})
        EXPECT_NE(last.find(text), std::string::npos) << text << "\n" << last;
    EXPECT_EQ(last.find("cspname"), std::string::npos) << last;

    // The wizard header's link starts again, still inside the console.
    ASSERT_TRUE(waitUntil(std::string(kHeaderFrame) + ".querySelector('a')"))
        << browser_->evaluate(std::string(kHeaderFrame) + ".body.innerText").text;
    browser_->evaluate(std::string(kHeaderFrame) + ".querySelector('a').click();true");
    EXPECT_TRUE(waitUntil(std::string(kMainText) + ".indexOf('Step 1')>=0"))
        << browser_->evaluate(kMainText).text;
    EXPECT_TRUE(waitUntil(consoleHeld)) << browser_->evaluate("location.href").text;
}

// Every byte of a text as %XX, as a browser's form sends what it does not keep.
std::string percentEncoded(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) out += std::string("%") + kHex[c >> 4] + kHex[c & 15];
    return out;
}

TEST_F(LitePagesTest, CustomPackageNamesComeBackAsTyped) {
    // Each name as a parameter of the wizard's last page, which shows it in its row.
    const std::string emojiAndEscapes = [] {
        std::string text;
        for (int i = 0; i < 150; ++i) text += "\xC3\xBC\xF0\x9F\x98\x80%&";
        return text;  // 600 characters, 750 as XPath counts them
    }();
    const std::vector<std::string> names = {
        "M\xC3\xBCller",  // Latin-1 letters
        "caf\xC3\xA9",
        "\xC3\x86r\xC3\xB8sk\xC3\xB8"
        "bing \xC3\xB1 \xC3\x9F \xC3\xBF \xC2\xA0\xC2\xA9",
        "\xE6\x97\xA5\xE6\x9C\xAC",  // other scripts
        "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC "
        "\xD0\xA0\xD1\x83\xD1\x81\xD1\x81\xD0\xBA\xD0\xB8\xD0\xB9 "
        "\xD7\xA2\xD7\x91\xD7\xA8\xD7\x99\xD7\xAA "
        "\xE0\xA4\xB9\xE0\xA4\xBF\xE0\xA4\xA8\xE0\xA5\x8D\xE0\xA4\xA6\xE0\xA5\x80",
        "\xF0\x9F\x98\x80 \xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD "
        "\xF0\x9F\x8F\xB3\xEF\xB8\x8F\xE2\x80\x8D\xF0\x9F\x8C\x88",          // emoji
        "<b>bold</b> & \"double\" 'single' </td></tr><script>x()</script>",  // markup
        "100% %41 %26%23xFC; &amp; &#252; a+b=c?d/e\\f;",                    // escapes of its own
        "  two  spaces  ",
        emojiAndEscapes,
    };
    std::string query;
    for (std::size_t i = 0; i < names.size(); ++i)
        query += "n" + std::to_string(10 + i) + "=" + percentEncoded(names[i]) + "&";
    // A parameter's name comes back too.
    const std::string parameter =
        "Gr\xC3\xB6\xC3\x9F"
        "e \xF0\x9F\x93\xA6";
    query += percentEncoded(parameter) + "=1";

    ASSERT_TRUE(browser_->open(base_ + "/ktrepository/createcsp?" + query)) << browser_->error();
    const Json rows = browser_->evaluate(
        "Array.prototype.map.call(document.querySelectorAll('table.paramlist tr'),"
        "function(r){return [r.cells[0].textContent, r.cells[1].textContent];})");
    ASSERT_EQ(rows.kind, Json::kArray) << browser_->error();
    // Rows come in the byte order of the names.
    ASSERT_EQ(rows.items.size(), names.size() + 1);
    EXPECT_EQ(rows.items[0].items[0].text, parameter);
    EXPECT_EQ(rows.items[0].items[1].text, "1");
    for (std::size_t i = 0; i < names.size(); ++i) {
        const Json& row = rows.items[i + 1];
        EXPECT_EQ(row.items[0].text, "n" + std::to_string(10 + i));
        EXPECT_EQ(row.items[1].text, names[i]) << i;
    }
}

}  // namespace
