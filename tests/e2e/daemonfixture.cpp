/*
 * Builds the CGI variable lists for GET, POST and CIM-XML requests, lays out an installation tree
 * under a temporary root, and runs the ktagent binary as a child for one test. DaemonTest lays out
 * its root when constructed. start sets the environment around the launch and waits for the socket
 * file, and request passes variables and data through the front end. pid_ holds the running child
 * or -1; stop resets it only once the child is reaped, so the destructor kills whatever is left.
 */
#include "tests/e2e/daemonfixture.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "foundation/hostinfo.h"
#include "tests/support/growth.h"
#include "tests/support/tempdir.h"

namespace e2e {

// The two rights strings differ only in the OPER_READ_WRITE figure, 10 here and 11 below; the
// helpers default to the second.
const char kReadOnlyRights[] = "READ_ONLY:10;OPER_READ_WRITE:10";
const char kReadWriteRights[] = "READ_ONLY:10;OPER_READ_WRITE:11";

Vars getVars(const std::string& path, const std::string& query, const std::string& rights) {
    Vars vars = {{"REQUEST_METHOD", "GET"}, {"SCRIPT_URL", path}, {"HTTP_ktagent_Prop", rights}};
    // A GET without a query carries no QUERY_STRING at all, not an empty one.
    if (!query.empty()) vars.push_back({"QUERY_STRING", query});
    return vars;
}

Vars postVars(const std::string& path, const std::string& type, const std::string& body,
              const std::string& rights) {
    // Only the body's byte count goes into the variables; callers pass the body itself as request
    // data.
    return {{"REQUEST_METHOD", "POST"},
            {"SCRIPT_URL", path},
            {"CONTENT_TYPE", type},
            {"CONTENT_LENGTH", std::to_string(body.size())},
            {"HTTP_ktagent_Prop", rights}};
}

Vars cimCallVars(const std::string& body, const std::string& rights) {
    Vars vars = postVars("/cimom", "application/xml", body, rights);
    vars.push_back({"HTTP_CIMOPERATION", "MethodCall"});
    return vars;
}

const char kUnknownCimCall[] =
    "<?xml version=\"1.0\"?><CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\"><MESSAGE ID=\"7\" "
    "PROTOCOLVERSION=\"1.0\"><SIMPLEREQ><IMETHODCALL NAME=\"NoSuch\"/></SIMPLEREQ></MESSAGE>"
    "</CIM>";

void layOutRoot(const testsupport::TempRoot& root) { layOutRoot(root.path()); }

void layOutRoot(const std::string& root) {
    const std::string etc = root + "/opt/qv/ktagent/etc";
    std::filesystem::create_directories(etc + "/sm");
    const std::string data = testsupport::sourceDir() + "/data";
    // Without overwrite options, std::filesystem::copy throws when a target file exists, so a root
    // can be laid out only once.
    std::filesystem::copy(data + "/ktagent.msg", etc + "/ktagent.msg");
    if (std::filesystem::is_directory(data + "/sm"))
        std::filesystem::copy(data + "/sm", etc + "/sm", std::filesystem::copy_options::recursive);
    std::filesystem::create_directories(etc + "/sm/xsl");
    std::filesystem::copy(data + "/identity.xsl", etc + "/sm/xsl/identity.xsl");
    // The custom package wizard's placeholder document and header pages.
    std::filesystem::copy(data + "/dummy.xml", etc + "/dummy.xml");
    std::filesystem::copy(data + "/htm", etc + "/htm", std::filesystem::copy_options::recursive);
}

void installLiteTools(const testsupport::TempRoot& root) {
    const int status = OsUtil::runProcess(
        {testsupport::sourceDir() + "/tools/literepo/install.sh", root.under("/")});
    ASSERT_EQ(status, 0) << "tools/literepo/install.sh failed";
}

void enableLiteRepository(const testsupport::TempRoot& root, const std::string& folder) {
    std::filesystem::create_directories(folder);
    testsupport::writeFile(root.under("/opt/qv/ktagent/etc/ktrm.conf"),
                           "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ktrmoptions version=\"2.0\">"
                           "<settings active=\"1\">" +
                               folder + "</settings></ktrmoptions>");
}

std::string agentBinary() { return testsupport::binaryDir() + "/agent/ktagent"; }

// Polls every 5 ms until existence differs from gone: with gone false, true once stat succeeds;
// with gone true, true once it fails. A timeout of zero or less returns false without looking.
bool waitForPath(const std::string& path, int timeoutMs, bool gone) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    struct stat st;
    while (std::chrono::steady_clock::now() < deadline) {
        if ((::stat(path.c_str(), &st) == 0) != gone) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

int waitForExit(pid_t pid, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the child runs, and returns the pid only once it
        // has reaped the child.
        if (::waitpid(pid, &status, WNOHANG) == pid) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

DaemonTest::DaemonTest() { layOutRoot(root_); }

DaemonTest::~DaemonTest() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        waitForExit(pid_, 5000);
    }
}

void DaemonTest::start(const Vars& env) {
    ::setenv("QVKTADONOTFORK", "yes", 1);
    ::setenv("QVKTASYSLOGFILE", root_.under("/syslog").c_str(), 1);
    Vars all = env;
    // A port counts as given whether it is already in this process's environment or among the
    // test's variables.
    bool portGiven = ::getenv("QVKTASNMPPORT") != nullptr;
    for (const auto& entry : env) portGiven = portGiven || entry.first == "QVKTASNMPPORT";
    // A daemon whose test starts no SNMP agent asks a loopback port nothing answers: the
    // machine's own snmpd on port 161 must not answer it, nor another test's agent.
    if (!portGiven) all.push_back({"QVKTASNMPPORT", std::to_string(silentSnmp_.port())});
    Vars saved;
    for (const auto& [name, value] : all) {
        const char* old = ::getenv(name.c_str());
        // A one-NUL string marks a variable that was unset, because no C environment value can
        // hold a NUL.
        saved.push_back({name, old ? old : std::string(1, '\0')});
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    OsUtil::ProcessOptions options;
    options.stderrFile = root_.under("/stderr");
    // The child takes its environment from this process at launch, so the variables are set just
    // before the launch and restored just after it.
    pid_ = OsUtil::startProcess({agentBinary()}, options);
    for (const auto& [name, old] : saved) {
        if (old == std::string(1, '\0'))
            ::unsetenv(name.c_str());
        else
            ::setenv(name.c_str(), old.c_str(), 1);
    }
    ::unsetenv("QVKTADONOTFORK");
    ASSERT_GT(pid_, 0);
    // The daemon is ready once socket0 exists under sm/cache/cgi.
    ASSERT_TRUE(waitForPath(etc("sm/cache/cgi/socket0"), 60000)) << "the daemon did not start";
}

int DaemonTest::stop() {
    ::kill(pid_, SIGTERM);
    const int status = waitForExit(pid_, 60000);
    // On a timeout pid_ stays set, so the destructor still kills and reaps the child.
    if (status != -1) pid_ = -1;
    return status;
}

cgifront::Reply DaemonTest::request(const Vars& vars, const std::vector<std::string>& data,
                                    int timeoutMs) {
    cgifront::FrontEnd frontEnd;
    cgifront::Request r;
    r.vars = vars;
    r.data = data;
    cgifront::Reply reply;
    // The guard is only against a hang: a sanitizer slows the agent several times over.
    const int guardMs = testsupport::kSanitized ? timeoutMs * 4 : timeoutMs;
    EXPECT_TRUE(frontEnd.exchange(r, reply, guardMs)) << frontEnd.error();
    return reply;
}

std::string DaemonTest::logText() const {
    return testsupport::readFile(root_.under("/var/spool/daltrix/ktagent/log/ktagent.log"));
}

std::string DaemonTest::syslogText() const { return testsupport::readFile(root_.under("/syslog")); }

std::string DaemonTest::stderrText() const { return testsupport::readFile(root_.under("/stderr")); }

}  // namespace e2e
