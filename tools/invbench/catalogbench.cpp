// catalogbench: a ktagent (this build's, or the binary given) against the repository stand-in's
// hostile catalogs, at clock scale 0.05, through the CGI front end, with no host agents:
//  - valid catalogs of 30 and 100 MB (catalog-answer=huge): the agent's peak memory growth
//    (VmHWM after a reset) and CPU time for one status query, and what it answered;
//  - a catalog sent just above the client's minimum rate without end (slow-endless), with
//    MaxDownloadMB=1: a status query, the inventory page and InstallPackages sent at once, the
//    seconds until each answer, and until the slow exchanges ended (given up after the cap).
// Not a test: run by hand after a build.
// Usage: catalogbench [ktagent binary] [cap seconds, default 900]
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/growth.h"
#include "tools/invbench/agentrun.h"

namespace {

using Clock = std::chrono::steady_clock;
using invbench::AgentRun;

constexpr char kScale[] = "0.05";
constexpr char kOffer[] =
    "{\"status\": \"0\", \"allSoftware\": [{\"category\": \"c\", \"bundle\": \"b.xml\", "
    "\"packages\": [\"one-1.0-1.noarch.rpm\"]}]}";
constexpr char kInstall[] =
    "<method name=\"InstallPackages\" type=\"call\"><caller taskid=\"BENCH\"/>"
    "<bundle fileName=\"b.xml\"/></method>";

double seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

std::string brief(const cgifront::Reply& r) {
    if (!r.headerValue("WebAppStatus").empty()) return "WebAppStatus " + r.headerValue("WebAppStatus");
    if (r.prefixFlags & 1) {
        const std::string html = testsupport::readFile(r.body);
        return html.find("No repository answer") != std::string::npos ? "page, no repository answer"
                                                                       : "page with the catalog";
    }
    if (r.status()) return "status " + std::to_string(r.status());
    return r.header.empty() ? "(nothing)" : r.header.substr(0, 40);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string agent = argc > 1 ? argv[1] : KTA_AGENT_BINARY;
    const int cap = argc > 2 ? std::atoi(argv[2]) : 900;
    std::printf("agent %s, clock scale %s\n", agent.c_str(), kScale);
    testsupport::TempDir work("catalogbench");
    const std::string offer = work.sub("offer.json");
    testsupport::writeFile(offer, kOffer);
    const std::vector<std::string> standIn = {"--catalog-offer", offer};

    for (int megabytes : {30, 100}) {
        AgentRun run(agent, kScale, standIn);
        run.configure("catalog-answer=huge&huge-catalog-mb=" + std::to_string(megabytes));
        const double cpuBefore = testsupport::processCpuSeconds(run.pid());
        const Clock::time_point start = Clock::now();
        cgifront::Reply reply;
        const long grown = testsupport::peakGrowthKiB(
            run.pid(), [&] { reply = AgentRun::send(invbench::statusQuery(), {}, cap * 1000); });
        std::printf("  valid catalog of %3d MB: status query answered in %7.1f s (%s), peak "
                    "growth %8.1f MiB, CPU %7.1f s\n",
                    megabytes, seconds(start), brief(reply).c_str(), grown / 1024.0,
                    testsupport::processCpuSeconds(run.pid()) - cpuBefore);
        std::fflush(stdout);
    }

    AgentRun run(agent, kScale, standIn, {}, "[KTA]\nMaxDownloadMB=1\n");
    AgentRun::send(invbench::inventoryPage());  // the catalog cached while the repository answers
    run.configure("catalog-answer=slow-endless");
    const Clock::time_point start = Clock::now();
    struct Road {
        const char* name;
        invbench::Vars vars;
        std::vector<std::string> data;
        double seconds;
        std::string answer;
    };
    std::vector<Road> roads = {
        {"status query", invbench::statusQuery(), {}, -1, ""},
        {"inventory page", invbench::inventoryPage("clear=true"), {}, -1, ""},
        {"InstallPackages", invbench::xmlCall(kInstall), {kInstall}, -1, ""}};
    std::vector<std::thread> threads;
    for (Road& road : roads)
        threads.emplace_back([&road, start, cap] {
            const cgifront::Reply reply = AgentRun::send(road.vars, road.data, cap * 1000);
            road.seconds = seconds(start);
            road.answer = brief(reply);
        });
    for (std::thread& t : threads) t.join();
    std::printf("  catalog just above the minimum rate without end (MaxDownloadMB=1):\n");
    for (const Road& road : roads)
        std::printf("    %-16s answered after %7.1f s (%s)\n", road.name, road.seconds,
                    road.answer.c_str());
    std::pair<int, int> slow = run.hostile("slow-endless");
    while (slow.second < slow.first && seconds(start) < cap) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        slow = run.hostile("slow-endless");
    }
    if (slow.second < slow.first)
        std::printf("    slow exchanges (%d begun) still under way after %d s\n", slow.first, cap);
    else
        std::printf("    slow exchanges (%d) ended after %7.1f s\n", slow.first, seconds(start));
    return 0;
}
