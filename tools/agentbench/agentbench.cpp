// agentbench: request round trips per second against the real ktagent daemon, sequential and
// from 16 concurrent clients, beside a bare datagram echo over the same kind of socket in the
// same run, repeated 3 times; the heap allocations and system calls of the daemon per request;
// and the daemon's resident memory idle, after 10,000 requests and after a longer load.
// Usage: agentbench [requests per run, default 4000] [route] [load, default 10000]
// Routes (none does inventory work except "status"):
//   help    "/ktagent/help": the hand-over to the static help start page (a redirection)
//   msg     "/ktagent/msg?messageId=701": a page rendered through its stylesheet
//   status  "getdwpstatus" (the default; it reads the host agents over SNMP)
// Allocations are counted by a preloaded counter (agentbench_malloccount) in a second daemon,
// system calls by "strace -c -f" attached to it; both include the daemon's idle threads.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/hostinfo.h"
#include "foundation/root.h"
#include "tools/benchsupport/datagramecho.h"
#include "tools/benchsupport/procfigures.h"
#include "tools/cgifront/frontend.h"

namespace {

constexpr int kConcurrent = 16;
constexpr int kRepeats = 3;
constexpr int kMemoryRequests = 10000;
constexpr int kCountedRequests = 1000;
constexpr int kWarmUp = 200;
// Data files count as settled (and are kept parsed) this long after they were written.
constexpr auto kSettle = std::chrono::milliseconds(2300);

using Clock = std::chrono::steady_clock;

struct Route {
    std::string name;
    std::string doc;
    std::function<bool(const cgifront::Reply&)> ok;
};

Route routeOf(const std::string& name) {
    const std::pair<std::string, std::string> rights{"HTTP_ktagent_Prop", "READ_ONLY:10"};
    if (name == "msg")
        return {"message page \"/ktagent/msg?messageId=701\"",
                cgifront::requestDocument({{{"REQUEST_METHOD", "GET"},
                                            {"SCRIPT_URL", "/ktagent/msg"},
                                            {"QUERY_STRING", "messageId=701"},
                                            rights},
                                           {}}),
                [](const cgifront::Reply& r) { return r.status() == 200 && !r.body.empty(); }};
    if (name == "help")
        return {"static hand-over \"/ktagent/help\"",
                cgifront::requestDocument(
                    {{{"REQUEST_METHOD", "GET"}, {"SCRIPT_URL", "/ktagent/help"}, rights}, {}}),
                [](const cgifront::Reply& r) {
                    return r.status() / 100 == 3 && !r.headerValue("Location").empty();
                }};
    return {"status query \"getdwpstatus\"",
            cgifront::requestDocument(
                {{{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "getdwpstatus"}}, {}}),
            [](const cgifront::Reply& r) { return r.headerValue("WebAppStatus") == "1"; }};
}

pid_t startAgent(const std::vector<std::string>& environment) {
    OsUtil::ProcessOptions options;
    options.environment = environment;
    const pid_t agent = OsUtil::startProcess({KTA_AGENT_BINARY}, options);
    const std::string socket = cgifront::defaultSocketDir() + "/socket0";
    struct stat st;
    for (int i = 0; i < 2000 && ::stat(socket.c_str(), &st) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return agent;
}

void stopAgent(pid_t agent) {
    ::kill(agent, SIGTERM);
    OsUtil::waitProcess(agent);
    std::filesystem::remove(cgifront::defaultSocketDir() + "/socket0");
}

// The "calls" column of the total line of an strace -c summary; -1 when there is none.
long straceTotal(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string x; words >> x;) w.push_back(x);
        if (!w.empty() && w.back() == "total" && w.size() >= 5) return std::atol(w[3].c_str());
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    const int total = argc > 1 ? std::atoi(argv[1]) : 4000;
    const std::string routeName = argc > 2 ? argv[2] : "status";
    const int load = std::max(argc > 3 ? std::atoi(argv[3]) : kMemoryRequests, kMemoryRequests);
    if (total < kConcurrent ||
        (routeName != "status" && routeName != "msg" && routeName != "help")) {
        std::fprintf(stderr,
                     "usage: agentbench [requests per run >= %d] [status|msg|help] [load]\n",
                     kConcurrent);
        return 2;
    }
    const Route route = routeOf(routeName);
    char tmpl[] = "/tmp/agentbench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string root = tmpl;
    OsUtil::setRootForTests(root);  // also exported for the daemon
    const std::string etc = root + "/opt/qv/ktagent/etc";
    std::filesystem::create_directories(etc + "/sm");
    std::filesystem::copy(std::string(KTA_SOURCE_DIR) + "/data/ktagent.msg", etc);
    std::filesystem::copy(std::string(KTA_SOURCE_DIR) + "/data/sm", etc + "/sm",
                          std::filesystem::copy_options::recursive);
    const Clock::time_point copied = Clock::now();
    ::setenv("QVKTADONOTFORK", "yes", 1);
    ::setenv("QVKTASYSLOGFILE", (root + "/syslog").c_str(), 1);

    pid_t agent = startAgent({});
    const long idleKiB = bench::residentKiB(agent);
    const std::string socketDir = cgifront::defaultSocketDir();

    auto agentClient = [&](int count) {
        return [&, count](int) {
            cgifront::FrontEnd fe;
            cgifront::Reply reply;
            int answered = 0;
            while (answered < count && fe.exchange(route.doc, reply, 10000) && route.ok(reply))
                ++answered;
            return answered;
        };
    };
    // The bare echo over the same kind of socket in the same directory.
    bench::DatagramEcho echo(socketDir);
    const std::string datagram = cgifront::makeDatagram(route.doc, 1, 1);
    auto echoClient = [&](int count) { return echo.client(count, datagram); };

    // Steady state: the data files settled and every cache filled.
    std::this_thread::sleep_until(copied + kSettle);
    long done = bench::measure(1, kWarmUp, agentClient(kWarmUp)).answered;

    std::printf("%s against ktagent (pid %d), %d requests a run\n", route.name.c_str(),
                static_cast<int>(agent), total);
    bool allAnswered = true;
    const int each = total / kConcurrent;
    for (int r = 1; r <= kRepeats; ++r) {
        const double cpuBefore = 1e6 * bench::cpuSeconds(agent);
        const bench::Rate agentSeq = bench::measure(1, total, agentClient(total));
        const double cpuSeq =
            (1e6 * bench::cpuSeconds(agent) - cpuBefore) / std::max(1L, agentSeq.answered);
        const bench::Rate echoSeq = bench::measure(1, total, echoClient(total));
        const bench::Rate agentPar = bench::measure(kConcurrent, each, agentClient(each));
        const bench::Rate echoPar = bench::measure(kConcurrent, each, echoClient(each));
        done += agentSeq.answered + agentPar.answered;
        std::printf("run %d\n", r);
        allAnswered =
            bench::printRates(agentSeq, echoSeq, agentPar, echoPar, kConcurrent) && allAnswered;
        std::printf(
            "  sequential round trip: agent %.1f us, echo %.1f us (%.1fx the echo); "
            "%d clients: %.2fx the sequential rate; daemon CPU %.1f us a request\n",
            1e6 / agentSeq.perSecond, 1e6 / echoSeq.perSecond,
            echoSeq.perSecond / agentSeq.perSecond, kConcurrent,
            agentPar.perSecond / agentSeq.perSecond, cpuSeq);
    }

    // Resident memory after 10,000 requests and after the whole load (16 clients).
    auto loadTo = [&](long target) {
        if (done >= target) return;
        const int per = static_cast<int>((target - done + kConcurrent - 1) / kConcurrent);
        const bench::Rate rate = bench::measure(kConcurrent, per, agentClient(per));
        done += rate.answered;
        if (rate.failed != 0) {
            std::fprintf(stderr, "memory load: %ld of %ld requests failed\n", rate.failed,
                         rate.failed + rate.answered);
            allAnswered = false;
        }
    };
    loadTo(kMemoryRequests);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long tenKiB = bench::residentKiB(agent);
    const long tenDone = done;
    loadTo(load);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long loadKiB = bench::residentKiB(agent);
    std::printf("resident memory: idle %ld KiB, after %ld requests %ld KiB", idleKiB, tenDone,
                tenKiB);
    if (done > tenDone)
        std::printf(", after %ld requests %ld KiB (%+.1f%%)", done, loadKiB,
                    100.0 * (loadKiB - tenKiB) / tenKiB);
    std::printf("\n");
    stopAgent(agent);

    // Allocations and system calls per request, in a daemon with the counter preloaded.
    const std::string counts = root + "/alloc-counts";
    { std::ofstream(counts).write(std::string(4096, '\0').data(), 4096); }
#ifdef KTA_MALLOC_COUNT
    agent = startAgent({"LD_PRELOAD=" KTA_MALLOC_COUNT, "AGENTBENCH_ALLOC_COUNTS=" + counts});
#else
    agent = startAgent({});  // no counter: the allocation figure is left out
#endif
#ifdef KTA_MALLOC_COUNT
    const int fd = ::open(counts.c_str(), O_RDONLY);
#else
    const int fd = -1;
#endif
    void* mapped = fd < 0 ? MAP_FAILED : ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    if (fd >= 0) ::close(fd);
    auto allocations = [&]() -> long {
        return mapped == MAP_FAILED
                   ? -1
                   : static_cast<long>(static_cast<std::atomic<unsigned long>*>(mapped)->load());
    };
    bench::measure(1, kWarmUp, agentClient(kWarmUp));
    const long before = allocations();
    const bench::Rate counted = bench::measure(1, kCountedRequests, agentClient(kCountedRequests));
    const long after = allocations();
    if (before >= 0 && counted.answered > 0)
        std::printf("heap allocations per request: %.1f (sequential, %ld requests)\n",
                    static_cast<double>(after - before) / counted.answered, counted.answered);
    else
        std::printf("heap allocations per request: not counted\n");
    if (mapped != MAP_FAILED) ::munmap(mapped, 4096);

    const std::string summary = root + "/strace-summary";
    OsUtil::ProcessOptions quiet;
    quiet.searchPath = true;
    quiet.stdoutFile = root + "/strace-output";
    quiet.stderrFile = quiet.stdoutFile;
    const pid_t tracer = OsUtil::startProcess(
        {"strace", "-f", "-c", "-o", summary, "-p", std::to_string(agent)}, quiet);
    if (tracer > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // attached to every thread
        const bench::Rate traced =
            bench::measure(1, kCountedRequests, agentClient(kCountedRequests));
        ::kill(tracer, SIGINT);
        OsUtil::waitProcess(tracer);
        const long calls = straceTotal(summary);
        if (calls >= 0 && traced.answered > 0)
            std::printf(
                "system calls per request: %.1f (sequential, %ld requests; the echo "
                "makes 2 on its side)\n",
                static_cast<double>(calls) / traced.answered, traced.answered);
        else
            std::printf("system calls per request: not counted (strace did not run)\n");
    } else {
        std::printf("system calls per request: not counted (no strace)\n");
    }
    stopAgent(agent);
    std::filesystem::remove_all(root);
    return allAnswered ? 0 : 1;
}
