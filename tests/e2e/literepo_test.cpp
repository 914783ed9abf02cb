// The lite repository end to end with its real outside programs (tools/literepo): the catalog
// script lists a folder of tiny packages, every built-in route renders through the installed
// stylesheets, downloads map names as the catalog says, and the inventory extension runs the
// script and the XSLT processor wrapper.
#include <sys/stat.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "tests/e2e/daemonfixture.h"
#include "tests/support/deadline.h"
#include "tests/support/tempdir.h"

namespace e2e {
namespace {

using testsupport::readFile;
using testsupport::writeFile;

class LiteToolsTest : public DaemonTest {
protected:
    void SetUp() override {
        installLiteTools(root_);
        folder_ = root_.under("/srv/repo");
        std::filesystem::create_directories(folder_ + "/tools");
        writeFile(folder_ + "/foo-1.2-3.noarch.rpm", std::string(100, 'f'));
        writeFile(folder_ + "/tools/bar-2.0.rpm.tar.gz", "bar bytes");
        writeFile(folder_ + "/tool-1.0.vlexe", "tool");
        writeFile(folder_ + "/empty-1.0.rpm", "");
        writeFile(folder_ + "/qvbavo-librpms.tar", "top install file");
        writeFile(folder_ + "/tools/qvbavo-librpms.tar", "tools install file");
        writeFile(folder_ + "/b1.xml",
                  "<bundle category=\"suite\"><name><name_xlate lang=\"en\">Suite One</name_xlate>"
                  "</name><version value=\"1.0\"/><packageList><package "
                  "fileName=\"foo-1.2-3.noarch.rpm\"/><package fileName=\"bar-2.0.rpm.tar.gz\"/>"
                  "</packageList></bundle>");
        // An empty active element first: the first one with a folder counts.
        writeFile(etc("ktrm.conf"),
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ktrmoptions version=\"2.0\">"
                  "<settings active=\"1\"></settings><settings active=\"1\">" +
                      folder_ + "</settings></ktrmoptions>");
        start({{"PATH", root_.under("/usr/bin") + ":" + ::getenv("PATH")},
               {"QVKTATIMESCALE", timeScale_}});
    }

    cgifront::Reply get(const std::string& query) {
        return request(getVars("/ktagent/cgi", query));
    }
    cgifront::Reply download(const std::string& name) {
        return request(getVars("/ktrepository/repository",
                               "legacyuri=/ktrepository/repository%3Ffile%3D" + name));
    }
    // Waits (a minute at most) until the first catalog run has written the catalog and ended.
    bool catalogBuilt() {
        return testsupport::waitUntil(
            [this] {
                const cgifront::Reply tree = get("legacyuri=/ktrepository/catalog&format=xmltree");
                return (tree.prefixFlags & 1u) != 0;
            },
            kRunWait, std::chrono::milliseconds(50));
    }
    // Waits (a minute at most) for the event log to hold a text.
    bool logShows(const std::string& text) {
        return testsupport::waitUntil([&] { return logText().find(text) != std::string::npos; },
                                      kRunWait, std::chrono::milliseconds(50));
    }

    // How long a test waits for what a catalog run does: runs come 1.2 s apart in the fast
    // catalog's tests, each a few tenths of a second of work, slower on a loaded machine.
    static constexpr std::chrono::seconds kRunWait{60};
    // The rendered page a reply hands over.
    std::string page(const cgifront::Reply& r) {
        EXPECT_EQ(r.prefixFlags & 1u, 1u) << r.header << r.body;
        return (r.prefixFlags & 1u) != 0 ? readFile(r.body) : std::string();
    }

    std::string folder_;
    // The catalog's next run comes 120 s after the last, scaled by this.
    std::string timeScale_ = "1";
};

// The catalog runs again every 1.2 s.
class FastCatalogTest : public LiteToolsTest {
protected:
    FastCatalogTest() { timeScale_ = "0.01"; }
};

TEST_F(LiteToolsTest, DownloadsMapNamesThroughTheCatalog) {
    ASSERT_TRUE(catalogBuilt());
    struct Case {
        const char* name;
        int status;
        std::string file;  // the file handed over
        const char* sent;  // the name of the Content-Disposition line
    };
    // In this order: the first install file comes before any lookup, so from the folder.
    const Case cases[] = {
        {"qvbavo-librpms.tar", 200, folder_ + "/qvbavo-librpms.tar", "qvbavo-librpms.tar"},
        {"bar-2.0.rpm.tar.gz", 200, folder_ + "/tools/bar-2.0.rpm.tar.gz", "bar-2.0.rpm.tar.gz"},
        // Install files follow the last lookup's package folder.
        {"qvbavo-librpms.tar", 200, folder_ + "/tools/qvbavo-librpms.tar", "qvbavo-librpms.tar"},
        {"foo-1.2-3.noarch.rpm", 200, folder_ + "/foo-1.2-3.noarch.rpm", "foo-1.2-3.noarch.rpm"},
        {"tool-1.0.vlexe", 200, folder_ + "/tool-1.0.vlexe", "tool-1.0.vlexe"},
        // A name ending in .rpm.tar.xml is the manifest of the .rpm.tar.gz, not a package.
        {"bar-2.0.rpm.tar.xml&x=1", 200, etc("ktrm/bar-2.0.xml"), "bar-2.0.xml"},
        {"comp.mnf", 200, etc("ktrm/comp.xml"), "comp.xml"},
        {"empty-1.0.rpm", 404, "", ""},
        {"none-1.0.rpm", 404, "", ""},
        // The failed lookup leaves no package folder: install files come from the folder again.
        {"qvbavo-librpms.tar", 200, folder_ + "/qvbavo-librpms.tar", "qvbavo-librpms.tar"},
        {"readme.txt", 404, "", ""},
    };
    writeFile(etc("ktrm/comp.xml"), "<manifest/>");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cgifront::Reply r = download(c.name);
        if (c.status != 200) {
            EXPECT_EQ(r.status(), c.status);
            EXPECT_EQ(r.body, "");
            continue;
        }
        ASSERT_EQ(r.prefixFlags & 1u, 1u) << r.header;
        EXPECT_EQ(r.body, c.file);
        // The emulated control block keeps header lines by name; each line is exact.
        const std::string size = std::to_string(std::filesystem::file_size(c.file));
        for (const std::string& line :
             {std::string("Content-Type: application/download\r\n"),
              "Content-Disposition: attachment; filename=\"" + std::string(c.sent) + "\"\r\n",
              std::string("Expires: Tue, 01 Aug 1999 12:00:00 GMT\r\n"),
              "Content-length: " + size + "\r\n"})
            EXPECT_NE(r.header.find(line), std::string::npos) << line << r.header;
    }

    // The path alone has no name; a name after "/" is served.
    cgifront::Reply bare =
        request(getVars("/ktrepository/repository", "legacyuri=/ktrepository/repository"));
    EXPECT_EQ(bare.status(), 400);
    cgifront::Reply named = request(getVars("/ktrepository/repository/tool-1.0.vlexe",
                                            "legacyuri=/ktrepository/repository/tool-1.0.vlexe"));
    EXPECT_EQ(named.body, folder_ + "/tool-1.0.vlexe");
}

// Links planted in the repository folder and the catalog directory before the catalog is built:
// the catalog script lists them, the file server never hands over what lies outside.
class PlantedLinksTest : public LiteToolsTest {
protected:
    void SetUp() override {
        const std::string folder = root_.under("/srv/repo");
        std::filesystem::create_directories(folder);
        std::filesystem::create_directories(etc("ktrm"));
        writeFile(root_.under("/secret"), "secret bytes");
        std::filesystem::create_symlink(etc("ktagent.key"), folder + "/leak-1.0-1.noarch.rpm");
        std::filesystem::create_symlink("/etc/passwd", folder + "/qvbavo-passwd");
        std::filesystem::create_symlink(root_.under("/secret"), etc("ktrm/leak.xml"));
        // A link that stays inside the folder is served like the file.
        std::filesystem::create_symlink(folder + "/foo-1.2-3.noarch.rpm",
                                        folder + "/alias-1.2-3.noarch.rpm");
        LiteToolsTest::SetUp();
    }
};

TEST_F(PlantedLinksTest, LinksLeadingOutOfTheirFolderAreNotFound) {
    ASSERT_TRUE(catalogBuilt());
    ASSERT_TRUE(std::filesystem::exists(etc("ktagent.key")));
    const std::string catalog = readFile(etc("ktrm/dtxsrcatalog.xml"));
    ASSERT_NE(catalog.find("key=\"leak-1.0-1.noarch.rpm\""), std::string::npos) << catalog;

    struct Case {
        const char* name;
        int status;
    };
    for (const Case& c : {Case{"leak-1.0-1.noarch.rpm", 404}, Case{"qvbavo-passwd", 404},
                          Case{"leak.mnf", 404}, Case{"alias-1.2-3.noarch.rpm", 200}}) {
        SCOPED_TRACE(c.name);
        cgifront::Reply r = download(c.name);
        EXPECT_EQ(r.status(), c.status) << r.header << r.body;
        if (c.status == 404) {
            EXPECT_EQ(r.body, "");
            EXPECT_EQ(r.prefixFlags & 1u, 0u);
        } else {
            // The real path checked goes over, not the link.
            EXPECT_EQ(r.body, std::filesystem::canonical(folder_ + "/foo-1.2-3.noarch.rpm"));
        }
    }
}

TEST_F(LiteToolsTest, EveryBuiltInRouteRendersTheCatalog) {
    ASSERT_TRUE(catalogBuilt());
    struct Case {
        const char* query;
        const char* type;
        std::vector<std::string> shows;
    };
    const Case cases[] = {
        {"legacyuri=/ktrepository/catalog&format=xmltree",
         "text/xml",
         {"<dtxsrcatalog status=\"ready\"",
          "<category name=\"tools\"><package "
          "key=\"bar-2.0.rpm.tar.gz\" name=\"bar\" "
          "version=\"2.0\"",
          "<bundle key=\"b1.xml\" name=\"Suite One\""}},
        {"legacyuri=/ktrepository/catalog&format=html",
         "text/html",
         {"<h1>Repository catalog</h1>", "Catalog of 4", "package=foo-1.2-3.noarch.rpm\">",
          "bundle=b1.xml\">Suite One</a>"}},
        {"legacyuri=/ktrepository/catalog&package=foo-1.2-3.noarch.rpm",
         "text/html",
         {"<h1>Package foo-1.2-3.noarch.rpm</h1>", "<td>1.2-3</td>", "<td>100</td>"}},
        {"legacyuri=/ktrepository/catalog&package=bar-2.0.rpm.tar.gz",
         "text/html",
         {"<td>tools</td>", "legacyuri=/ktrepository/repository&amp;file=bar-2.0.rpm.tar.gz\""}},
        {"legacyuri=/ktrepository/catalog&package=tool-1.0.vlexe", "text/html", {"<td>tool</td>"}},
        {"legacyuri=/ktrepository/catalog&bundle=b1.xml",
         "text/html",
         {"<h1>Bundle Suite One</h1>", "7.3.2-0", ">foo-1.2-3.noarch.rpm</a>"}},
        {"legacyuri=/ktrepository/autoupdate", "text/html", {"Automatic updates"}},
        {"legacyuri=/ktrepository/ktrmfolder", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        cgifront::Reply r = get(c.query);
        if (c.shows.empty()) {  // the folder page is sent as its body
            EXPECT_NE(r.body.find("<td id=\"current\">" + folder_ + "</td>"), std::string::npos)
                << r.body;
            continue;
        }
        EXPECT_EQ(r.headerValue("Content-Type"), c.type);
        const std::string text = page(r);
        for (const std::string& s : c.shows) EXPECT_NE(text.find(s), std::string::npos) << text;
    }
}

// A caller who may change things (read and write on OPER_READ_WRITE) gets each language's
// automatic-update page file itself, as before; any other caller the page's text without the
// line of its link to the repository folder page, and otherwise the same.
TEST_F(LiteToolsTest, AutomaticUpdatePageLinksTheFolderOnlyForOperators) {
    const std::string folderRoute = "/ktrepository/ktrmfolder";
    int languages = 0;
    for (const auto& entry : std::filesystem::directory_iterator(etc("sm/htm"))) {
        const std::string name = entry.path().filename();
        if (name.rfind("autoupdate.", 0) != 0) continue;
        ++languages;
        const std::string lang = name.substr(11, 2);
        SCOPED_TRACE(name);
        const std::string text = readFile(entry.path());
        std::string readOnly;
        int links = 0;
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = std::min(text.find('\n', at), text.size() - 1) + 1;
            const std::string line = text.substr(at, end - at);
            if (line.find(folderRoute) == std::string::npos)
                readOnly += line;
            else
                ++links;
            at = end;
        }
        ASSERT_EQ(links, 1) << text;

        struct Case {
            const char* rights;
            bool operatorPage;
        };
        for (const Case& c : {Case{kReadWriteRights, true}, Case{kReadOnlyRights, false},
                              Case{"", false}, Case{"READ_ONLY:10;OPER_READ_WRITE:01", false}}) {
            SCOPED_TRACE(c.rights);
            Vars vars = getVars("/ktagent/cgi", "legacyuri=/ktrepository/autoupdate", c.rights);
            vars.push_back({"HTTP_ACCEPT_LANGUAGE", lang + ",en;q=0.5"});
            const cgifront::Reply r = request(vars);
            EXPECT_EQ(r.status(), 200) << r.header;
            EXPECT_EQ(r.headerValue("Content-Type"), "text/html");
            if (c.operatorPage) {
                EXPECT_EQ(r.prefixFlags & 1u, 1u);
                EXPECT_EQ(r.body, std::filesystem::canonical(entry.path()));
            } else {
                EXPECT_EQ(r.prefixFlags & 1u, 0u);
                EXPECT_EQ(r.body, readOnly);
            }
        }
    }
    EXPECT_EQ(languages, 3);

    // A page past the bound of what is read for a reader is not found for them alone.
    writeFile(etc("sm/htm/autoupdate.zz.htm"), std::string(1024 * 1024 + 1, 'x'));
    for (const char* rights : {kReadWriteRights, kReadOnlyRights}) {
        Vars vars = getVars("/ktagent/cgi", "legacyuri=/ktrepository/autoupdate", rights);
        vars.push_back({"HTTP_ACCEPT_LANGUAGE", "zz"});
        EXPECT_EQ(request(vars).status(), rights == kReadWriteRights ? 200 : 404) << rights;
    }
}

// Every link of the console's header and of the lite repository's pages (catalog, bundle,
// package, automatic updates, folder), followed page by page, answers the user it is shown to:
// none is refused with the access-denied message (702). The level decides what the header
// offers; the rights decide what may be opened.
TEST_F(LiteToolsTest, EveryLinkAnswersTheUserItIsShownTo) {
    ASSERT_TRUE(catalogBuilt());
    struct User {
        const char* who;
        const char* level;
        const char* rights;
        bool folderLinked;  // some page links the repository folder page
    };
    const User users[] = {
        {"administrator", "4", kReadWriteRights, true},
        {"operator", "3", kReadWriteRights, true},
        {"read-only", "1", kReadOnlyRights, false},
        {"administrator at the host, read-only here", "4", kReadOnlyRights, false},
        {"read-only at the host, operator here", "1", kReadWriteRights, true},
        {"write right without read", "3", "READ_ONLY:10;OPER_READ_WRITE:01", false},
    };
    const std::regex href("href=\"([^\"]*)\"");
    // Pages whose links are followed further; any other link is only asked for.
    const auto crawled = [](const std::string& link) {
        return link == "/ktagent/navheader" ||
               link.find("legacyuri=/ktrepository/") != std::string::npos ||
               link == "/ktrepository/ktrmfolder";
    };
    for (const User& user : users) {
        SCOPED_TRACE(user.who);
        std::deque<std::string> queue = {
            "/ktagent/navheader",
            "/cgi-bin/ktagent/cgi?legacyuri=/ktrepository/catalog&format=html"};
        std::set<std::string> seen(queue.begin(), queue.end());
        bool folderLinked = false;
        while (!queue.empty()) {
            const std::string link = queue.front();
            queue.pop_front();
            ASSERT_EQ(link.rfind("/", 0), 0u) << link;
            const std::size_t q = link.find('?');
            Vars vars = getVars(link.substr(0, q), q == std::string::npos ? "" : link.substr(q + 1),
                                user.rights);
            vars.push_back({"HTTP_USERLEVEL", user.level});
            const cgifront::Reply r = request(vars);
            const int status = r.status();
            const bool html = r.headerValue("Content-Type") == "text/html";
            const std::string text = html && (r.prefixFlags & 1u) != 0 ? readFile(r.body) : r.body;
            // A page refused answers with the message page, whose status is 200.
            EXPECT_EQ(text.find("Message 702"), std::string::npos) << link << "\n" << text;
            // The empty package is listed but never served (not found, as above).
            EXPECT_TRUE(status == 200 || status == 307 ||
                        link.find("&file=empty-1.0.rpm") != std::string::npos)
                << link << "\n"
                << r.header << r.body;
            if (!crawled(link) || !html) continue;
            for (std::sregex_iterator m(text.begin(), text.end(), href), end; m != end; ++m) {
                std::string next = (*m)[1];
                for (std::size_t at = next.find("&amp;"); at != std::string::npos;
                     at = next.find("&amp;"))
                    next.replace(at, 5, "&");
                folderLinked =
                    folderLinked || next.find("/ktrepository/ktrmfolder") != std::string::npos;
                if (seen.insert(next).second) queue.push_back(next);
            }
        }
        EXPECT_EQ(folderLinked, user.folderLinked);
        // The walk reached every kind of page.
        for (const char* kind : {"&bundle=", "&package=", "legacyuri=/ktrepository/autoupdate",
                                 "legacyuri=/ktrepository/repository", "/ktagent/log"}) {
            bool reached = false;
            for (const std::string& link : seen)
                reached = reached || link.find(kind) != std::string::npos;
            EXPECT_TRUE(reached) << kind;
        }
    }
}

TEST_F(FastCatalogTest, CatalogRunsAgainAndReportsChanges) {
    ASSERT_TRUE(catalogBuilt());
    EXPECT_NE(logText().find("<msgid>72</msgid><severity>1</severity><data><![CDATA[Repository "
                             "Folder Path : " +
                             folder_ + "]]></data>"),
              std::string::npos);
    // The first run's change report is logged whole, right after the folder (line feeds are
    // kept as the log's line marks).
    EXPECT_TRUE(
        logShows("<msgid>73</msgid><severity>1</severity><data><![CDATA["
                 "Repository Contents have been modified: <br/>Repository is : " +
                 folder_ + "added bundle b1.xml<br/>added package bar-2.0.rpm.tar.gz<br/>"))
        << logText();

    // The next run, 120 s (scaled) after the first, reports the new package.
    writeFile(folder_ + "/new-1.0.rpm", "new");
    EXPECT_TRUE(logShows("added package new-1.0.rpm<br/>]]>")) << logText();
    EXPECT_TRUE(std::filesystem::exists(etc("ktrm/new-1.0.rpm.xml")));
}

// A run that fails is logged once, not again while the next runs fail the same way; the
// catalog stays as the last good run left it. Once a run succeeds, the next failure is logged
// again.
TEST_F(FastCatalogTest, AFailedRunIsLoggedOnceWhileItLasts) {
    ASSERT_TRUE(catalogBuilt());
    const std::string failed =
        "<msgid>77</msgid><severity>2</severity><data><![CDATA[The catalog script failed; the "
        "catalog stays as its last run left it. Exit status 1<br/>Repository is : " +
        folder_ + "<br/>not a folder: " + folder_ + "]]>";
    const auto timesLogged = [this](const std::string& text) {
        const std::string log = logText();
        int n = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    };
    // Waits (a minute at most) until the script has written its error report n times more.
    const auto runs = [this](int n) {
        const std::string report = etc("ktrm/errors.log");
        std::string last;
        return testsupport::waitUntil(
            [&] {
                struct stat st {};
                const std::string now = ::stat(report.c_str(), &st) == 0
                                            ? std::to_string(st.st_ino) + ":" +
                                                  std::to_string(st.st_mtim.tv_sec) + "." +
                                                  std::to_string(st.st_mtim.tv_nsec)
                                            : std::string();
                if (!now.empty() && now != last) {
                    if (!last.empty()) --n;
                    last = now;
                }
                return n <= 0;
            },
            kRunWait);
    };
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        std::filesystem::rename(folder_, folder_ + ".away");
        ASSERT_TRUE(logShows(failed)) << logText();
        ASSERT_TRUE(runs(3));
        EXPECT_EQ(timesLogged(failed), round) << logText();
        // The package pages answer from the last good catalog meanwhile.
        EXPECT_NE(page(get("legacyuri=/ktrepository/catalog&package=foo-1.2-3.noarch.rpm"))
                      .find("<h1>Package foo-1.2-3.noarch.rpm</h1>"),
                  std::string::npos);
        std::filesystem::rename(folder_ + ".away", folder_);
        ASSERT_TRUE(runs(2));
    }
}

// The inventory page's link to the agent's own repository reaches the catalog page (the lite
// pages answer only through their legacy address).
TEST_F(FastCatalogTest, InventoryPageLinksToTheCatalog) {
    ASSERT_TRUE(catalogBuilt());
    const std::string inventory = page(request(getVars("/ktagent/inventory", "", kReadOnlyRights)));
    const std::size_t text = inventory.find("\">The agent's own repository</a>");
    ASSERT_NE(text, std::string::npos) << inventory;
    const std::size_t href = inventory.rfind("<a href=\"", text) + 9;
    std::string link = inventory.substr(href, text - href);
    for (std::size_t at = link.find("&amp;"); at != std::string::npos; at = link.find("&amp;"))
        link.replace(at, 5, "&");
    const std::size_t query = link.find('?');
    ASSERT_NE(query, std::string::npos) << link;
    const cgifront::Reply catalog =
        request(getVars(link.substr(0, query), link.substr(query + 1), kReadOnlyRights));
    EXPECT_NE(page(catalog).find("<h1>Repository catalog</h1>"), std::string::npos);
}

TEST_F(LiteToolsTest, InventoryExtensionRunsTheOutsidePrograms) {
    ASSERT_TRUE(catalogBuilt());
    const std::string call =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><method name=\"SRExtendSoftwareInventory\" "
        "type=\"call\"><input><softwareInventory><installedSoftware><swItemList>"
        "<swItem><key>foo</key><installedVer>1.0</installedVer></swItem>"
        "<swItem><key>tool</key><installedVer>1.0</installedVer></swItem>"
        "<swItem><key>other</key><installedVer>9</installedVer></swItem>"
        "</swItemList></installedSoftware><bundle fileName=\"b1.xml\"/></softwareInventory>"
        "</input></method>";
    // Three outside programs run per call: a loaded or instrumented agent takes its time.
    cgifront::Reply r = request(postVars("/ktagent", "text/xml", call), {call}, 120000);
    ASSERT_EQ(r.status(), 200) << r.header;
    EXPECT_EQ(r.headerValue("Content-Type"), "text/xml");
    const std::string head =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><method name=\"SRExtendSoftwareInventory\" "
        "type=\"response\"><output result=\"1\"><srStamp>2009-00-09 12:49:19</srStamp>"
        "<softwareInventory>";
    EXPECT_EQ(r.body.rfind(head, 0), 0u) << r.body;
    for (const char* part :
         {"<swItem><key>foo</key><installedVer>1.0</installedVer><availableVersions>"
          "<availableVersion category=\"bundle\" value=\"1.2-3\"><package>foo-1.2-3.noarch.rpm"
          "</package><status value=\"1\"/></availableVersion></availableVersions></swItem>",
          "<availableVersion category=\"component\" value=\"1.0\"><package>tool-1.0.vlexe"
          "</package><status value=\"0\"/>",
          "<swItem><key>other</key><installedVer>9</installedVer></swItem>",
          "<bundle fileName=\"b1.xml\"><name><name_xlate lang=\"en\">Suite One</name_xlate>",
          "<swCategory name=\"suite\">", "</softwareInventory></output></method>"})
        EXPECT_NE(r.body.find(part), std::string::npos) << part << "\n" << r.body;

    // A content type with a parameter is no inventory ("0"): the programs produce nothing, and
    // the earlier caller's result is not sent again.
    cgifront::Reply none =
        request(postVars("/ktagent", "text/xml; charset=UTF-8", call), {call}, 120000);
    EXPECT_EQ(none.status(), 500);
    EXPECT_EQ(none.body, "");
    EXPECT_EQ(readFile(etc("sm/cache/appout.xml")), "0");
    EXPECT_FALSE(std::filesystem::exists(etc("sm/cache/extinv.xml")));
}

}  // namespace
}  // namespace e2e
