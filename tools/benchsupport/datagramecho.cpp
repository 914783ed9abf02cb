#include "tools/benchsupport/datagramecho.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <vector>

namespace bench {
namespace {

constexpr std::size_t kMaxDatagram = 20 + 32768;

sockaddr_un addressOf(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    return a;
}

}  // namespace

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
    if (!ok) std::fprintf(stderr, "benchmark: some requests failed\n");
    return threads * count / secs;
}

void printRates(double agentSeq, double echoSeq, double agentPar, double echoPar, int clients) {
    std::printf("%-28s %14s %14s %8s\n", "", "agent req/s", "echo req/s", "ratio");
    std::printf("%-28s %14.0f %14.0f %8.3f\n", "sequential (1 client)", agentSeq, echoSeq,
                agentSeq / echoSeq);
    const std::string label = "concurrent (" + std::to_string(clients) + " clients)";
    std::printf("%-28s %14.0f %14.0f %8.3f\n", label.c_str(), agentPar, echoPar,
                agentPar / echoPar);
}

DatagramEcho::DatagramEcho(const std::string& dir) : dir_(dir) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    addr_ = addressOf(dir + "/echo");
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_);
    thread_ = std::thread([fd = fd_] {
        std::vector<char> buf(kMaxDatagram);
        for (;;) {
            sockaddr_un from{};
            socklen_t len = sizeof from;
            ssize_t n =
                ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) return;
            ::sendto(fd, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
                     len);
        }
    });
}

DatagramEcho::~DatagramEcho() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    ::unlink(addr_.sun_path);
}

std::function<bool(int)> DatagramEcho::client(int count, const std::string& datagram) {
    return [this, count, datagram](int) {
        int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un self = addressOf(dir_ + "/echoclient" + std::to_string(++clients_));
        ::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self);
        std::vector<char> buf(kMaxDatagram);
        bool ok = true;
        for (int i = 0; i < count && ok; ++i) {
            ok = ::sendto(fd, datagram.data(), datagram.size(), 0,
                          reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_) > 0 &&
                 ::recv(fd, buf.data(), buf.size(), 0) > 0;
        }
        ::close(fd);
        ::unlink(self.sun_path);
        return ok;
    };
}

}  // namespace bench
