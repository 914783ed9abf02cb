// agentbench: "getdwpstatus" requests per second against the real ktagent daemon, sequential and
// from 16 concurrent clients, beside a bare datagram echo over the same kind of socket in the
// same run; and the daemon's resident memory idle and after 10,000 requests.
// Usage: agentbench [requests per run, default 4000]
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
#include "tools/cgifront/frontend.h"

namespace {

constexpr int kConcurrent = 16;
constexpr int kMemoryRequests = 10000;
constexpr std::size_t kMaxDatagram = 20 + 32768;

sockaddr_un addressOf(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    return a;
}

// Runs client(t) on each of `threads` threads, each doing `count` requests; requests per second.
double measure(int threads, int count, const std::function<bool(int)>& client) {
    std::atomic<bool> ok{true};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            if (!client(t)) ok = false;
        });
    for (auto& th : pool) th.join();
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok) std::fprintf(stderr, "agentbench: some requests failed\n");
    return threads * count / secs;
}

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
    ::setenv("QVKTADONOTFORK", "yes", 1);
    ::setenv("QVKTASYSLOGFILE", (root + "/syslog").c_str(), 1);

    const pid_t agent = OsUtil::startProcess({KTA_AGENT_BINARY});
    const std::string socketDir = cgifront::defaultSocketDir();
    struct stat st;
    for (int i = 0; i < 2000 && ::stat((socketDir + "/socket0").c_str(), &st) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long idleKiB = residentKiB(agent);

    const std::string doc = cgifront::requestDocument(
        {{{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "getdwpstatus"}}, {}});
    auto agentClient = [&](int count) {
        return [&, count](int) {
            cgifront::FrontEnd fe;
            cgifront::Reply reply;
            for (int i = 0; i < count; ++i)
                if (!fe.exchange(doc, reply, 10000) || reply.headerValue("WebAppStatus") != "1")
                    return false;
            return true;
        };
    };

    // The bare echo over the same kind of socket in the same directory.
    const std::string echoPath = socketDir + "/echo";
    int echoFd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un echoAddr = addressOf(echoPath);
    ::bind(echoFd, reinterpret_cast<sockaddr*>(&echoAddr), sizeof echoAddr);
    std::thread echo([echoFd] {
        std::vector<char> buf(kMaxDatagram);
        for (;;) {
            sockaddr_un from{};
            socklen_t len = sizeof from;
            ssize_t n = ::recvfrom(echoFd, buf.data(), buf.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) return;
            ::sendto(echoFd, buf.data(), static_cast<size_t>(n), 0,
                     reinterpret_cast<sockaddr*>(&from), len);
        }
    });
    const std::string datagram = cgifront::makeDatagram(doc, 1, 1);
    std::atomic<int> echoNumber{0};
    auto echoClient = [&](int count) {
        return [&, count](int) {
            int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
            sockaddr_un self = addressOf(socketDir + "/echoclient" + std::to_string(++echoNumber));
            ::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self);
            std::vector<char> buf(kMaxDatagram);
            bool ok = true;
            for (int i = 0; i < count && ok; ++i)
                ok = ::sendto(fd, datagram.data(), datagram.size(), 0,
                              reinterpret_cast<sockaddr*>(&echoAddr), sizeof echoAddr) > 0 &&
                     ::recv(fd, buf.data(), buf.size(), 0) > 0;
            ::close(fd);
            ::unlink(self.sun_path);
            return ok;
        };
    };

    const double agentSeq = measure(1, total, agentClient(total));
    const double echoSeq = measure(1, total, echoClient(total));
    const int each = total / kConcurrent;
    const double agentPar = measure(kConcurrent, each, agentClient(each));
    const double echoPar = measure(kConcurrent, each, echoClient(each));
    const int done = total + each * kConcurrent;
    if (done < kMemoryRequests)
        measure(1, kMemoryRequests - done, agentClient(kMemoryRequests - done));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long afterKiB = residentKiB(agent);

    std::printf("status query \"getdwpstatus\" against ktagent (pid %d)\n",
                static_cast<int>(agent));
    std::printf("%-28s %14s %14s %8s\n", "", "agent req/s", "echo req/s", "ratio");
    std::printf("%-28s %14.0f %14.0f %8.3f\n", "sequential (1 client)", agentSeq, echoSeq,
                agentSeq / echoSeq);
    std::printf("%-28s %14.0f %14.0f %8.3f\n", "concurrent (16 clients)", agentPar, echoPar,
                agentPar / echoPar);
    std::printf("resident memory: idle %ld KiB, after %d requests %ld KiB\n", idleKiB,
                std::max(done, kMemoryRequests), afterKiB);

    ::shutdown(echoFd, SHUT_RDWR);
    echo.join();
    ::close(echoFd);
    ::kill(agent, SIGTERM);
    OsUtil::waitProcess(agent);
    std::filesystem::remove_all(root);
    return 0;
}
