// routecompare: two ktagent binaries (an older build and this one) over one table of requests on
// every kind of route: the lite repository's downloads, pages and methods with and without
// rights, its folder page, pages, the message page, an XML method, a CIM call, a form post and
// unknown paths; once with the lite repository running and once with it off. Each binary runs in
// a fresh root laid out by tools/sandbox/layout.sh (the lite repository's outside programs
// included), its host agents on a closed port. Compared per request: the reply's header and body
// (a file handed over by its path under the root and its bytes); then the log's entries and the
// syslog lines. Times, task ids, the root's path and the names of per-request page files are
// masked. Prints each request that differs and the count; exits 1 when any does.
// Not a test: run by hand after a build. Usage: routecompare OLD_KTAGENT [NEW_KTAGENT]
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/hostinfo.h"
#include "foundation/paths.h"
#include "foundation/root.h"
#include "tests/support/tempdir.h"
#include "tools/cgifront/frontend.h"

namespace {

using Vars = std::vector<std::pair<std::string, std::string>>;

// The HTTP_ktagent_Prop values given to the callers with rights: all rights for the read-write
// caller, read-only alone for the read caller.
constexpr char kAllRights[] = "READ_ONLY:10;OPER_READ_WRITE:11";
constexpr char kReadRights[] = "READ_ONLY:10";

// One request of the table: its name as printed in the output, its CGI variables, and the body
// sent as the request's data (empty for every GET).
struct Case {
    std::string name;
    Vars vars;
    std::string body;
};

// Vars comes by value, so each case gets its own copy; a null rights value adds no header at all
// rather than an empty one.
Vars withRights(Vars vars, const char* rights) {
    if (rights) vars.push_back({"HTTP_ktagent_Prop", rights});
    return vars;
}

// QUERY_STRING is left out when query is empty rather than sent empty, as for the folder page
// asked by its path only.
Vars get(const std::string& path, const std::string& query) {
    Vars v = {{"REQUEST_METHOD", "GET"}, {"SCRIPT_URL", path}};
    if (!query.empty()) v.push_back({"QUERY_STRING", query});
    return v;
}

// CONTENT_LENGTH is the body's size, so it matches the bytes send later puts in the request's
// data; the body itself is not among the variables and goes to send beside them.
Vars post(const std::string& path, const std::string& type, const std::string& body) {
    return {{"REQUEST_METHOD", "POST"},
            {"SCRIPT_URL", path},
            {"CONTENT_TYPE", type},
            {"CONTENT_LENGTH", std::to_string(body.size())}};
}

// An XML method call with one caller element; name goes into the attribute as it stands, with no
// escaping.
std::string method(const std::string& name) {
    return "<?xml version=\"1.0\"?><method name=\"" + name +
           "\" type=\"call\"><caller taskid=\"T1\" name=\"host\"/></method>";
}

// The table is every caller times every GET and every POST: 26 GETs plus 9 POSTs make 35 cases per
// caller, so 105 in all, each named "<request>, <caller>".
std::vector<Case> cases() {
    const struct {
        const char* name;
        const char* rights;
    } callers[] = {{"no rights", nullptr}, {"read", kReadRights}, {"read-write", kAllRights}};
    // Where the legacyuri holds a query of its own, its '?' and '=' are percent-coded as %3F and
    // %3D so they stay inside the one legacyuri value.
    const struct {
        const char* name;
        std::string path, query;
    } gets[] = {
        {"download", "/ktagent/cgi",
         "legacyuri=/ktrepository/repository%3Ffile%3Dfoo-1.2-3.noarch.rpm"},
        {"download of a manifest", "/ktagent/cgi",
         "legacyuri=/ktrepository/repository%3Ffile%3Dbar-2.0.rpm.tar.xml"},
        {"download of nothing named", "/ktagent/cgi", "legacyuri=/ktrepository/repository"},
        {"download of an unknown name", "/ktagent/cgi",
         "legacyuri=/ktrepository/repository%3Ffile%3Dnone.rpm"},
        {"download by path", "/ktrepository/repository/tool-1.0.vlexe",
         "legacyuri=/ktrepository/repository/tool-1.0.vlexe"},
        {"folder page", "/ktagent/cgi", "legacyuri=/ktrepository/ktrmfolder"},
        {"folder page below", "/ktagent/cgi", "legacyuri=/ktrepository/ktrmfolder/x"},
        {"folder page by path only", "/ktrepository/ktrmfolder", ""},
        {"automatic-update page", "/ktagent/cgi", "legacyuri=/ktrepository/autoupdate"},
        {"catalog page", "/ktagent/cgi", "legacyuri=/ktrepository/catalog&format=html"},
        {"catalog tree", "/ktagent/cgi", "legacyuri=/ktrepository/catalog&format=xmltree"},
        {"catalog package", "/ktagent/cgi",
         "legacyuri=/ktrepository/catalog&package=foo-1.2-3.noarch.rpm"},
        {"catalog package in the URI", "/ktagent/cgi",
         "legacyuri=/ktrepository/catalog%3Fpackage%3Dfoo-1.2-3.noarch.rpm"},
        {"catalog package unknown", "/ktagent/cgi",
         "legacyuri=/ktrepository/catalog&package=no.rpm"},
        {"catalog bundle", "/ktagent/cgi", "legacyuri=/ktrepository/catalog&bundle=b1.xml"},
        {"catalog bundle outside", "/ktagent/cgi", "legacyuri=/ktrepository/catalog&bundle=../x"},
        {"catalog without a format", "/ktagent/cgi", "legacyuri=/ktrepository/catalog"},
        {"catalog in other case", "/ktagent/cgi", "legacyuri=/KTrepository/catalog&format=html"},
        {"message page", "/ktagent/msg", "messageId=701"},
        {"message page with arguments", "/ktagent/msg", "messageId=708&%251=host&linkHref=x"},
        {"help page", "/ktagent/help", ""},
        {"log page", "/ktagent/cgi", "legacyuri=/ktagent/log"},
        {"settings page", "/ktagent/cgi", "legacyuri=/ktagent/settings"},
        {"unknown path", "/ktagent/nothing", ""},
        {"static file", "/ktagent/htm/none.htm", ""},
        {"cgi-bin path", "/cgi-bin/x", ""},
    };
    // Extra variables are appended after the common POST ones; only the CIM call carries any.
    const struct {
        const char* name;
        std::string path, type, body;
        Vars extra;
    } posts[] = {
        {"SRGetVersion", "/ktagent", "text/xml", method("SRGetVersion"), {}},
        {"SRGetVersion in other case to any path",
         "/x/y",
         "application/xml; charset=utf-8",
         method("srgetversion"),
         {}},
        {"SRExtendSoftwareInventory",
         "/ktagent",
         "text/xml",
         "<method name=\"SRExtendSoftwareInventory\" type=\"call\"><input><inventory/></input>"
         "</method>",
         {}},
        {"GetVersion", "/ktagent", "text/xml", method("GetVersion"), {}},
        {"unknown method", "/ktagent", "text/xml", method("NoSuchMethod"), {}},
        {"body not well-formed", "/ktagent", "text/xml", "<method name=\"SRGetVersion\"", {}},
        {"CIM call",
         "/cimom",
         "application/xml",
         "<?xml version=\"1.0\"?><CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\"><MESSAGE ID=\"77\" "
         "PROTOCOLVERSION=\"1.0\"><SIMPLEREQ><IMETHODCALL NAME=\"EnumerateInstances\">"
         "<LOCALNAMESPACEPATH><NAMESPACE NAME=\"root\"/></LOCALNAMESPACEPATH>"
         "<IPARAMVALUE NAME=\"ClassName\"><CLASSNAME NAME=\"QV_GroupConfig\"/></IPARAMVALUE>"
         "</IMETHODCALL></SIMPLEREQ></MESSAGE></CIM>",
         {{"HTTP_CIMOPERATION", "MethodCall"}}},
        {"folder form without a page number",
         "/ktagent/cgi",
         "application/x-www-form-urlencoded",
         "watchfolder=%2Fnone",
         {}},
        {"message page posted",
         "/ktagent/msg",
         "application/x-www-form-urlencoded",
         "messageId=701",
         {}},
    };
    std::vector<Case> all;
    for (const auto& caller : callers) {
        for (const auto& g : gets)
            all.push_back({std::string(g.name) + ", " + caller.name,
                           withRights(get(g.path, g.query), caller.rights), ""});
        for (const auto& p : posts) {
            Vars v = withRights(post(p.path, p.type, p.body), caller.rights);
            v.insert(v.end(), p.extra.begin(), p.extra.end());
            // POSTs to /ktagent/cgi also carry the folder page's legacyuri as their query; POSTs
            // to other paths get no query.
            if (p.path == "/ktagent/cgi")
                v.push_back({"QUERY_STRING", "legacyuri=/ktrepository/ktrmfolder"});
            all.push_back({std::string(p.name) + ", " + caller.name, v, p.body});
        }
    }
    return all;
}

// Times, task and entry ids, the root and the per-request page names.
std::string masked(std::string text, const std::string& root) {
    // The root's path is replaced before the regex runs, every occurrence of it, so the temporary
    // directory's varying name never reaches the comparison.
    for (std::size_t at; (at = text.find(root)) != std::string::npos;)
        text.replace(at, root.size(), "ROOT");
    // Alternatives for timestamps, KTA ids, per-request page names, time and date elements, stamp
    // attributes and the stored password's cipher text. Only the last has a group, so "$1#" turns
    // most matches into a bare "#" while the password keeps its prefix and loses only its hex
    // digits; stamp="12" becomes #.
    static const std::regex varying(
        "[0-9]{4}-[0-9]{2}-[0-9]{2}[ T][0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]+)?Z?|"
        "[0-9]{2}/[0-9]{2}/[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}|KTA[0-9]+|page[A-Za-z0-9]{6}\\."
        "|<time>[^<]*</time>|<date>[^<]*</date>|stamp=\"[^\"]*\""
        // The stored password's cipher text: the key is made afresh for each root.
        "|(srLoginPassword\" TYPE=\"string\">\\s*<VALUE>)[0-9A-F]*");
    // A second pass folds any digits and dots standing right before a "#" into it, e.g. "12.#"
    // becomes "#"; a lone "#" stays as it is.
    static const std::regex fraction("[0-9.]*#");  // the fraction of a masked time
    return std::regex_replace(std::regex_replace(text, varying, "$1#"), fraction, "#");
}

// Replies are kept in table order; a Run whose replies are fewer than the table's cases is how a
// failed start shows.
struct Run {
    std::vector<std::string> replies;  // per case
    std::string log, syslog;
};

// Polls every 10 ms for ms/10 tries, so 60000 gives 6000 tries; under 10 ms it makes no try and
// returns false.
bool waitFor(const std::string& path, int ms) {
    for (int i = 0; i < ms / 10; ++i) {
        if (::access(path.c_str(), F_OK) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// An empty body adds no data to the request. An exchange that fails within 120 s leaves "(no
// reply)" as the header, so the case still has a text to compare and print.
cgifront::Reply send(const Vars& vars, const std::string& body) {
    cgifront::FrontEnd frontEnd;
    cgifront::Request r;
    r.vars = vars;
    if (!body.empty()) r.data = {body};
    cgifront::Reply reply;
    if (!frontEnd.exchange(r, reply, 120000)) reply.header = "(no reply)";
    return reply;
}

// Lays out a fresh root, seeds a repository folder, points the lite repository at it only when
// lite is set, starts the agent, waits for its socket and the catalog's first run, sends the table
// in order, then reads the log and syslog before killing it.
Run runAgent(const std::string& agent, bool lite, const std::vector<Case>& table) {
    testsupport::TempDir root("routecompare-root");
    OsUtil::setRootForTests(root.path());
    const std::string src = testsupport::sourceDir();
    OsUtil::runProcess({src + "/tools/sandbox/layout.sh", root.path()});
    const std::string etc = OsUtil::getEtcDir().str();
    const std::string folder = root.path() + "/srv/repo";
    std::filesystem::create_directories(folder + "/tools");
    // The files the table's downloads and catalog cases name; b1.xml lists foo-1.2-3.noarch.rpm as
    // its one package.
    testsupport::writeFile(folder + "/foo-1.2-3.noarch.rpm", std::string(100, 'f'));
    testsupport::writeFile(folder + "/tools/bar-2.0.rpm.tar.gz", "bar bytes");
    testsupport::writeFile(folder + "/tool-1.0.vlexe", "tool");
    testsupport::writeFile(folder + "/b1.xml",
                           "<bundle category=\"suite\"><name><name_xlate lang=\"en\">Suite One"
                           "</name_xlate></name><version value=\"1.0\"/><packageList><package "
                           "fileName=\"foo-1.2-3.noarch.rpm\"/></packageList></bundle>");
    // Without this file the run is the one with the lite repository off.
    if (lite)
        testsupport::writeFile(etc + "ktrm.conf",
                               "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ktrmoptions "
                               "version=\"2.0\"><settings active=\"1\">" +
                                   folder + "</settings></ktrmoptions>");
    OsUtil::ProcessOptions daemon;
    const char* path = ::getenv("PATH");
    // PATH puts the root's usr/bin before the caller's own PATH, or before /usr/bin:/bin when none
    // is set.
    daemon.environment = {"QVKTADONOTFORK=yes", "QVKTASYSLOGFILE=" + root.path() + "/syslog",
                          "QVKTASNMPPORT=9",
                          "PATH=" + root.path() + "/usr/bin:" + (path ? path : "/usr/bin:/bin")};
    // The agent's stdout and stderr share one file in the root.
    daemon.stdoutFile = root.path() + "/agent.out";
    daemon.stderrFile = daemon.stdoutFile;
    const pid_t pid = OsUtil::startProcess({agent}, daemon);
    Run run;
    // The socket's appearance is taken as the agent being ready; after a minute without it the Run
    // goes back with no replies, which main reports as an agent that did not run.
    if (!waitFor(etc + "sm/cache/cgi/socket0", 60000)) {
        std::fprintf(stderr, "%s did not start\n", agent.c_str());
        ::kill(pid, SIGKILL);
        OsUtil::waitProcess(pid);
        return run;
    }
    // The catalog's first run ends before the table starts.
    for (int i = 0; lite && i < 1200; ++i) {
        if (OsUtil::isFile(etc + "ktrm/dtxsrcatalog.xml") &&
            send(withRights(get("/ktagent/cgi", "legacyuri=/ktrepository/catalog&format=xmltree"),
                            kAllRights),
                 "")
                    .body.find("busy") == std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Cases go one at a time in table order, so both agents see the same sequence and their logs
    // can be compared whole.
    for (const Case& c : table) {
        const cgifront::Reply r = send(c.vars, c.body);
        std::string text = r.header + "\n--\n" + r.body;
        // With bit 1 of prefixFlags set the body holds the path of a file, whose bytes are
        // appended; masking comes after, so the path shows under ROOT.
        if ((r.prefixFlags & 1u) != 0) text += "\n--file--\n" + testsupport::readFile(r.body);
        run.replies.push_back(masked(text, root.path()));
    }
    run.log =
        masked(testsupport::readFile(root.path() + "/var/spool/daltrix/ktagent/log/ktagent.log"),
               root.path());
    run.syslog = masked(testsupport::readFile(root.path() + "/syslog"), root.path());
    ::kill(pid, SIGKILL);
    OsUtil::waitProcess(pid);
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: routecompare OLD_KTAGENT [NEW_KTAGENT]\n");
        return 2;
    }
    const std::string oldAgent = argv[1];
    // Without a second argument the new agent is this build's binary.
    const std::string newAgent = argc > 2 ? argv[2] : KTA_AGENT_BINARY;
    const std::vector<Case> table = cases();
    int compared = 0, differing = 0;
    // The lite repository on comes first, then off; in each phase the old agent runs first, then
    // the new one, each in its own root.
    for (bool lite : {true, false}) {
        const Run before = runAgent(oldAgent, lite, table);
        const Run after = runAgent(newAgent, lite, table);
        const char* phase = lite ? "lite repository on" : "lite repository off";
        // Exits at once without comparing anything when either agent failed to start.
        if (before.replies.size() != table.size() || after.replies.size() != table.size()) {
            std::printf("%s: an agent did not run\n", phase);
            return 1;
        }
        // The new agent's status for each case, taken from after "Status: " (8 characters) to the
        // next '\r': "Status: 404 Not Found\r\n" prints "404 Not Found". A "(no reply)" header has
        // no such line.
        for (std::size_t i = 0; i < table.size(); ++i) {
            // What each request got, to see the table reach its routes.
            const std::string& reply = after.replies[i];
            const std::size_t status = reply.find("Status: ");
            std::printf(
                "  %-60s %s\n", table[i].name.c_str(),
                status == std::string::npos
                    ? "(no status line)"
                    : reply.substr(status + 8, reply.find('\r', status) - status - 8).c_str());
        }
        // Each case counts as one compared; a differing pair is printed cut to 2000 characters of
        // each reply.
        for (std::size_t i = 0; i < table.size(); ++i, ++compared) {
            if (before.replies[i] == after.replies[i]) continue;
            ++differing;
            std::printf("DIFFERS (%s): %s\n--- old\n%s\n--- new\n%s\n", phase,
                        table[i].name.c_str(), before.replies[i].substr(0, 2000).c_str(),
                        after.replies[i].substr(0, 2000).c_str());
        }
        // The log and the syslog are compared whole, each counting as one more compared, and are
        // printed in full when they differ.
        for (const auto& [what, a, b] :
             {std::tuple<const char*, std::string, std::string>{"log", before.log, after.log},
              {"syslog", before.syslog, after.syslog}}) {
            ++compared;
            if (a == b) continue;
            ++differing;
            std::printf("DIFFERS (%s): the %s\n--- old\n%s\n--- new\n%s\n", phase, what, a.c_str(),
                        b.c_str());
        }
        // The sizes reported are the old agent's log and syslog.
        std::printf("%s: %zu requests, log %zu bytes, syslog %zu bytes\n", phase, table.size(),
                    before.log.size(), before.syslog.size());
    }
    // With the 105 cases and 2 logs per phase, a full run reports 214 compared; the exit is 0 only
    // when none differ.
    std::printf("%d compared, %d differ\n", compared, differing);
    return differing == 0 ? 0 : 1;
}
