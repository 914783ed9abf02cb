// invpagebench: the inventory page "/ktagent/inventory" of the real ktagent through the HTTP
// gateway with curl, with a real snmpd serving 300 components and the repository stand-in over
// TLS: the first page after the start (refresh and rendering), the repeat page (refresh, the
// rendered file sent again) and the rendering of inventory.xsl alone, in this process. Once at
// clock scale 1 (every refresh pauses 1 s per SNMP pass, two passes with a repository) and once
// with the pauses scaled out.
// Usage: invpagebench [repeats, default 5]
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/hostinfo.h"
#include "foundation/paths.h"
#include "foundation/root.h"
#include "foundation/smcfg.h"
#include "foundation/xmlplatform.h"
#include "foundation/xslt.h"
#include "tools/invbench/benchhost.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kScaledOut[] = "0.02";  // a 1 s pause becomes 20 ms

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

bool waitFor(const std::string& path, int ms) {
    struct stat st;
    for (int i = 0; i < ms / 5; ++i) {
        if (::stat(path.c_str(), &st) == 0 && st.st_size > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// The daemon and the gateway in front of it, for one clock scale.
class Agent {
public:
    Agent(const std::string& root, const std::string& scale) {
        OsUtil::ProcessOptions daemon;
        daemon.environment = {"QVKTADONOTFORK=yes", "QVKTASYSLOGFILE=" + root + "/syslog",
                              "QVKTATIMESCALE=" + scale};
        daemon.stdoutFile = root + "/agent.out";
        daemon.stderrFile = daemon.stdoutFile;
        agent_ = OsUtil::startProcess({KTA_AGENT_BINARY}, daemon);
        waitFor(OsUtil::getEtcDir().str() + "sm/cache/cgi/socket0", 20000);
        const std::string out = root + "/gateway.out";
        std::filesystem::remove(out);
        OsUtil::ProcessOptions gateway;
        gateway.stdoutFile = out;
        gateway_ = OsUtil::startProcess({KTA_GATEWAY_BINARY, "-p", "0"}, gateway);
        if (waitFor(out, 10000)) {
            const std::string text = testsupport::readFile(out);
            const std::size_t at = text.find("http://");
            if (at != std::string::npos) base_ = text.substr(at, text.find_last_of('/') - at);
        }
    }
    ~Agent() {
        for (pid_t pid : {gateway_, agent_}) {
            if (pid <= 0) continue;
            ::kill(pid, SIGTERM);
            OsUtil::waitProcess(pid);
        }
    }
    // Milliseconds of one GET through the gateway as curl measures it; -1 when it did not
    // answer 200 with a whole page.
    double get(const std::string& path, const std::string& saveTo) const {
        std::string out;
        OsUtil::runProcessOutput(
            {"/usr/bin/curl", "-s", "-o", saveTo, "-w", "%{http_code} %{time_total}", base_ + path},
            out);
        std::istringstream in(out);
        int code = 0;
        double seconds = -1;
        in >> code >> seconds;
        const std::string page = testsupport::readFile(saveTo);
        if (code != 200 || page.find("</html>") == std::string::npos) return -1;
        return seconds * 1000;
    }
    bool ready() const { return !base_.empty(); }

private:
    pid_t agent_ = -1;
    pid_t gateway_ = -1;
    std::string base_;  // "http://127.0.0.1:PORT"
};

// Milliseconds of rendering inventory.xsl over the cached inventory document, as the page does:
// the median of the repeats, and in `first` the first one (stylesheet and document not yet
// parsed in this process).
double renderMs(const std::string& etc, int repeats, double& first) {
    Xml::XalanScope xalan;
    std::vector<double> times;
    for (int i = 0; i < repeats; ++i) {
        XSLTParameters params;
        params.add(u"mandatory_sp", XslParam::kTrueLiteral);
        params.add(u"Inv_failed", XslParam::kFalseLiteral);
        params.add(XslParam::kTaskId, xslParamLiteral("BENCH"));
        params.add(XslParam::kOperator, XslParam::kTrueLiteral);
        params.add(XslParam::kZaphVersion, xslParamLiteral("7.3.2-0"));
        params.add(XslParam::kKtrLinks, XslParam::kFalseLiteral);
        XSLTTransform transform;
        transform.setStylesheet(etc + "sm/xsl/inventory.xsl");
        transform.setParameters(params);
        std::ostringstream out;
        const Clock::time_point start = Clock::now();
        if (!transform.applyTransform(etc + "sm/cache/srextinv.xml", &out)) return -1;
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        // Every component on the page, the last one included.
        if (out.str().find(invbench::softwareName(invbench::kSoftwareRows) + "<") ==
            std::string::npos)
            return -1;
    }
    first = times.empty() ? -1 : times.front();
    return median(times);
}

}  // namespace

int main(int argc, char** argv) {
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    testsupport::TempDir rootDir("invpagebench-root");
    const std::string root = rootDir.path();
    OsUtil::setRootForTests(root);  // also exported for the daemon
    const std::string etc = OsUtil::getEtcDir().str();
    const std::string data = testsupport::sourceDir() + "/data";
    std::filesystem::create_directories(etc + "sm");
    std::filesystem::copy(data + "/ktagent.msg", etc);
    std::filesystem::copy(data + "/sm", etc + "sm", std::filesystem::copy_options::recursive);
    std::filesystem::copy(data + "/identity.xsl", etc + "sm/xsl/identity.xsl");
    std::filesystem::create_directories(root + "/var/spool/daltrix/ktagent/log");
    const std::string webData = OsUtil::getWebAppDataDir().str();
    std::filesystem::create_directories(webData);
    std::filesystem::copy(testsupport::MgmtHost::certsDir() + "/clientca.pem", webData);

    invbench::Peers peers;
    if (!peers.ready()) {
        std::fprintf(stderr, "snmpd did not start\n");
        return 1;
    }
    {
        Xml::XercesScope xerces;
        SmCfg settings(nullptr);
        settings.setValue("softwareRepository", peers.repository());
        settings.setValue("srLoginAccountName", "admin");
        settings.setValue("srLoginPassword", "secret");
        settings.setValue("usernamepassword", "yes");
        settings.setValue("referenceBundlekit", invbench::kBundle);
        if (!settings.save()) {
            std::fprintf(stderr, "settings not saved\n");
            return 1;
        }
    }

    std::printf(
        "inventory page through the HTTP gateway (curl), %d software and %d firmware rows,"
        " repository over TLS; ms, repeat page and rendering: median of %d (rendering: first in "
        "brackets)\n",
        invbench::kSoftwareRows, invbench::kFirmwareRows, repeats);
    std::printf("  %-34s %12s %12s %16s\n", "clock scale", "first page", "repeat page",
                "rendering alone");
    bool failed = false;
    const std::string saved = root + "/page.htm";
    for (const char* scale : {"1", kScaledOut}) {
        Agent agent(root, scale);
        if (!agent.ready()) {
            std::fprintf(stderr, "the agent or the gateway did not start\n");
            return 1;
        }
        const double first = agent.get("/ktagent/inventory", saved);
        std::vector<double> repeat;
        for (int i = 0; i < repeats; ++i) repeat.push_back(agent.get("/ktagent/inventory", saved));
        double coldRender = -1;
        const double render = renderMs(etc, repeats + 1, coldRender);
        failed = failed || first < 0 || render < 0 || coldRender < 0 ||
                 std::any_of(repeat.begin(), repeat.end(), [](double t) { return t < 0; });
        const std::string label =
            std::string(scale) +
            (std::string(scale) == "1" ? " (1 s probe pauses)" : " (pauses 20 ms)");
        std::printf("  %-34s %12.1f %12.1f %7.1f (%.1f)\n", label.c_str(), first, median(repeat),
                    render, coldRender);
    }
    std::printf("  repository requests answered: %zu\n", peers.requests());
    if (failed) std::fprintf(stderr, "a page was not answered whole\n");
    return failed ? 1 : 0;
}
