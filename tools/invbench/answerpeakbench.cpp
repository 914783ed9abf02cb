// answerpeakbench: what a repository answer costs the agent over its whole road (read, status
// adjustment, cache write, the page's rendering), against a ktagent (this build's, or the binary
// given) at clock scale 1 with no host agents, the repository stand-in answering its catalog
// with the costliest shapes for their size: empty elements, one long text, and a catalog of
// items as a repository writes one. For each shape the growth of the agent's peak resident memory
// (VmHWM after a reset) while it serves one inventory page alone, then 8 requests at once (4
// pages, 3 status queries and InstallPackages), each on a fresh agent, and what they answered;
// once the agent has settled, one more page in the same measure, so that the page's rendering
// of the cached answer counts whether or not the first requests saw the answer in time.
// Not a test: run by hand after a build.
// Usage: answerpeakbench [ktagent binary] [shape name to run alone]
#include <chrono>
#include <cstdio>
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
    "<method name=\"InstallPackages\" type=\"call\"><caller taskid=\"PEAK\"/>"
    "<installInfo autoReboot=\"false\"/><bundle fileName=\"b.xml\"/></method>";
// The agent measured: the binary given, else this build's.
std::string agentBinary = KTA_AGENT_BINARY;
// How long the agent may take to settle after its replies (the exchange may outlive them).
constexpr double kSettleSeconds = 600;

struct Shape {
    const char* name;
    const char* answer;  // the stand-in's catalog-answer
    long count;          // its shape-count
};

const Shape kShapes[] = {
    {"2,000,000 empty elements (7.6 MB)", "empties", 2000000},
    {"262,000 empty elements (1 MB)", "empties", 262000},
    {"one text of 100 M characters", "longtext", 100000000},
    {"catalog of 3,000 items (1 MB)", "items", 3000},
};

// Sends the requests at once, waits for the agent to settle, and prints the peak's growth and
// the answers counted by kind.
void measure(const Shape& shape, const char* title, const std::vector<Request>& requests) {
    AgentRun run(agentBinary, kScale,
                 {"--catalog-answer", shape.answer, "--shape-count", std::to_string(shape.count)});
    bench::waitIdle(run.pid(), 30);
    const long before = bench::residentKiB(run.pid());
    bench::resetPeak(run.pid());
    std::vector<cgifront::Reply> replies(requests.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < requests.size(); ++i)
        threads.emplace_back(
            [&, i] { replies[i] = AgentRun::send(requests[i].vars, requests[i].data); });
    for (std::thread& t : threads) t.join();
    bool settled = bench::waitIdle(run.pid(), kSettleSeconds);
    replies.push_back(AgentRun::send(invbench::inventoryPage()));
    settled = bench::waitIdle(run.pid(), kSettleSeconds) && settled;
    const double grown = static_cast<double>(bench::peakResidentKiB(run.pid()) - before) / 1024.0;
    std::map<std::string, int> answers;
    for (std::size_t i = 0; i + 1 < replies.size(); ++i) ++answers[brief(replies[i])];
    std::string said;
    for (const auto& [text, n] : answers)
        said += (said.empty() ? "" : ", ") + std::to_string(n) + "x " + text;
    said += "; then " + brief(replies.back());
    std::printf("  %-34s %-9s peak +%7.1f MiB%s  (%s)\n", shape.name, title, grown,
                settled ? "" : " (not settled)", said.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && argv[1][0]) agentBinary = argv[1];
    const std::string only = argc > 2 ? argv[2] : "";
    std::printf(
        "agent %s, clock scale %s; peak = growth of VmHWM over one page alone, then over "
        "8 requests at once (4 pages, 3 status queries, InstallPackages)\n",
        agentBinary.c_str(), kScale);
    const Request page{invbench::inventoryPage(), {}};
    const Request status{invbench::statusQuery(), {}};
    const Request install{invbench::xmlCall(kInstall), {kInstall}};
    for (const Shape& shape : kShapes) {
        if (!only.empty() && only != shape.answer) continue;
        measure(shape, "alone", {page});
        measure(shape, "8 at once", {page, page, page, page, status, status, status, install});
    }
    return 0;
}
