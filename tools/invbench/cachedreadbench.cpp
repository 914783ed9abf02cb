// cachedreadbench: a large valid catalog cached, then the repository's next answer read while
// the pages show the cached one. Against a ktagent (this build's, or the binary given) at clock
// scale 1 with no host agents, the repository stand-in answering one text of N characters
// (catalog-answer=longtext, 100 M by default). For each round, on a fresh agent: a first page
// caches the catalog; then, with the stand-in holding its next answer for as long as the pages
// wait for it (so that they show the cached catalog while the new answer is read), one page
// alone, or 8 requests at once (4 pages, 3 status queries and InstallPackages). Printed: the
// growth of the agent's peak resident memory (VmHWM after a reset) over those requests and the
// agent's settling, what they answered, whether the new answer became the cache
// ("srextinv.xml" replaced), and the log's events about the answer (103, 703).
// Not a test: run by hand after a build.
// Usage: cachedreadbench [ktagent binary] [characters] [stand-in hold ms]
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tools/benchsupport/procfigures.h"
#include "tools/invbench/agentrun.h"

namespace {

using invbench::AgentRun;
using invbench::brief;
using invbench::Request;

constexpr char kScale[] = "1";
constexpr char kInstall[] =
    "<method name=\"InstallPackages\" type=\"call\"><caller taskid=\"CACHED\"/>"
    "<installInfo autoReboot=\"false\"/><bundle fileName=\"b.xml\"/></method>";
// How long the agent may take to settle after its replies (the exchange outlives them).
constexpr double kSettleSeconds = 900;
// The catalog exchange's deadline, its answer's reading included.
constexpr long kExchangeSeconds = 600;

// The cache file's inode; 0 when there is none.
ino_t inodeOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// How many times `part` occurs in `text`.
int count(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

void measure(const std::string& agent, const std::string& characters, const std::string& holdMs,
             const char* title, const std::vector<Request>& requests) {
    AgentRun run(agent, kScale, {"--catalog-answer", "longtext", "--shape-count", characters});
    const std::string cache = run.etc("sm/cache/srextinv.xml");
    AgentRun::send(invbench::inventoryPage());
    bench::waitIdle(run.pid(), kSettleSeconds);
    const ino_t first = inodeOf(cache);
    if (first == 0) {
        std::printf("  %-9s the first answer was not cached; nothing to measure\n", title);
        return;
    }
    const std::size_t eventsBefore = run.logText().size();
    run.configure("shape-delay-ms=" + holdMs);
    const long before = bench::residentKiB(run.pid());
    bench::resetPeak(run.pid());
    std::vector<cgifront::Reply> replies(requests.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < requests.size(); ++i)
        threads.emplace_back(
            [&, i] { replies[i] = AgentRun::send(requests[i].vars, requests[i].data); });
    for (std::thread& t : threads) t.join();
    const auto sent = std::chrono::steady_clock::now();
    bool settled = bench::waitIdle(run.pid(), kSettleSeconds);
    // An exchange that gave way waits for room without using the processor: the new answer is
    // waited for until it is cached or refused, or its exchange's deadline (10 minutes) passed.
    const auto deadline = sent + std::chrono::seconds(kExchangeSeconds);
    while (inodeOf(cache) == first && std::chrono::steady_clock::now() < deadline) {
        const std::string logged = run.logText().substr(eventsBefore);
        if (logged.find("HTTP_STATUS: 200, answer") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    const long tookSeconds = static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - sent)
            .count());
    settled = bench::waitIdle(run.pid(), kSettleSeconds) && settled;
    const double grown = static_cast<double>(bench::peakResidentKiB(run.pid()) - before) / 1024.0;
    std::map<std::string, int> answers;
    for (const cgifront::Reply& r : replies) ++answers[brief(r)];
    std::string said;
    for (const auto& [text, n] : answers)
        said += (said.empty() ? "" : ", ") + std::to_string(n) + "x " + text;
    const std::string events = run.logText().substr(eventsBefore);
    const ino_t now = inodeOf(cache);
    std::printf(
        "  %-9s peak +%7.1f MiB%s  new answer %s after %ld s; events 103: %d, 703: %d  (%s)\n",
        title, grown, settled ? "" : " (not settled)",
        now != 0 && now != first ? "cached" : "NOT cached", tookSeconds,
        count(events, "<msgid>103</msgid>"), count(events, "<msgid>703</msgid>"), said.c_str());
    if (events.find("no room") != std::string::npos ||
        events.find("too large") != std::string::npos || count(events, "<msgid>703</msgid>"))
        std::printf("%s\n", events.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string agent = argc > 1 && argv[1][0] ? argv[1] : KTA_AGENT_BINARY;
    const std::string characters = argc > 2 ? argv[2] : "100000000";
    // The pages wait 20 s for the repository: an answer held about as long is read while they
    // render the cached catalog.
    const std::string holdMs = argc > 3 ? argv[3] : "19000";
    std::printf(
        "agent %s, clock scale %s, a text of %s characters cached, the next answer held %s ms; "
        "peak = growth of VmHWM over the requests and the agent's settling\n",
        agent.c_str(), kScale, characters.c_str(), holdMs.c_str());
    const Request page{invbench::inventoryPage(), {}};
    const Request status{invbench::statusQuery(), {}};
    const Request install{invbench::xmlCall(kInstall), {kInstall}};
    measure(agent, characters, holdMs, "alone", {page});
    measure(agent, characters, holdMs, "8 at once",
            {page, page, page, page, status, status, status, install});
    return 0;
}
