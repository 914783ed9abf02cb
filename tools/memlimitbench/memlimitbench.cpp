// memlimitbench: the real ktagent under an address-space limit (what `ulimit -v` sets), run
// after run. Each run starts a daemon in a root of its own, limits it, fills its log with
// entries carrying large request dumps, and sends the load of tools/benchsupport/memoryload.h:
// administrators' XML method calls of 1, 8, 30 and 60 MiB and 30 log pages at once, and an
// 8 MiB call through the HTTP gateway. It prints per run what the requests got and whether the
// daemon lived, then per limit how many runs it lived. Exit status 0 when every daemon lived,
// every request got a status and the gateway's call an error status.
//
//   memlimitbench [-a AGENT] [-n RUNS] [LIMIT_MIB...]     (defaults: 20 runs of 90 100 150 200)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tools/benchsupport/memoryload.h"
#include "tools/benchsupport/scratchagent.h"

namespace {

constexpr int kWaitMs = 120000;
constexpr int kLogEntries = 40;
constexpr std::size_t kLogEntryBytes = 70000;

std::string histogram(const std::map<int, int>& statuses) {
    std::string text;
    for (const auto& [status, count] : statuses)
        text += (text.empty() ? "" : " ") + std::to_string(count) + "x" +
                (status ? std::to_string(status) : std::string("none"));
    return text;
}

struct Run {
    bool started = false;
    bool lived = false;
    bool allAnswered = false;
    bool gatewayRefused = false;
    std::string line;
};

Run runOnce(const std::string& agent, long limitMiB) {
    Run run;
    bench::ScratchAgent daemon(agent);
    run.started = daemon.started();
    if (!run.started) return run;
    const pid_t pid = daemon.pid();
    const std::string socketDir = daemon.socketDir();
    const long before = bench::addressSpaceKiB(pid);
    const rlimit limit = {static_cast<rlim_t>(limitMiB) << 20, static_cast<rlim_t>(limitMiB) << 20};
    ::prlimit(pid, RLIMIT_AS, &limit, nullptr);
    bench::fillLog(socketDir, kLogEntries, kLogEntryBytes);
    const bench::MemoryLoadOutcome outcome = bench::sendMemoryLoad(socketDir, kWaitMs, pid);
    int status = 0;
    run.lived = daemon.alive(&status);
    run.allAnswered = outcome.methodStatuses.count(0) == 0 && outcome.pageStatuses.count(0) == 0 &&
                      outcome.gatewayStatus != 0;
    run.gatewayRefused = outcome.gatewayStatus >= 400;
    const std::string syslog = daemon.syslogText();
    char text[512];
    std::snprintf(text, sizeof text,
                  "%-5s %5.1f MiB mapped | calls %-28s | pages %-28s | gateway %3d | "
                  "%d \"memory ran out\" lines, %d for want of a worker thread",
                  run.lived ? "lived" : "DIED", static_cast<double>(before) / 1024,
                  histogram(outcome.methodStatuses).c_str(),
                  histogram(outcome.pageStatuses).c_str(), outcome.gatewayStatus,
                  bench::occurrences(syslog, "memory ran out"),
                  bench::occurrences(syslog, "no worker thread could be started"));
    run.line = text;
    if (!run.lived) {
        const std::string err = daemon.stderrText();
        run.line += "\n      " + err.substr(err.size() > 200 ? err.size() - 200 : 0);
        if (WIFSIGNALED(status)) run.line += " (signal " + std::to_string(WTERMSIG(status)) + ")";
    }
    // What the daemon said of a run that died or left a request without a reply.
    if (!run.lived || !run.allAnswered) {
        std::istringstream lines(syslog);
        for (std::string line; std::getline(lines, line);)
            if (line.find("Event ID") == std::string::npos) run.line += "\n      " + line;
    }
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    std::string agent = KTA_AGENT_BINARY;
    int runs = 20;
    int opt;
    while ((opt = ::getopt(argc, argv, "a:n:")) != -1) {
        switch (opt) {
            case 'a':
                agent = optarg;
                break;
            case 'n':
                runs = std::max(1, std::atoi(optarg));
                break;
            default:
                std::fprintf(stderr, "usage: memlimitbench [-a AGENT] [-n RUNS] [LIMIT_MIB...]\n");
                return 2;
        }
    }
    std::vector<long> limits;
    for (int i = optind; i < argc; ++i) limits.push_back(std::atol(argv[i]));
    if (limits.empty()) limits = {90, 100, 150, 200};

    std::printf("ktagent: %s\n%d runs a limit; statuses as COUNTxSTATUS\n", agent.c_str(), runs);
    bool good = true;
    for (long limitMiB : limits) {
        int lived = 0, answered = 0, refused = 0;
        for (int i = 1; i <= runs; ++i) {
            const Run run = runOnce(agent, limitMiB);
            if (!run.started) {
                std::printf("%4ld MiB run %2d: the daemon did not start\n", limitMiB, i);
                good = false;
                continue;
            }
            std::printf("%4ld MiB run %2d: %s\n", limitMiB, i, run.line.c_str());
            std::fflush(stdout);
            lived += run.lived;
            answered += run.allAnswered;
            refused += run.gatewayRefused;
        }
        std::printf(
            "%4ld MiB: lived %d of %d, every request answered in %d, gateway's 8 MiB "
            "call an error status in %d\n",
            limitMiB, lived, runs, answered, refused);
        good = good && lived == runs && answered == runs && refused == runs;
    }
    return good ? 0 : 1;
}
