// The real ktagent process end to end: start-up, the request road through the stand-in front
// end, the lite repository's routes and the stop on a signal.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>
#include <vector>

#include "foundation/hostinfo.h"
#include "foundation/paths.h"
#include "foundation/profile.h"
#include "foundation/smcfg.h"
#include "tests/e2e/daemonfixture.h"
#include "tests/support/tempdir.h"

namespace e2e {
namespace {

using testsupport::readFile;
using testsupport::writeFile;

// A process that exists and is no zombie (the daemon's parent is gone; init reaps it).
bool running(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Position of `what` in `text`, npos-safe for ordering checks.
std::size_t at(const std::string& text, const std::string& what) { return text.find(what); }

TEST_F(DaemonTest, StartsInOrderAndAnswersTheStatusQuery) {
    const std::string oldLog = root_.under("/old/ktagent.log");
    WritePrivateProfileString("KTA", "MigrateLogPath", oldLog.c_str(), etc("ktagent.ini").c_str());
    start();

    // Whatever the method and path, the status query gets the status line alone.
    for (const Vars& vars :
         {getVars("/ktagent/anything", "getdwpstatus"), postVars("/cimom", "text/xml", "<x/>")}) {
        Vars v = vars;
        if (v[0].second == "POST") v.push_back({"QUERY_STRING", "getdwpstatus=1"});
        cgifront::Reply r = request(v, {"<x/>"});
        EXPECT_EQ(r.status(), 200);
        EXPECT_EQ(r.headerValue("WebAppStatus"), "1");
        EXPECT_EQ(r.body, "");
    }

    const std::string log = logText();
    EXPECT_NE(at(log, "<msgid>60</msgid>"), std::string::npos);
    EXPECT_NE(at(log, "<![CDATA[7.3.2-0]]>"), std::string::npos);
    // The old log that cannot be migrated, then the start, then the lite repository's state.
    EXPECT_LT(at(log, "<msgid>302</msgid>"), at(log, "<msgid>60</msgid>"));
    EXPECT_NE(at(log, oldLog), std::string::npos);
    EXPECT_LT(at(log, "<msgid>60</msgid>"), at(log, "<msgid>76</msgid>"));
    EXPECT_EQ(syslogText(), "ktagent: Type: 4 - Event ID: 1073741884 \n");

    const std::string ini = etc("ktagent.ini");
    char value[512];
    GetPrivateProfileString("KTA", "AgentLogPath", "", value, sizeof value, ini.c_str());
    EXPECT_EQ(std::string(value), root_.under("/var/spool/daltrix/ktagent/log/ktagent.log"));
    GetPrivateProfileString("KTA", "MsgTblPath", "", value, sizeof value, ini.c_str());
    EXPECT_EQ(std::string(value), etc("ktagent.msg"));

    SmCfg settings(nullptr);
    EXPECT_EQ(settings.getValue("ktLogAgingDays").str(), "90");
    EXPECT_EQ(settings.getValue("ktLogPageSize").str(), "25");

    // Files made after start-up are private to the agent.
    struct stat st;
    ASSERT_EQ(::stat(etc("ktagent.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST_F(DaemonTest, DispatchesWhatNoBuiltInRouteTakes) {
    start();

    writeFile(etc("sm/images/logo.gif"), "GIF");
    cgifront::Reply file = request(getVars("/images/logo.gif"));
    EXPECT_EQ(file.prefixFlags & 1u, 1u);
    EXPECT_EQ(file.body, std::filesystem::canonical(etc("sm/images/logo.gif")));

    cgifront::Reply page = request(getVars("/ktagent/nothing"));
    EXPECT_EQ(page.status(), 200);
    EXPECT_EQ(page.headerValue("Content-type"), "text/html");
    EXPECT_NE(page.body.find("/ktagent/nothing"), std::string::npos);

    const std::string call =
        "<?xml version=\"1.0\"?><method name=\"NoSuchMethod\" type=\"call\"></method>";
    cgifront::Reply xml = request(postVars("/ktagent", "text/xml", call), {call});
    EXPECT_EQ(xml.status(), 405);
    EXPECT_NE(xml.body.find("<method"), std::string::npos);

    cgifront::Reply c = request(cimCallVars(kUnknownCimCall), {kUnknownCimCall});
    EXPECT_EQ(c.status(), 405);
    EXPECT_NE(c.body.find("<SIMPLERSP>"), std::string::npos) << c.body;
    EXPECT_NE(c.body.find("CODE=\"17\""), std::string::npos);

    // The folder page needs OPER_READ_WRITE also while the lite repository is off.
    cgifront::Reply denied = request(getVars("/ktrepository/ktrmfolder", "", kReadOnlyRights));
    EXPECT_NE(logText().find("<msgid>702</msgid>"), std::string::npos) << denied.body;
}

// Message pages asked for from many clients at once, once the data files are old enough to be
// kept parsed: every page is the one a lone request gets, also after the message file was
// replaced (and parsed again) while the daemon runs.
TEST_F(DaemonTest, MessagePagesFromManyClientsAtOnceAreWhole) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));  // the laid-out files settle
    start();
    const char* const queries[] = {"messageId=701", "messageId=702", "messageId=706&%251=x",
                                   "messageId=999999"};
    std::vector<std::string> expected;
    for (const char* q : queries) {
        const cgifront::Reply alone = request(getVars("/ktagent/msg", q, kReadOnlyRights));
        ASSERT_EQ(alone.status(), 200) << q;
        expected.push_back(alone.body);
    }
    auto askAll = [&](int threads, int rounds) {
        std::atomic<int> wrong{0};
        std::vector<std::thread> clients;
        for (int t = 0; t < threads; ++t)
            clients.emplace_back([&, t] {
                for (int r = 0; r < rounds; ++r) {
                    const std::size_t which = static_cast<std::size_t>(t + r) % expected.size();
                    const cgifront::Reply reply =
                        request(getVars("/ktagent/msg", queries[which], kReadOnlyRights));
                    if (reply.status() != 200 || reply.body != expected[which]) ++wrong;
                }
            });
        for (std::thread& c : clients) c.join();
        return wrong.load();
    };
    EXPECT_EQ(askAll(8, 12), 0);

    // A new message file with the same messages: parsed again, the same pages.
    std::string table = readFile(etc("ktagent.msg"));
    const std::string::size_type close = table.rfind("</");
    ASSERT_NE(close, std::string::npos);
    writeFile(etc("ktagent.msg.new"), table.insert(close, "<!-- changed -->\n"));
    std::filesystem::rename(etc("ktagent.msg.new"), etc("ktagent.msg"));
    const cgifront::Reply after = request(getVars("/ktagent/msg", queries[0], kReadOnlyRights));
    EXPECT_EQ(after.status(), 200);
    EXPECT_EQ(askAll(8, 4), 0);
    ASSERT_EQ(stop() & 0x7f, 0);
    EXPECT_EQ(logText().find("<msgid>703</msgid>"), std::string::npos);
}

TEST_F(DaemonTest, StylesheetProblemsGoToTheEventLogNotToStandardError) {
    std::filesystem::remove(etc("sm/xsl/msg.xsl"));
    start();
    request(getVars("/ktagent/msg", "messageId=701"));
    writeFile(etc("sm/xsl/msg.xsl"), "<xsl:stylesheet version='1.0'");  // not well-formed
    request(getVars("/ktagent/msg", "messageId=701"));
    writeFile(etc("sm/xsl/msg.xsl"),
              "<xsl:stylesheet version=\"1.0\" "
              "xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
              "<xsl:template match=\"/\"><xsl:value-of select=\"(\"/>"
              "</xsl:template></xsl:stylesheet>");
    request(getVars("/ktagent/msg", "messageId=701"));
    ASSERT_EQ(stop() & 0x7f, 0);
    EXPECT_EQ(stderrText(), "");
    const std::string log = logText();
    EXPECT_NE(log.find("<msgid>703</msgid>"), std::string::npos);
    EXPECT_NE(log.find(etc("sm/xsl/msg.xsl")), std::string::npos);
    EXPECT_NE(log.find("whitespace expected"), std::string::npos);
}

// A stylesheet whose template writes `body` (XSLT) with the given output method and parameters.
std::string stylesheet(const char* method, const std::vector<const char*>& params,
                       const std::string& body) {
    std::string text =
        "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
        "<xsl:output method=\"" +
        std::string(method) + "\"/>";
    for (const char* p : params) text += "<xsl:param name=\"" + std::string(p) + "\"/>";
    return text + "<xsl:template match=\"/\">" + body + "</xsl:template></xsl:stylesheet>";
}

// The lite repository on: a folder named by ktrm.conf, a catalog, a manifest, a bundle and the
// catalog stylesheets, which show their input's root and their parameters. The catalog script is
// a stub that records its arguments and the environment the agent hands down; while the file
// "hold" exists it runs until "release" appears, so the catalog stays busy.
class LiteRepositoryTest : public DaemonTest {
protected:
    void SetUp() override {
        folder_ = root_.under("/srv/repo folder;'x'");
        std::filesystem::create_directories(folder_ + "/sub");
        writeFile(etc("ktrm.conf"),
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ktrmoptions version=\"2.0\">"
                  "<settings active=\"0\">/nowhere</settings><settings active=\"1\">" +
                      folder_ + "</settings></ktrmoptions>");
        writeFile(etc("ktrm/dtxsrcatalog.xml"),
                  "<dtxsrcatalog><dtx_package key=\"pkg.rpm\" keyabs=\"" + folder_ +
                      "/sub/\"/><dtx_package key=\"it's &quot;caf&#xE9;&quot;.rpm\" "
                      "keyabs=\"" +
                      folder_ + "/sub/\"/><dtx_package key=\"back\\slash.rpm\" keyabs=\"" +
                      folder_ + "/sub/\"/></dtxsrcatalog>");
        writeFile(folder_ + "/sub/pkg.rpm", "package bytes");
        writeFile(etc("ktrm/foo-1.0.rpm.xml"), "<manifest name=\"foo\"/>");
        writeFile(etc("sm/xsl/ktrm_dtxsrcatalog-package.xsl"),
                  "<xsl:stylesheet version=\"1.0\" "
                  "xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\"><xsl:output "
                  "method=\"html\"/><xsl:template match=\"/\"><p><xsl:value-of "
                  "select=\"manifest/@name\"/></p></xsl:template></xsl:stylesheet>");
        writeFile(etc("ktrm/bundle-a.xml"), "<bundle/>");
        writeFile(etc("dummy.xml"), "<placeholder/>");
        writeFile(etc("sm/xsl/ktrm_catxmltree.xsl"),
                  stylesheet("xml", {}, "<tree><xsl:value-of select=\"name(/*)\"/></tree>"));
        writeFile(etc("sm/xsl/ktrm_dtxsrcatalog.xsl"),
                  stylesheet("html", {"operator", "is_locked"},
                             "<p><xsl:value-of select=\"concat('[', name(/*), '|', $operator, "
                             "'|', $is_locked, ']')\"/></p>"));
        writeFile(etc("sm/xsl/ktrm_dtxsrcatalog-bundle.xsl"),
                  stylesheet("html", {"operator", "zaphversion", "key"},
                             "<p><xsl:value-of select=\"concat('[', name(/*), '|', $operator, "
                             "'|', $zaphversion, '|', $key, ']')\"/></p>"));
        std::filesystem::create_directories(etc("sm/python"));
        bin_ = root_.under("/stubbin");
        const std::string hold = root_.under("/hold"), release = root_.under("/release");
        const std::string args = root_.under("/script-args"), env = root_.under("/script-env");
        // Held, it waits for the release (a minute at most); its record goes into place when
        // whole, the environment last.
        const std::string held = "if [ -e " + hold + " ]; then n=0; while [ ! -e " + release +
                                 " ] && [ $n -lt 1200 ]; do sleep 0.05; n=$((n+1)); done; fi\n";
        const std::string record = "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + args +
                                   ".tmp\nenv > " + env + ".tmp\nmv " + args + ".tmp " + args +
                                   "\nmv " + env + ".tmp " + env + "\n";
        root_.writeScript("/stubbin/python",
                          "#!/bin/sh\n"
                          "if [ \"$1\" = ktrml_extinv_xsl.py ]; then echo '<xsl/>'; exit 0; fi\n" +
                              held + record + "exit 1\n");
        // The XSLT processor stub writes the extended inventory named after -OUT.
        root_.writeScript(
            "/usr/java/jre1.6.0_12/bin/java",
            "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + root_.under("/java-args") +
                "\nwhile [ $# -gt 1 ]; do [ \"$1\" = -OUT ] && echo "
                "'<?xml version=\"1.0\"?><softwareInventory><x/></softwareInventory>' "
                "> \"$2\"; shift; done\nexit 0\n");
        start({{"PATH", bin_ + ":" + ::getenv("PATH")},
               {"LD_LIBRARY_PATH", "/x"},
               {"QVKTAINSTALLSELFONLY", "yes"},
               {"QVKTAVERSION", "old"}});
    }

    cgifront::Reply get(const std::string& query, const std::string& rights = kReadWriteRights) {
        return request(getVars("/ktagent/cgi", query, rights));
    }

    // Waits until the catalog monitor's run has ended: the tree request no longer says busy.
    bool catalogIdle() {
        for (int i = 0; i < 400; ++i) {
            if (get(kTree).body.find("status=\"busy\"") == std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    static constexpr const char* kTree = "legacyuri=/ktrepository/catalog&format=xmltree";
    static constexpr const char* kPage = "legacyuri=/ktrepository/catalog&format=html";

    std::string folder_;
    std::string bin_;
};

TEST_F(LiteRepositoryTest, MonitorGetsTheFolderAsOneArgumentAndTheAgentsEnvironment) {
    ASSERT_TRUE(waitForPath(root_.under("/script-env"), 20000));
    EXPECT_EQ(readFile(root_.under("/script-args")),
              "ktrml_create_catalog.py\n" + folder_ + "\n" + etc("ktrm") + "\n");
    const std::string env = readFile(root_.under("/script-env"));
    EXPECT_NE(env.find("QVKTAINSTALLBYKTA=yes\n"), std::string::npos);
    EXPECT_NE(env.find("QVKTAVERSION=7.3.2-0\n"), std::string::npos);
    EXPECT_NE(env.find("QVKTRMLITE=" + folder_ + "\n"), std::string::npos);
    for (const char* gone : {"LD_LIBRARY_PATH=", "QVKTAINSTALLSELFONLY=", "QVKTADONOTFORK="})
        EXPECT_EQ(env.find(gone), std::string::npos) << gone;
    EXPECT_NE(logText().find("<msgid>72</msgid>"), std::string::npos);
    // The script ended with status 1 and wrote nothing: no change event, and the failure.
    EXPECT_EQ(logText().find("<msgid>73</msgid>"), std::string::npos);
    const std::string failed =
        "<msgid>77</msgid><severity>2</severity><data><![CDATA[The catalog script failed; the "
        "catalog stays as its last run left it. Exit status 1<br/>Repository is : " +
        folder_ + "]]></data>";
    bool logged = false;
    for (int i = 0; i < 400 && !logged; ++i) {
        logged = logText().find(failed) != std::string::npos;
        if (!logged) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(logged) << logText();
}

TEST_F(LiteRepositoryTest, FileDownloadsAndTheirRefusals) {
    cgifront::Reply ok = get("legacyuri=/ktrepository/repository%3Ffile%3Dpkg.rpm");
    EXPECT_EQ(ok.status(), 200);
    EXPECT_EQ(ok.prefixFlags & 1u, 1u);
    EXPECT_EQ(ok.body, folder_ + "/sub/pkg.rpm");
    EXPECT_EQ(ok.headerValue("Content-Disposition"), "attachment; filename=\"pkg.rpm\"");
    EXPECT_EQ(ok.headerValue("Content-length"), "13");

    // Names that need more than a quoted plain name: its ASCII fallback with the quotes and
    // backslashes escaped and "_" for each other character, and the name itself as UTF-8.
    struct Named {
        const char* name;
        const char* query;
        const char* disposition;
    };
    for (const Named& c :
         {Named{"it's \"caf\xC3\xA9\".rpm",
                "legacyuri=/ktrepository/repository&file=it's%20%22caf%C3%A9%22.rpm",
                "attachment; filename=\"it's \\\"caf_\\\".rpm\"; "
                "filename*=UTF-8''it%27s%20%22caf%C3%A9%22.rpm"},
          Named{"back\\slash.rpm", "legacyuri=/ktrepository/repository%3Ffile%3Dback%5Cslash.rpm",
                "attachment; filename=\"back\\\\slash.rpm\"; "
                "filename*=UTF-8''back%5Cslash.rpm"}}) {
        writeFile(folder_ + "/sub/" + c.name, "named");
        cgifront::Reply r = get(c.query);
        EXPECT_EQ(r.body, folder_ + "/sub/" + c.name) << c.query << r.header;
        EXPECT_EQ(r.headerValue("Content-Disposition"), c.disposition);
    }

    struct Case {
        const char* query;
        int status;
    };
    // Files a name must not reach: beside the catalog directory, cut short at a NUL, and one
    // whose name would break the reply head.
    writeFile(etc("secret.xml"), "<secret/>");
    writeFile(etc("ktrm/pkg-1.0.rpm.xml"), "<manifest/>");
    writeFile(etc("ktrm/a\r\nX: y.xml"), "<manifest/>");
    for (const Case& c :
         {Case{"legacyuri=/ktrepository/repository%3Ffile%3Dnone.rpm", 404},
          Case{"legacyuri=/ktrepository/repository%3Ffile%3D..%2Fx.rpm", 404},
          Case{"legacyuri=/ktrepository/repository%3Ffile%3D..%2Fsecret.mnf", 404},
          Case{"legacyuri=/ktrepository/repository/dl&file=..%2Fsecret.mnf", 404},
          Case{"legacyuri=/ktrepository/repository%3Ffile%3Da'b.rpm", 404},
          Case{"legacyuri=/ktrepository/repository/dl&file=pkg-1.0.rpm.xml%00.mnf", 404},
          Case{"legacyuri=/ktrepository/repository/dl&file=a%0D%0AX:%20y.mnf", 404},
          Case{"legacyuri=/ktrepository/repository", 400}}) {
        const std::string legacy = c.query + std::strlen("legacyuri=");
        const std::string path = legacy.substr(0, legacy.find_first_of("%&"));
        cgifront::Reply r = request(getVars(path, c.query));
        EXPECT_EQ(r.status(), c.status) << c.query;
        EXPECT_EQ(r.body, "") << c.query;
    }
    // The same forms with plain names are served.
    for (const char* query : {"legacyuri=/ktrepository/repository%3Ffile%3Dpkg-1.0.rpm.mnf",
                              "legacyuri=/ktrepository/repository/dl&file=pkg-1.0.rpm.mnf"}) {
        const std::string legacy = query + std::strlen("legacyuri=");
        cgifront::Reply r = request(getVars(legacy.substr(0, legacy.find_first_of("%&")), query));
        EXPECT_EQ(r.body, etc("ktrm/pkg-1.0.rpm.xml")) << query;
    }
}

TEST_F(LiteRepositoryTest, CatalogPagesRenderIntoFilesOfTheirOwn) {
    cgifront::Reply first = get("legacyuri=/ktrepository/catalog&package=foo-1.0.rpm");
    cgifront::Reply second = get("legacyuri=/ktrepository/catalog&package=foo-1.0.rpm");
    ASSERT_EQ(first.prefixFlags & 1u, 1u) << first.header << first.body;
    EXPECT_EQ(first.headerValue("Content-Type"), "text/html");
    EXPECT_NE(first.body, second.body) << "each request renders into its own file";
    EXPECT_EQ(first.body.rfind(etc("sm/cache/ktrmpages/page"), 0), 0u) << first.body;
    EXPECT_NE(readFile(first.body).find("foo"), std::string::npos);

    // The name is a query parameter: decoded, and ended by the next one.
    cgifront::Reply coded = get("legacyuri=/ktrepository/catalog&package=fo%6F-1.0.rpm&x=1");
    ASSERT_EQ(coded.prefixFlags & 1u, 1u) << coded.header << coded.body;
    EXPECT_NE(readFile(coded.body).find("foo"), std::string::npos);

    // Names with a path in them (also once decoded) never reach a file name, nor does a NUL.
    writeFile(root_.under("/secret.rpm.xml"), "<manifest name=\"secret\"/>");
    for (const char* query :
         {"legacyuri=/ktrepository/catalog&package=../../../../../secret.rpm",
          "legacyuri=/ktrepository/catalog&package=%2E%2E%2F%2E%2E%2F%2E%2E%2F%2E%2E%2F%2E%2E%2F"
          "secret.rpm",
          "legacyuri=/ktrepository/catalog&bundle=../../x",
          "legacyuri=/ktrepository/catalog&bundle=..%2F..%2Fx",
          "legacyuri=/ktrepository/catalog&package=foo-1.0.rpm%00.x",
          "legacyuri=/ktrepository/catalog&package=nothing.rpm"}) {
        cgifront::Reply r = get(query);
        EXPECT_EQ(r.status(), 404) << query;
        EXPECT_EQ(r.body, "") << query;
    }
    EXPECT_FALSE(std::filesystem::exists(etc("sm/cache/../../../../secret.rpm.xml.htm")));

    // A bundle that is not well-formed fails its rendering; the parser's message goes to the
    // event log, not to the agent's standard error.
    writeFile(etc("ktrm/broken.xml"), "<bundle><b></bundle>");
    EXPECT_EQ(get("legacyuri=/ktrepository/catalog&bundle=broken.xml").status(), 404);
    EXPECT_EQ(get("legacyuri=/ktrepository/catalog&bundle=missing.xml").status(), 404);
    EXPECT_NE(logText().find("Fatal Error"), std::string::npos);
    EXPECT_EQ(stderrText(), "");
}

TEST_F(LiteRepositoryTest, CatalogTreePageAndBundleOnceTheCatalogIsBuilt) {
    ASSERT_TRUE(catalogIdle());
    // Renderings past their lifetime go when the next one is made; younger ones stay.
    const std::string pages = etc("sm/cache/ktrmpages/");
    writeFile(pages + "pageaged.htm", "aged");
    std::filesystem::last_write_time(
        pages + "pageaged.htm",
        std::filesystem::file_time_type::clock::now() - std::chrono::minutes(11));
    writeFile(pages + "pageyoung.htm", "young");

    struct Case {
        const char* query;
        const char* type;
        const char* content;
        const char* rights = kReadWriteRights;
    };
    // "operator" says whether the caller may open the repository folder page the pages link to.
    for (const Case& c : {
             Case{kTree, "text/xml", "<tree>dtxsrcatalog</tree>"},
             Case{kPage, "text/html", "[dtxsrcatalog|true|]"},
             Case{kPage, "text/html", "[dtxsrcatalog|false|]", kReadOnlyRights},
             Case{"legacyuri=/ktrepository/catalog%3Fformat%3Dhtml", "text/html",
                  "[dtxsrcatalog|true|]"},
             Case{"legacyuri=/ktrepository/catalog&bundle=bundle-a.xml", "text/html",
                  "[bundle|true|7.3.2-0|bundle-a.xml]"},
             Case{"legacyuri=/ktrepository/catalog%3Fbundle%3Dbundle-a.xml", "text/html",
                  "[bundle|false|7.3.2-0|bundle-a.xml]", kReadOnlyRights},
         }) {
        SCOPED_TRACE(c.query);
        cgifront::Reply r = get(c.query, c.rights);
        ASSERT_EQ(r.prefixFlags & 1u, 1u) << r.header << r.body;
        EXPECT_EQ(r.headerValue("Content-Type"), c.type);
        EXPECT_EQ(r.body.rfind(pages + "page", 0), 0u) << r.body;
        EXPECT_NE(readFile(r.body).find(c.content), std::string::npos) << readFile(r.body);
    }
    EXPECT_FALSE(std::filesystem::exists(pages + "pageaged.htm"));
    EXPECT_TRUE(std::filesystem::exists(pages + "pageyoung.htm"));

    // The automatic-update page of the caller's language, whether it exists or not.
    Vars german = getVars("/ktagent/cgi", "legacyuri=/ktrepository/autoupdate");
    german.push_back({"HTTP_ACCEPT_LANGUAGE", "de-de,en;q=0.5"});
    cgifront::Reply update = request(german);
    EXPECT_EQ(update.prefixFlags & 1u, 1u);
    EXPECT_EQ(update.headerValue("Content-Type"), "text/html");
    EXPECT_EQ(update.body, etc("sm/htm/autoupdate.de.htm"));
    // One that a link leads out of the page folder is not handed over.
    std::filesystem::create_symlink(etc("ktagent.key"), etc("sm/htm/autoupdate.it.htm"));
    german.back().second = "it";
    cgifront::Reply linked = request(german);
    EXPECT_EQ(linked.prefixFlags & 1u, 0u) << linked.body;
    EXPECT_EQ(linked.status(), 404);

    // A tree that cannot be rendered is no 404: the request goes on to the dispatch.
    std::filesystem::remove(etc("sm/xsl/ktrm_catxmltree.xsl"));
    cgifront::Reply dispatched = get(kTree);
    EXPECT_EQ(dispatched.status(), 200) << dispatched.header;
    EXPECT_EQ(dispatched.prefixFlags & 1u, 0u);
    EXPECT_EQ(dispatched.body.find("<tree>"), std::string::npos);
}

// The catalog script still runs: the tree and page requests answer for the catalog being rebuilt.
class BusyCatalogTest : public LiteRepositoryTest {
protected:
    void SetUp() override {
        writeFile(root_.under("/hold"), "");
        LiteRepositoryTest::SetUp();
    }
    void TearDown() override { releaseCatalog(); }
    void releaseCatalog() {
        writeFile(root_.under("/release"), "");
        EXPECT_TRUE(waitForPath(root_.under("/script-env"), 20000));
    }
};

TEST_F(BusyCatalogTest, TreeAndPageAnswerForTheRebuild) {
    cgifront::Reply tree = get(kTree);
    EXPECT_EQ(tree.status(), 200);
    EXPECT_EQ(tree.headerValue("Content-type"), "text/xml");
    EXPECT_EQ(tree.body, "<dtxsrcatalog status=\"busy\"></dtxsrcatalog>");

    cgifront::Reply stamped = get(std::string(kTree) + "&version=2");
    EXPECT_EQ(stamped.headerValue("Content-type"), "text/xml");
    EXPECT_TRUE(std::regex_match(
        stamped.body, std::regex("<dtxsrcatalog status=\"busy\" stamp=\"\\d{4}-\\d\\d-\\d\\d "
                                 "\\d\\d:\\d\\d:\\d\\d\"/>")))
        << stamped.body;

    // The page renders the placeholder catalog, marked as locked.
    cgifront::Reply page = get(kPage);
    ASSERT_EQ(page.prefixFlags & 1u, 1u) << page.header << page.body;
    EXPECT_NE(readFile(page.body).find("[placeholder|true|true]"), std::string::npos)
        << readFile(page.body);

    // The inventory extension answers the busy page (busyinv.xsl) and runs neither program:
    // the caller's inventory marked busy, sent as the reply body.
    const std::string call =
        "<method name=\"SRExtendSoftwareInventory\" type=\"call\"><input><softwareInventory>"
        "<installedSoftware/></softwareInventory></input></method>";
    cgifront::Reply busy = request(postVars("/ktagent", "text/xml", call), {call});
    EXPECT_EQ(busy.prefixFlags & 1u, 0u) << busy.header << busy.body;
    EXPECT_EQ(busy.headerValue("Content-Type"), "text/html");
    EXPECT_TRUE(std::regex_match(
        busy.body,
        std::regex("<\\?xml version=\"1.0\" encoding=\"UTF-8\"\\?><method "
                   "name=\"SRExtendSoftwareInventory\" type=\"response\"><output result=\"1\">"
                   "<softwareInventory><installedSoftware/><busy repository=\"[^\"]+\" "
                   "created_dt=\"\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\"/>"
                   "</softwareInventory></output></method>")))
        << busy.body;
    EXPECT_EQ(readFile(etc("sm/cache/busyresp.xml")), busy.body);
    EXPECT_FALSE(std::filesystem::exists(root_.under("/java-args")));

    // Callers at the same time each get their own inventory back.
    constexpr int kCallers = 4, kRounds = 6;
    std::vector<std::string> wrong(kCallers);
    std::vector<std::thread> callers;
    for (int t = 0; t < kCallers; ++t) {
        callers.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                const std::string key = "caller" + std::to_string(t) + "-" + std::to_string(round);
                const std::string mine =
                    "<method name=\"SRExtendSoftwareInventory\" type=\"call\"><input>"
                    "<softwareInventory><key>" +
                    key + "</key></softwareInventory></input></method>";
                cgifront::Reply r = request(postVars("/ktagent", "text/xml", mine), {mine});
                // What the web host sends: the body, or the file handed over, read now.
                const std::string sent = (r.prefixFlags & 1u) ? readFile(r.body) : r.body;
                if (sent.find("<softwareInventory><key>" + key + "</key><busy ") ==
                    std::string::npos)
                    wrong[t] = key + " got: " + sent;
            }
        });
    }
    for (std::thread& c : callers) c.join();
    for (const std::string& w : wrong) EXPECT_EQ(w, "");

    releaseCatalog();
    ASSERT_TRUE(catalogIdle());
    EXPECT_NE(readFile(get(kPage).body).find("[dtxsrcatalog|true|]"), std::string::npos);
}

TEST_F(LiteRepositoryTest, RepositoryMethodsAndTheAgentsOwnCalls) {
    ASSERT_TRUE(catalogIdle());  // while busy the extension answers the busy page
    const std::string version = "<method name=\"srgetversion\" type=\"call\"/>";
    for (const char* type : {"text/xml", "application/xml; charset=UTF-8"}) {
        cgifront::Reply v = request(postVars("/ktagent", type, version), {version});
        EXPECT_EQ(v.body,
                  "<method name=\"SRGetVersion\" type=\"response\"><output result=\"1\">"
                  "<version>7.3.2-0</version></output></method>")
            << type;
        EXPECT_EQ(v.body.size(), 107u);
    }

    // The inventory extension runs the two outside programs and wraps their result.
    const std::string call =
        "<method name=\"SRExtendSoftwareInventory\" type=\"call\">100%</method>";
    cgifront::Reply e = request(postVars("/ktagent", "text/xml", call), {call});
    EXPECT_EQ(e.body,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><method "
              "name=\"SRExtendSoftwareInventory\" type=\"response\"><output result=\"1\">"
              "<srStamp>2009-00-09 12:49:19</srStamp><softwareInventory><x/></softwareInventory>"
              "</output></method>");
    EXPECT_EQ(readFile(etc("sm/cache/appout.xml")), call);
    EXPECT_EQ(readFile(etc("sm/cache/int_extinv.xsl")), "<xsl/>\n");
    EXPECT_NE(readFile(root_.under("/java-args")).find("-in\n" + etc("ktrm/dtxsrcatalog.xml")),
              std::string::npos);

    // Another method goes on to the ordinary dispatch.
    const std::string other = "<method name=\"NoSuchMethod\" type=\"call\"/>";
    cgifront::Reply o = request(postVars("/ktagent", "text/xml", other), {other});
    EXPECT_EQ(o.status(), 405);

    // The folder page through the lite route needs OPER_READ_WRITE: a read-only caller gets
    // the access-denied page, as on the registered route.
    for (const char* rights : {kReadOnlyRights, "READ_ONLY:11"}) {
        cgifront::Reply denied = get("legacyuri=/ktrepository/ktrmfolder", rights);
        EXPECT_EQ(denied.headerValue("Content-type"), "text/html") << rights << denied.header;
        EXPECT_NE(denied.body.find("Access denied."), std::string::npos) << rights << denied.body;
    }
    EXPECT_NE(logText().find("<msgid>702</msgid>"), std::string::npos);
}

// What a killed run left of its temporary files goes at start-up, from every folder the agent
// makes them in (the log cut's copy, the saved log's copy, a body in flight, files written beside
// the ones they replace); other files stay, and so does a settings save ktasetup may be making
// now. The names are made by the writers' own functions, so that a writer renaming its files
// without the sweep following shows here.
TEST_F(DaemonTest, StartUpRemovesWhatAKilledRunLeft) {
    const std::string temp = root_.under("/var/spool/daltrix/ktagent/temp/");
    const std::string log = root_.under("/var/spool/daltrix/ktagent/log/");
    const std::string data = root_.under("/opt/qv/qvwrx/data/webapp-data/ktagent/");
    std::filesystem::create_directories(temp);
    std::filesystem::create_directories(log);
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(root_.under("/var/run"));
    const auto tempFileIn = [](const std::string& dir) {
        std::string name;
        {
            OsUtil::TempFile made(dir.c_str());
            name = made.path.str();
        }
        return name;
    };
    const auto besideOf = [](const std::string& target) {
        std::string name;
        const int fd = OsUtil::createTempBeside(target, name);
        if (fd >= 0) ::close(fd);
        return name;
    };
    // As the client library names a body it receives (its own test holds the two together).
    const std::string body = data + "0ABCDEFG.tmp";
    const std::string tempFile = tempFileIn(temp);
    struct Case {
        std::string path;
        bool old;  // last changed an hour ago
        bool removed;
    };
    const Case cases[] = {
        {tempFile, false, true},
        {besideOf(tempFile), false, true},   // a document saved over a TempFile
        {tempFileIn(log), false, true},      // the log cut's copy
        {tempFileIn(etc("")), false, true},  // the saved log's copy
        {besideOf(etc("ktrm.conf")), false, true},
        {besideOf(etc("ignore_list.xml")), false, true},
        {besideOf(etc("ktagent.conf")), true, true},
        {besideOf(etc("ktagent.key")), true, true},
        {body, false, true},
        {data + "COOKIE.$U$", false, true},
        {besideOf(root_.under("/var/run/ktagent.pid")), false, true},
        // ktasetup saves the settings and makes the key without the agent's lock: a young one
        // may be in the making.
        {besideOf(etc("ktagent.conf")), false, false},
        {besideOf(etc("ktagent.key")), false, false},
        {temp + "other.txt", true, false},
        {etc("ktagent.conf.backup"), true, false},
        {etc("DTXTempFile12"), true, false},
        {data + "notes.tmp", true, false},
        {data + "0abc12de.tmp", true, false},
        {data + "COOKIE.DAT", true, false},
        {log + "ktasetup.log.1", true, false},
        {root_.under("/srv/") + "DTXTempFileAb12Cd", true, false},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(writeFile(c.path, std::string(1 << 16, 'x'))) << c.path;
        if (!c.old) continue;
        const timespec then = {std::time(nullptr) - 3600, 0};
        const timespec times[2] = {then, then};
        ASSERT_EQ(::utimensat(AT_FDCWD, c.path.c_str(), times, 0), 0) << c.path;
    }
    start();
    for (const Case& c : cases) EXPECT_EQ(std::filesystem::exists(c.path), !c.removed) << c.path;
}

// The lite repository not configured: entry 76 names the set-up command's argument as
// "<Repository Folder Name>" on the entry's page, escaped once.
TEST_F(DaemonTest, LiteRepositoryOffEntryShowsItsTextOnce) {
    start();
    const std::string log = logText();
    const std::size_t at = log.find("<msgid>76</msgid>");
    ASSERT_NE(at, std::string::npos) << log;
    const std::size_t idAt = log.rfind(" id=\"", at);
    ASSERT_NE(idAt, std::string::npos);
    const std::string id = log.substr(idAt + 5, log.find('"', idAt + 5) - idAt - 5);
    const std::string page = request(getVars("/ktagent/log", "entryId=" + id)).body;
    EXPECT_NE(page.find("ktaconfig.sh -r <br> \t or <br>/opt/qv/ktagent/etc/ktaconfig.sh -R "
                        "&lt;Repository Folder Name&gt;</td>"),
              std::string::npos)
        << page;
    EXPECT_EQ(page.find("#x3C;"), std::string::npos) << page;
}

TEST_F(DaemonTest, StopsOnSigtermLoggingAndRemovingTheSocketDirectory) {
    start();
    ASSERT_EQ(request(getVars("/x", "getdwpstatus")).status(), 200);
    const int status = stop();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string log = logText();
    EXPECT_NE(log.find("<msgid>61</msgid>"), std::string::npos);
    EXPECT_LT(log.find("<msgid>60</msgid>"), log.find("<msgid>61</msgid>"));
    EXPECT_FALSE(std::filesystem::exists(etc("sm/cache/cgi")));
    // The stop by signal does not run the service's own stop.
    EXPECT_EQ(syslogText().find("1073741889"), std::string::npos);
}

TEST(DaemonStart, MissingInstallationGivesItsReturnValue) {
    struct Case {
        bool sm;
        bool messageFile;
        int exitStatus;
    };
    for (const Case& c :
         {Case{false, true, 255}, Case{true, false, 254}, Case{false, false, 255}}) {
        testsupport::TempRoot root;
        const std::string etc = root.under("/opt/qv/ktagent/etc");
        std::filesystem::create_directories(etc);
        if (c.sm) std::filesystem::create_directories(etc + "/sm");
        if (c.messageFile) writeFile(etc + "/ktagent.msg", "<msgs/>");
        const int status = OsUtil::runProcess({agentBinary()});
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.exitStatus);
        EXPECT_FALSE(std::filesystem::exists(root.under("/var/run/ktagent.pid")));
    }
}

// How a start that is expected to fail ended: its exit status (-1 when it did not end), what it
// wrote to standard error and to the syslog, and the pid file it left.
struct FailedStart {
    int exitStatus = -1;
    std::string stderrText;
    std::string syslogText;
    bool daemonLeft = false;  // a forked daemon still ran (and was killed)
    bool pidFileThere = false;
    std::string pidFile;
};

// Starts ktagent on `root` expecting it to fail; its outputs go to files in `outDir` (the root
// when empty).
FailedStart startToFail(const std::string& root, bool fork, const std::string& outDir = "") {
    const std::string out = (outDir.empty() ? root : outDir) + "/failed-start";
    const std::string pidFile = root + "/var/run/ktagent.pid";
    OsUtil::ProcessOptions options;
    // Nothing of a daemon that wrongly stays holds the test's own output open; it stays in the
    // start's process group, where it is found.
    options.stdoutFile = out + ".stdout";
    options.stderrFile = out + ".stderr";
    options.newProcessGroup = true;
    options.environment = {
        "QVKTAROOT=" + root, "QVKTASYSLOGFILE=" + out + ".syslog",
        "QVKTADONOTFORK=" + std::string(fork ? "no" : "yes"), "QVKTATIMESCALE=0.1",
        "QVKTASNMPPORT=" + std::to_string(testsupport::freeLoopbackPort(SOCK_DGRAM))};
    const pid_t pid = OsUtil::startProcess({agentBinary()}, options);
    FailedStart result;
    if (pid <= 0) return result;
    const int status = waitForExit(pid, 60000);
    if (status == -1) {
        ::kill(pid, SIGKILL);
        waitForExit(pid, 5000);
    } else if (WIFEXITED(status)) {
        result.exitStatus = WEXITSTATUS(status);
    }
    if (::kill(-pid, 0) == 0) {
        ::kill(-pid, SIGKILL);
        result.daemonLeft = true;
    }
    result.stderrText = readFile(out + ".stderr");
    result.syslogText = readFile(out + ".syslog");
    result.pidFileThere = std::filesystem::exists(pidFile);
    result.pidFile = readFile(pidFile);
    return result;
}

// A start that cannot serve exits non-zero with one line saying why, on standard error and in
// the syslog, in the foreground and through the forking parent alike, however early it fails;
// nothing of it stays, and no pid file is written.
TEST(DaemonStart, FailedStartsExitNonZeroSayingWhy) {
    testsupport::TempRoot top;
    struct Case {
        const char* name;
        std::function<std::string(const std::string& base)> layOut;  // the root to start on
        std::string reason;
        int exitStatus;
    };
    const Case cases[] = {
        {"no root", [](const std::string& base) { return base + "/nothing"; },
         "the root folder does not exist: ", 255},
        {"no folder sm",
         [](const std::string& base) {
             layOutRoot(base);
             std::filesystem::remove_all(base + "/opt/qv/ktagent/etc/sm");
             return base;
         },
         "the installation has no folder sm: ", 255},
        {"no message file",
         [](const std::string& base) {
             layOutRoot(base);
             std::filesystem::remove(base + "/opt/qv/ktagent/etc/ktagent.msg");
             return base;
         },
         "the message file is missing: ", 254},
        {"socket path too long",
         [](const std::string& base) {
             // "<root>/opt/qv/ktagent/etc/sm/cache/cgi/socket0" past the 107 bytes of an address.
             const std::string root = base + "/" + std::string(80, 'r');
             layOutRoot(root);
             return root;
         },
         "the request socket cannot be set up: ", 255},
        {"log path taken by a folder",
         [](const std::string& base) {
             layOutRoot(base);
             std::filesystem::create_directories(base +
                                                 "/var/spool/daltrix/ktagent/log/ktagent.log");
             return base;
         },
         "the event log cannot be opened: ", 255},
    };
    int n = 0;
    for (const Case& c : cases) {
        for (const bool fork : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (fork ? ", forking" : ", foreground"));
            const std::string base = top.path() + "/case" + std::to_string(n++);
            std::filesystem::create_directories(base);
            const std::string root = c.layOut(base);
            const FailedStart r = startToFail(root, fork, base);
            EXPECT_EQ(r.exitStatus, c.exitStatus);
            EXPECT_FALSE(r.daemonLeft);
            EXPECT_FALSE(r.pidFileThere);
            EXPECT_EQ(r.stderrText.rfind("ERROR: " + c.reason, 0), 0u) << r.stderrText;
            EXPECT_EQ(std::count(r.stderrText.begin(), r.stderrText.end(), '\n'), 1)
                << r.stderrText;
            const std::string line =
                "ktagent: start failed: " + r.stderrText.substr(std::strlen("ERROR: "));
            EXPECT_NE(r.syslogText.find(line), std::string::npos) << r.syslogText;
            EXPECT_FALSE(std::filesystem::exists(root + "/opt/qv/ktagent/etc/sm/cache/cgi"));
        }
    }
}

// A second start on the root of a live agent fails at once and touches nothing of the live
// agent's: its socket, its temporary files, its pid file; the live agent goes on serving.
TEST_F(DaemonTest, SecondStartOnALiveRootFailsAndLeavesItServing) {
    start();
    const std::string inWork = root_.under("/var/spool/daltrix/ktagent/temp/DTXTempFileWork01");
    ASSERT_TRUE(writeFile(inWork, "a page being written"));
    // As a forking start of the live agent left it.
    const std::string pidFile = root_.under("/var/run/ktagent.pid");
    ASSERT_TRUE(writeFile(pidFile, std::to_string(pid_)));
    for (const bool fork : {false, true}) {
        SCOPED_TRACE(fork ? "forking" : "foreground");
        const FailedStart r = startToFail(root_.path(), fork);
        EXPECT_EQ(r.exitStatus, 255);
        EXPECT_FALSE(r.daemonLeft);
        EXPECT_EQ(r.pidFile, std::to_string(pid_));
        EXPECT_EQ(r.stderrText.rfind("ERROR: another ktagent runs on this root: it holds ", 0), 0u)
            << r.stderrText;
        EXPECT_NE(r.syslogText.find("ktagent: start failed: another ktagent runs"),
                  std::string::npos)
            << r.syslogText;
    }
    EXPECT_TRUE(std::filesystem::exists(inWork));
    EXPECT_TRUE(std::filesystem::exists(etc("sm/cache/cgi/socket0")));
    EXPECT_EQ(request(getVars("/ktagent/msg", "messageId=701")).status(), 200);
}

TEST(DaemonStart, ForkingStartWritesThePidFile) {
    testsupport::TempRoot root;
    layOutRoot(root);
    ::setenv("QVKTADONOTFORK", "YES", 1);  // only the exact "yes" stays in the foreground
    ::setenv("QVKTASYSLOGFILE", root.under("/syslog").c_str(), 1);
    const int status = OsUtil::runProcess({agentBinary()});
    ::unsetenv("QVKTADONOTFORK");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    const std::string pidText = readFile(root.under("/var/run/ktagent.pid"));
    ASSERT_FALSE(pidText.empty());
    EXPECT_EQ(pidText.find('\n'), std::string::npos);
    struct stat st;
    ASSERT_EQ(::stat(root.under("/var/run/ktagent.pid").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);  // readable by whoever stops the agent by it
    const pid_t daemon = static_cast<pid_t>(std::stol(pidText));
    // The parent returns once the daemon serves.
    EXPECT_TRUE(std::filesystem::exists(root.under("/opt/qv/ktagent/etc/sm/cache/cgi/socket0")));
    ASSERT_EQ(::kill(daemon, SIGTERM), 0);
    EXPECT_TRUE(waitForPath(root.under("/opt/qv/ktagent/etc/sm/cache/cgi"), 20000, true));
    for (int i = 0; i < 2000 && running(daemon); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(running(daemon));
    EXPECT_TRUE(std::filesystem::exists(root.under("/var/run/ktagent.pid")));
}

}  // namespace
}  // namespace e2e
