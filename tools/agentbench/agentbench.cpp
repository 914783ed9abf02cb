// agentbench: "getdwpstatus" requests per second against the real ktagent daemon, sequential and
// from 16 concurrent clients, beside a bare datagram echo over the same kind of socket in the
// same run; and the daemon's resident memory idle and after 10,000 requests.
// Usage: agentbench [requests per run, default 4000] [msg]
// With "msg" the route is the message page "/ktagent/msg?messageId=701" (a page rendered
// through its stylesheet, no inventory work) instead of the status query.
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/hostinfo.h"
#include "foundation/root.h"
#include "tools/benchsupport/datagramecho.h"
#include "tools/cgifront/frontend.h"

namespace {

constexpr int kConcurrent = 16;
constexpr int kMemoryRequests = 10000;

long residentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    const int total = argc > 1 ? std::atoi(argv[1]) : 4000;
    if (total < kConcurrent) {
        std::fprintf(stderr, "usage: agentbench [requests per run >= %d]\n", kConcurrent);
        return 2;
    }
    char tmpl[] = "/tmp/agentbench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string root = tmpl;
    OsUtil::setRootForTests(root);  // also exported for the daemon
    const std::string etc = root + "/opt/qv/ktagent/etc";
    std::filesystem::create_directories(etc + "/sm");
    std::filesystem::copy(std::string(KTA_SOURCE_DIR) + "/data/ktagent.msg", etc);
    const bool messagePage = argc > 2 && std::string(argv[2]) == "msg";
    if (messagePage)
        std::filesystem::copy(std::string(KTA_SOURCE_DIR) + "/data/sm", etc + "/sm",
                              std::filesystem::copy_options::recursive);
    ::setenv("QVKTADONOTFORK", "yes", 1);
    ::setenv("QVKTASYSLOGFILE", (root + "/syslog").c_str(), 1);

    const pid_t agent = OsUtil::startProcess({KTA_AGENT_BINARY});
    const std::string socketDir = cgifront::defaultSocketDir();
    struct stat st;
    for (int i = 0; i < 2000 && ::stat((socketDir + "/socket0").c_str(), &st) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long idleKiB = residentKiB(agent);

    const std::string doc =
        messagePage ? cgifront::requestDocument({{{"REQUEST_METHOD", "GET"},
                                                  {"SCRIPT_URL", "/ktagent/msg"},
                                                  {"QUERY_STRING", "messageId=701"},
                                                  {"HTTP_ktagent_Prop", "READ_ONLY:10"}},
                                                 {}})
                    : cgifront::requestDocument(
                          {{{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "getdwpstatus"}}, {}});
    auto agentClient = [&](int count) {
        return [&, count](int) {
            cgifront::FrontEnd fe;
            cgifront::Reply reply;
            int answered = 0;
            while (answered < count && fe.exchange(doc, reply, 10000) &&
                   (messagePage ? reply.status() == 200 && !reply.body.empty()
                                : reply.headerValue("WebAppStatus") == "1"))
                ++answered;
            return answered;
        };
    };

    // The bare echo over the same kind of socket in the same directory.
    bench::DatagramEcho echo(socketDir);
    const std::string datagram = cgifront::makeDatagram(doc, 1, 1);
    auto echoClient = [&](int count) { return echo.client(count, datagram); };

    const bench::Rate agentSeq = bench::measure(1, total, agentClient(total));
    const bench::Rate echoSeq = bench::measure(1, total, echoClient(total));
    const int each = total / kConcurrent;
    const bench::Rate agentPar = bench::measure(kConcurrent, each, agentClient(each));
    const bench::Rate echoPar = bench::measure(kConcurrent, each, echoClient(each));
    const int done = total + each * kConcurrent;
    bench::Rate load;
    if (done < kMemoryRequests)
        load = bench::measure(1, kMemoryRequests - done, agentClient(kMemoryRequests - done));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long afterKiB = residentKiB(agent);

    std::printf("%s against ktagent (pid %d)\n",
                messagePage ? "message page \"/ktagent/msg?messageId=701\""
                            : "status query \"getdwpstatus\"",
                static_cast<int>(agent));
    bool allAnswered = bench::printRates(agentSeq, echoSeq, agentPar, echoPar, kConcurrent);
    std::printf("resident memory: idle %ld KiB, after %d requests %ld KiB\n", idleKiB,
                std::max(done, kMemoryRequests), afterKiB);
    if (load.failed != 0) {
        std::fprintf(stderr, "memory load: %ld of %ld requests failed\n", load.failed,
                     load.failed + load.answered);
        allAnswered = false;
    }

    ::kill(agent, SIGTERM);
    OsUtil::waitProcess(agent);
    std::filesystem::remove_all(root);
    return allAnswered ? 0 : 1;
}
