// catalogbench: a ktagent (this build's, or the binary given) against the repository stand-in's
// hostile catalogs, at clock scale 0.05, through the CGI front end:
//  - valid catalogs of 30 and 100 MB (catalog-answer=huge): the agent's peak memory growth
//    (VmHWM after a reset) and CPU time for one status query, and what it answered;
//  - a catalog sent just above the client's minimum rate without end (slow-endless): a status
//    query, the inventory page and InstallPackages sent at once, the seconds until each answer,
//    and until the slow exchanges ended (given up after the cap), with MaxDownloadMB=1.
// Not a test: run by hand after a build.
// Usage: catalogbench [ktagent binary] [cap seconds, default 900]
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/hostinfo.h"
#include "foundation/paths.h"
#include "foundation/root.h"
#include "foundation/smcfg.h"
#include "foundation/xmlplatform.h"
#include "tests/support/growth.h"
#include "tests/support/json.h"
#include "tests/support/mgmthost.h"
#include "tests/support/tempdir.h"
#include "tools/cgifront/frontend.h"

namespace {

using Clock = std::chrono::steady_clock;
using Vars = std::vector<std::pair<std::string, std::string>>;

constexpr char kScale[] = "0.05";
int replyWaitMs = 900 * 1000;  // the cap
constexpr char kRights[] = "READ_ONLY:10;OPER_READ_WRITE:11";
constexpr char kOffer[] =
    "{\"status\": \"0\", \"allSoftware\": [{\"category\": \"c\", \"bundle\": \"b.xml\", "
    "\"packages\": [\"one-1.0-1.noarch.rpm\"]}]}";

double seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

cgifront::Reply send(const Vars& vars, const std::vector<std::string>& data = {}) {
    cgifront::FrontEnd frontEnd;
    cgifront::Request r;
    r.vars = vars;
    r.data = data;
    cgifront::Reply reply;
    if (!frontEnd.exchange(r, reply, replyWaitMs)) reply.header = "(no reply within the cap)";
    return reply;
}

Vars status() {
    return {{"REQUEST_METHOD", "GET"},
            {"SCRIPT_URL", "/ktagent/x"},
            {"HTTP_ktagent_Prop", kRights},
            {"QUERY_STRING", "getdwpstatus"}};
}

Vars page() {
    return {{"REQUEST_METHOD", "GET"},
            {"SCRIPT_URL", "/ktagent/inventory"},
            {"HTTP_ktagent_Prop", kRights},
            {"QUERY_STRING", "clear=true"}};
}

const char kInstall[] =
    "<method name=\"InstallPackages\" type=\"call\"><caller taskid=\"BENCH\"/>"
    "<bundle fileName=\"b.xml\"/></method>";

Vars install() {
    return {{"REQUEST_METHOD", "POST"},
            {"SCRIPT_URL", "/ktagent"},
            {"CONTENT_TYPE", "text/xml"},
            {"CONTENT_LENGTH", std::to_string(std::strlen(kInstall))},
            {"HTTP_ktagent_Prop", kRights}};
}

std::string brief(const cgifront::Reply& r) {
    if (!r.headerValue("WebAppStatus").empty())
        return "WebAppStatus " + r.headerValue("WebAppStatus");
    if (r.prefixFlags & 1) {
        const std::string html = testsupport::readFile(r.body);
        return html.find("No repository answer") != std::string::npos ? "page, no repository answer"
                                                                      : "page with the catalog";
    }
    if (r.status()) return "status " + std::to_string(r.status());
    return r.header.empty() ? "(nothing)" : r.header.substr(0, 40);
}

class Bench {
public:
    Bench(const std::string& agent, const std::string& root) : root_(root) {
        work_ = std::make_unique<testsupport::TempDir>("catalogbench-host");
        testsupport::writeFile(work_->sub("offer.json"), kOffer);
        testsupport::MgmtHostOptions options;
        options.fixedPorts = true;
        options.extraArgs = {"--catalog-offer", work_->sub("offer.json")};
        host_ = std::make_unique<testsupport::MgmtHost>(work_->path(), options);
        {
            Xml::XercesScope xerces;
            SmCfg settings(nullptr);
            settings.setValue("softwareRepository", host_->address());
            settings.setValue("srLoginAccountName", "admin");
            settings.setValue("srLoginPassword", "secret");
            settings.setValue("usernamepassword", "yes");
            settings.save();
        }
        OsUtil::ProcessOptions daemon;
        daemon.environment = {"QVKTADONOTFORK=yes", "QVKTASYSLOGFILE=" + root + "/syslog",
                              std::string("QVKTATIMESCALE=") + kScale, "QVKTASNMPPORT=9"};
        daemon.stdoutFile = root + "/agent.out";
        daemon.stderrFile = daemon.stdoutFile;
        pid_ = OsUtil::startProcess({agent}, daemon);
        const std::string socket = OsUtil::getEtcDir().str() + "sm/cache/cgi/socket0";
        for (int i = 0; i < 2000 && !OsUtil::isFile(socket) && ::access(socket.c_str(), F_OK) != 0;
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~Bench() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            OsUtil::waitProcess(pid_);
        }
    }
    pid_t pid() const { return pid_; }
    void configure(const std::string& query) {
        std::string out;
        OsUtil::runProcessOutput({"/usr/bin/curl", "-s", host_->httpUrl("/_config?" + query)}, out);
    }
    std::pair<int, int> hostile(const std::string& kind) {
        std::string out;
        OsUtil::runProcessOutput({"/usr/bin/curl", "-s", host_->httpUrl("/_hostile")}, out);
        const testsupport::Json counts = testsupport::Json::parse(out);
        return {static_cast<int>(counts[kind]["begun"].number),
                static_cast<int>(counts[kind]["ended"].number)};
    }

private:
    std::string root_;
    std::unique_ptr<testsupport::TempDir> work_;
    std::unique_ptr<testsupport::MgmtHost> host_;
    pid_t pid_ = -1;
};

void layOut(const std::string& root) {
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
}

}  // namespace

int main(int argc, char** argv) {
    const std::string agent = argc > 1 ? argv[1] : KTA_AGENT_BINARY;
    const int cap = argc > 2 ? std::atoi(argv[2]) : 900;
    replyWaitMs = cap * 1000;
    std::printf("agent %s, clock scale %s\n", agent.c_str(), kScale);

    for (int megabytes : {30, 100}) {
        testsupport::TempDir root("catalogbench-root");
        layOut(root.path());
        Bench bench(agent, root.path());
        bench.configure("catalog-answer=huge&huge-catalog-mb=" + std::to_string(megabytes));
        const double cpuBefore = testsupport::processCpuSeconds(bench.pid());
        const Clock::time_point start = Clock::now();
        cgifront::Reply reply;
        const long grown = testsupport::peakGrowthKiB(bench.pid(), [&] { reply = send(status()); });
        std::printf(
            "  valid catalog of %3d MB: status query answered in %7.1f s (%s), peak "
            "growth %8.1f MiB, CPU %7.1f s\n",
            megabytes, seconds(start), brief(reply).c_str(), grown / 1024.0,
            testsupport::processCpuSeconds(bench.pid()) - cpuBefore);
    }

    testsupport::TempDir root("catalogbench-root");
    layOut(root.path());
    testsupport::writeFile(OsUtil::getEtcDir().str() + "ktagent.ini", "[KTA]\nMaxDownloadMB=1\n");
    Bench bench(agent, root.path());
    send(page());  // the catalog cached while the repository answers
    bench.configure("catalog-answer=slow-endless");
    const Clock::time_point start = Clock::now();
    struct Road {
        const char* name;
        Vars vars;
        std::vector<std::string> data;
        double seconds = -1;
        std::string answer;
    };
    std::vector<Road> roads = {{"status query", status(), {}, -1, ""},
                               {"inventory page", page(), {}, -1, ""},
                               {"InstallPackages", install(), {kInstall}, -1, ""}};
    std::vector<std::thread> threads;
    for (Road& road : roads)
        threads.emplace_back([&road, start] {
            const cgifront::Reply reply = send(road.vars, road.data);
            road.seconds = seconds(start);
            road.answer = brief(reply);
        });
    for (std::thread& t : threads) t.join();
    std::printf("  catalog just above the minimum rate without end:\n");
    for (const Road& road : roads)
        std::printf("    %-16s answered after %7.1f s (%s)\n", road.name, road.seconds,
                    road.answer.c_str());
    std::pair<int, int> slow = bench.hostile("slow-endless");
    while (slow.second < slow.first && seconds(start) < cap) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        slow = bench.hostile("slow-endless");
    }
    if (slow.second < slow.first)
        std::printf("    slow exchanges (%d) still under way after %d s\n", slow.first, cap);
    else
        std::printf("    slow exchanges (%d) ended after %7.1f s\n", slow.first, seconds(start));
    return 0;
}
