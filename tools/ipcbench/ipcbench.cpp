// ipcbench: requests per second of a minimal request through the agent's datagram server,
// sequential and from 16 concurrent clients, beside a bare datagram echo over the same kind of
// socket in the same run. Usage: ipcbench [requests per run, default 4000]
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent/core/ecb.h"
#include "agent/core/extensionblock.h"
#include "agent/core/ipclibserver.h"
#include "agent/core/ipcprotocol.h"
#include "foundation/root.h"
#include "foundation/xmlplatform.h"
#include "tools/cgifront/frontend.h"

namespace {

constexpr int kConcurrent = 16;

std::uint32_t minimalProc(_EXTENSION_CONTROL_BLOCK* block) {
    CEcb ecb(block);
    ecb.SendResponse("text/plain", "ok", 0, true);
    return 1;
}

sockaddr_un addressOf(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    return a;
}

// Runs `one` count times on each of `threads` threads; returns requests per second.
double measure(int threads, int count, const std::function<bool(int)>& makeClient) {
    std::atomic<bool> ok{true};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            if (!makeClient(t)) ok = false;
        });
    for (auto& th : pool) th.join();
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok) std::fprintf(stderr, "ipcbench: some requests failed\n");
    return threads * count / secs;
}

}  // namespace

int main(int argc, char** argv) {
    const int total = argc > 1 ? std::atoi(argv[1]) : 4000;
    if (total < kConcurrent) {
        std::fprintf(stderr, "usage: ipcbench [requests per run >= %d]\n", kConcurrent);
        return 2;
    }
    char tmpl[] = "/tmp/ipcbench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string root = tmpl;
    OsUtil::setRootForTests(root);
    std::filesystem::create_directories(root + "/opt/qv/ktagent/etc/sm/cache");
    int rc = 0;
    {
        Xml::XercesScope xerces;
        setExtensionProc(&minimalProc);
        std::thread server([] { runRequestServer(); });
        while (serverDescriptor() < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

        const std::string doc = cgifront::requestDocument({{{"REQUEST_METHOD", "GET"}}, {}});
        auto agentClient = [&](int count) {
            return [&, count](int) {
                cgifront::FrontEnd fe;
                cgifront::Reply reply;
                for (int i = 0; i < count; ++i)
                    if (!fe.exchange(doc, reply, 10000) || reply.body != "ok") return false;
                return true;
            };
        };

        // The bare echo over the same kind of socket in the same directory.
        const std::string echoPath = Ipc::socketDir() + "/echo";
        int echoFd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un echoAddr = addressOf(echoPath);
        ::bind(echoFd, reinterpret_cast<sockaddr*>(&echoAddr), sizeof echoAddr);
        std::thread echo([echoFd] {
            std::vector<char> buf(Ipc::kMaxDatagram);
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
                sockaddr_un self =
                    addressOf(Ipc::socketDir() + "/echoclient" + std::to_string(++echoNumber));
                ::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self);
                std::vector<char> buf(Ipc::kMaxDatagram);
                bool ok = true;
                for (int i = 0; i < count && ok; ++i) {
                    ok = ::sendto(fd, datagram.data(), datagram.size(), 0,
                                  reinterpret_cast<sockaddr*>(&echoAddr), sizeof echoAddr) > 0 &&
                         ::recv(fd, buf.data(), buf.size(), 0) > 0;
                }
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

        std::printf("request datagram: %zu bytes, reply: minimal page\n", datagram.size());
        std::printf("%-28s %14s %14s %8s\n", "", "agent req/s", "echo req/s", "ratio");
        std::printf("%-28s %14.0f %14.0f %8.3f\n", "sequential (1 client)", agentSeq, echoSeq,
                    agentSeq / echoSeq);
        std::printf("%-28s %14.0f %14.0f %8.3f\n", "concurrent (16 clients)", agentPar, echoPar,
                    agentPar / echoPar);

        ::shutdown(echoFd, SHUT_RDWR);
        echo.join();
        ::close(echoFd);
        closeServerSocket();
        server.join();
    }
    std::filesystem::remove_all(root);
    return rc;
}
