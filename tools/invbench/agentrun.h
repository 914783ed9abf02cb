// A ktagent binary run for a benchmark or a comparison: a temporary root laid out as an
// installation (message table, stylesheets, the stand-in's CA), the repository stand-in on the
// repository's port of a fresh loopback address with the settings pointing at it, and the agent
// in the foreground at a clock scale, with or without host agents (a real snmpd serving a
// typical table); requests go through the CGI front end. One object at a time per process (the
// root is process-wide); not shared between threads except `send`.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/hostinfo.h"
#include "foundation/paths.h"
#include "foundation/root.h"
#include "foundation/smcfg.h"
#include "foundation/xmlplatform.h"
#include "tests/support/json.h"
#include "tests/support/mgmthost.h"
#include "tests/support/snmpagent.h"
#include "tests/support/tempdir.h"
#include "tools/cgifront/frontend.h"

namespace invbench {

using Vars = std::vector<std::pair<std::string, std::string>>;

constexpr char kRights[] = "READ_ONLY:10;OPER_READ_WRITE:11";

inline Vars statusQuery() {
    return {{"REQUEST_METHOD", "GET"},
            {"SCRIPT_URL", "/ktagent/x"},
            {"HTTP_ktagent_Prop", kRights},
            {"QUERY_STRING", "getdwpstatus"}};
}

inline Vars inventoryPage(const std::string& query = "") {
    Vars v = {{"REQUEST_METHOD", "GET"},
              {"SCRIPT_URL", "/ktagent/inventory"},
              {"HTTP_ktagent_Prop", kRights}};
    if (!query.empty()) v.push_back({"QUERY_STRING", query});
    return v;
}

inline Vars xmlCall(const std::string& body) {
    return {{"REQUEST_METHOD", "POST"},
            {"SCRIPT_URL", "/ktagent"},
            {"CONTENT_TYPE", "text/xml"},
            {"CONTENT_LENGTH", std::to_string(body.size())},
            {"HTTP_ktagent_Prop", kRights}};
}

// A request to send: its variables and its body blocks.
struct Request {
    Vars vars;
    std::vector<std::string> data;
};

// A reply in a few words: a status query's status, a page (showing the cached catalog, or no
// answer), an HTTP status.
inline std::string brief(const cgifront::Reply& r) {
    if (r.header == "(no reply)") return "no reply";
    if (!r.headerValue("WebAppStatus").empty()) return "status " + r.headerValue("WebAppStatus");
    if (r.prefixFlags & 1) {
        const std::string html = testsupport::readFile(r.body);
        if (html.find("still awaited") != std::string::npos) return "page, cached catalog";
        if (html.find("No repository answer") != std::string::npos) return "page, no answer";
        return "page";
    }
    if (r.status()) return "HTTP " + std::to_string(r.status());
    return r.header.substr(0, 30);
}

class AgentRun {
public:
    // `settings` beside the repository's; `ini` the text of ktagent.ini ("" for none); without
    // host agents the agent's SNMP goes to a closed port.
    AgentRun(const std::string& agent, const std::string& scale,
             const std::vector<std::string>& standInArgs,
             const std::vector<std::pair<std::string, std::string>>& settings = {},
             const std::string& ini = "", bool hostAgents = false)
        : root_("agentrun-root"), work_("agentrun-host") {
        OsUtil::setRootForTests(root_.path());  // also exported for the agent
        const std::string etc = OsUtil::getEtcDir().str();
        const std::string data = testsupport::sourceDir() + "/data";
        std::filesystem::create_directories(etc + "sm");
        std::filesystem::copy(data + "/ktagent.msg", etc);
        std::filesystem::copy(data + "/sm", etc + "sm", std::filesystem::copy_options::recursive);
        std::filesystem::copy(data + "/identity.xsl", etc + "sm/xsl/identity.xsl");
        std::filesystem::create_directories(root_.path() + "/var/spool/daltrix/ktagent/log");
        const std::string webData = OsUtil::getWebAppDataDir().str();
        std::filesystem::create_directories(webData);
        std::filesystem::copy(testsupport::MgmtHost::certsDir() + "/clientca.pem", webData);
        if (!ini.empty()) testsupport::writeFile(etc + "ktagent.ini", ini);
        if (hostAgents) {
            testsupport::SnmpAgent::port();  // exported for the agent
            snmp_ = std::make_unique<testsupport::SnmpAgent>(testsupport::SnmpRows::typical());
        }

        testsupport::MgmtHostOptions options;
        options.fixedPorts = true;
        options.extraArgs = standInArgs;
        host_ = std::make_unique<testsupport::MgmtHost>(work_.path(), options);
        {
            Xml::XercesScope xerces;
            SmCfg cfg(nullptr);
            cfg.setValue("softwareRepository", host_->address());
            cfg.setValue("srLoginAccountName", "admin");
            cfg.setValue("srLoginPassword", "secret");
            cfg.setValue("usernamepassword", "yes");
            for (const auto& [key, value] : settings) cfg.setValue(key, value);
            cfg.save();
        }
        OsUtil::ProcessOptions daemon;
        daemon.environment = {"QVKTADONOTFORK=yes", "QVKTASYSLOGFILE=" + root_.path() + "/syslog",
                              "QVKTATIMESCALE=" + scale};
        if (!hostAgents) daemon.environment.push_back("QVKTASNMPPORT=9");
        daemon.stdoutFile = root_.path() + "/agent.out";
        daemon.stderrFile = daemon.stdoutFile;
        pid_ = OsUtil::startProcess({agent}, daemon);
        const std::string socket = etc + "sm/cache/cgi/socket0";
        for (int i = 0; i < 6000 && ::access(socket.c_str(), F_OK) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~AgentRun() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            OsUtil::waitProcess(pid_);
        }
    }
    AgentRun(const AgentRun&) = delete;
    AgentRun& operator=(const AgentRun&) = delete;

    pid_t pid() const { return pid_; }
    // Component passes the host agents saw so far (0 without host agents).
    int snmpPasses() const { return snmp_ ? snmp_->passes() : 0; }
    std::string etc(const std::string& rel) const { return OsUtil::getEtcDir().str() + rel; }
    std::string logText() const {
        return testsupport::readFile(root_.path() + "/var/spool/daltrix/ktagent/log/ktagent.log");
    }
    const testsupport::MgmtHost& host() const { return *host_; }

    // One request; a reply whose header says "(no reply)" when none came within waitMs.
    static cgifront::Reply send(const Vars& vars, const std::vector<std::string>& data = {},
                                int waitMs = 600000) {
        cgifront::FrontEnd frontEnd;
        cgifront::Request r;
        r.vars = vars;
        r.data = data;
        cgifront::Reply reply;
        if (!frontEnd.exchange(r, reply, waitMs)) reply.header = "(no reply)";
        return reply;
    }
    // Changes switches of the running stand-in.
    void configure(const std::string& query) const {
        std::string out;
        OsUtil::runProcessOutput({"/usr/bin/curl", "-s", host_->httpUrl("/_config?" + query)}, out);
    }
    // Hostile answers of a kind the stand-in began and ended so far.
    std::pair<int, int> hostile(const std::string& kind) const {
        std::string out;
        OsUtil::runProcessOutput({"/usr/bin/curl", "-s", host_->httpUrl("/_hostile")}, out);
        const testsupport::Json counts = testsupport::Json::parse(out);
        return {static_cast<int>(counts[kind]["begun"].number),
                static_cast<int>(counts[kind]["ended"].number)};
    }

private:
    testsupport::TempDir root_;
    testsupport::TempDir work_;
    std::unique_ptr<testsupport::SnmpAgent> snmp_;
    std::unique_ptr<testsupport::MgmtHost> host_;
    pid_t pid_ = -1;
};

}  // namespace invbench
