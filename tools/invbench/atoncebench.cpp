// atoncebench: requests that need the inventory at the same time, against a ktagent (this
// build's, or the binary given) at clock scale 1 with a real snmpd serving a typical table (each
// component pass pauses 1 s between its two probe readings) and the repository stand-in over
// TLS offering an update: one inventory page alone, then 3 and 5 at once; 5 at once with an
// InstallPackages posted while they build; one status query alone, then 5 at once. For each
// request the seconds until its answer and what it answered, and for each round the component
// passes the host agents saw. A fresh agent for each round. With a repository that holds its
// answer, also a page and a status query at once, then again once the held answer could have
// come (and whether the cached catalog changed meanwhile). Not a test: run by hand after a build.
// Usage: atoncebench [ktagent binary] [seconds the repository holds each catalog answer, 0]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tools/invbench/agentrun.h"

namespace {

using Clock = std::chrono::steady_clock;
using invbench::AgentRun;

constexpr char kOffer[] =
    "{\"versions\": {\"qvkta\": [{\"category\": \"bundle\", \"value\": \"7.4.0-1\", "
    "\"package\": \"qvkta-7.4.0-1.noarch.rpm\", \"status\": \"1\"}]}, \"status\": \"1\", "
    "\"allSoftware\": [{\"category\": \"c\", \"bundle\": \"b.xml\", "
    "\"packages\": [\"one-1.0-1.noarch.rpm\"]}]%s}";
constexpr char kInstall[] =
    "<method name=\"InstallPackages\" type=\"call\"><caller taskid=\"ATONCE\"/>"
    "<installInfo autoReboot=\"false\"/><bundle fileName=\"b.xml\"/></method>";
// How long InstallPackages waits after the pages were sent, so that it comes while they build.
constexpr int kInstallAfterMs = 300;

double seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

std::string brief(const cgifront::Reply& r) {
    if (r.header == "(no reply)") return "no reply";
    if (!r.headerValue("WebAppStatus").empty())
        return "WebAppStatus " + r.headerValue("WebAppStatus");
    if (r.prefixFlags & 1) {
        const std::string html = testsupport::readFile(r.body);
        const bool awaited = html.find("still awaited") != std::string::npos;
        if (html.find("Updates are available.") != std::string::npos)
            return awaited ? "page with the offer cached before" : "page with the offer";
        if (html.find("No repository answer") != std::string::npos)
            return "page, no repository answer";
        return "page";
    }
    if (r.status()) return "HTTP " + std::to_string(r.status());
    return r.header.substr(0, 40);
}

struct Request {
    std::string name;
    invbench::Vars vars;
    std::vector<std::string> data;
    int afterMs = 0;
};

Request page() { return {"page", invbench::inventoryPage(), {}, 0}; }
Request status() { return {"status query", invbench::statusQuery(), {}, 0}; }
Request install() {
    return {"InstallPackages", invbench::xmlCall(kInstall), {kInstall}, kInstallAfterMs};
}

// Sends the requests at once (each after its own pause) and prints when each was answered.
void round(AgentRun& run, const char* title, const std::vector<Request>& requests) {
    const int passesBefore = run.snmpPasses();
    std::vector<double> took(requests.size());
    std::vector<cgifront::Reply> replies(requests.size());
    const Clock::time_point start = Clock::now();
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < requests.size(); ++i)
        threads.emplace_back([&, i] {
            std::this_thread::sleep_for(std::chrono::milliseconds(requests[i].afterMs));
            replies[i] = AgentRun::send(requests[i].vars, requests[i].data);
            took[i] = seconds(start);
        });
    for (std::thread& t : threads) t.join();
    std::printf("  %s: %d component passes\n", title, run.snmpPasses() - passesBefore);
    for (std::size_t i = 0; i < requests.size(); ++i)
        std::printf("    %-16s %6.1f s  %s\n", requests[i].name.c_str(), took[i],
                    brief(replies[i]).c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string agent = argc > 1 && argv[1][0] ? argv[1] : KTA_AGENT_BINARY;
    const int holdSeconds = argc > 2 ? std::atoi(argv[2]) : 0;
    std::printf("agent %s, clock scale 1, repository answers after %d s\n", agent.c_str(),
                holdSeconds);
    testsupport::TempDir work("atoncebench");
    const std::string offer = work.sub("offer.json");
    char text[sizeof kOffer + 32];
    std::snprintf(
        text, sizeof text, kOffer,
        holdSeconds > 0 ? (", \"delayMs\": " + std::to_string(holdSeconds * 1000)).c_str() : "");
    testsupport::writeFile(offer, text);
    const std::vector<std::string> standIn = {"--catalog-offer", offer};
    const auto fresh = [&] {
        return std::make_unique<AgentRun>(agent, "1", standIn, invbench::Vars{}, "", true);
    };

    {
        auto run = fresh();
        round(*run, "one page alone", {page()});
        round(*run, "3 pages at once", {page(), page(), page()});
        round(*run, "5 pages at once", {page(), page(), page(), page(), page()});
    }
    {
        auto run = fresh();
        round(*run, "5 pages at once with InstallPackages",
              {page(), page(), page(), page(), page(), install()});
    }
    {
        auto run = fresh();
        round(*run, "one status query alone", {status()});
        round(*run, "5 status queries at once", {status(), status(), status(), status(), status()});
    }
    if (holdSeconds > 0) {
        auto run = fresh();
        const std::string cache = run->etc("sm/cache/srextinv.xml");
        round(*run, "a page and a status query", {page(), status()});
        const std::string before = testsupport::readFile(cache);
        std::this_thread::sleep_for(std::chrono::seconds(holdSeconds + 5));
        std::printf("  the catalog cached %s\n",
                    testsupport::readFile(cache) == before ? "did not change" : "changed");
        round(*run, "a page and a status query once the answer could have come",
              {page(), status()});
    }
    return 0;
}
