/*
 * Times client bodies run side by side, prints agent rates against echo rates, and runs a bare
 * datagram echo over a Unix socket to serve as their baseline. measure starts one thread per
 * client body and sums the answers each one returns. DatagramEcho::client makes such a body: it
 * sends from a socket of its own to the echo's address, and the echo thread sends every datagram
 * back to its sender. The echo thread shares only the socket descriptor with the object, so the
 * destructor must stop that thread before it closes the descriptor.
 */
#include "tools/benchsupport/datagramecho.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "agent/core/ipcprotocol.h"

namespace bench {
namespace {

// A path longer than sun_path is cut short by snprintf, which still ends it with a nul.
sockaddr_un addressOf(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    return a;
}

}  // namespace

Rate measure(int threads, int count, const std::function<int(int)>& client) {
    std::atomic<long> answered{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) pool.emplace_back([&, t] { answered += client(t); });
    for (auto& th : pool) th.join();
    Rate rate;
    rate.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rate.answered = answered.load();
    // Whatever a client did not report as answered counts as failed: 4 threads of 1000 requests
    // with 3998 answered give 2 failed.
    rate.failed = static_cast<long>(threads) * count - rate.answered;
    rate.perSecond = rate.answered / rate.seconds;
    return rate;
}

bool printRates(const Rate& agentSeq, const Rate& echoSeq, const Rate& agentPar,
                const Rate& echoPar, int clients) {
    std::printf("%-28s %14s %14s %8s\n", "", "agent req/s", "echo req/s", "ratio");
    // label lives until the loop below ends, so rows may hold its c_str().
    const std::string label = "concurrent (" + std::to_string(clients) + " clients)";
    const struct {
        const char* label;
        const Rate& agent;
        const Rate& echo;
    } rows[] = {{"sequential (1 client)", agentSeq, echoSeq}, {label.c_str(), agentPar, echoPar}};
    bool allAnswered = true;
    for (const auto& row : rows) {
        // The ratio is agent over echo, so a value below 1 means the agent served fewer requests
        // per second than the bare echo.
        std::printf("%-28s %14.0f %14.0f %8.3f\n", row.label, row.agent.perSecond,
                    row.echo.perSecond, row.agent.perSecond / row.echo.perSecond);
        for (const Rate* r : {&row.agent, &row.echo}) {
            if (r->failed == 0) continue;
            allAnswered = false;
            std::fflush(stdout);  // the failure line after its row, also when both are piped
            std::fprintf(stderr, "%s, %s: %ld of %ld requests failed\n", row.label,
                         r == &row.agent ? "agent" : "echo", r->failed, r->failed + r->answered);
        }
    }
    return allAnswered;
}

DatagramEcho::DatagramEcho(const std::string& dir) : dir_(dir) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    addr_ = addressOf(dir + "/echo");
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_);
    // The thread copies only the descriptor. A recvfrom that returns 0 or an error ends it, as
    // happens after the destructor's shutdown.
    thread_ = std::thread([fd = fd_] {
        std::vector<char> buf(Ipc::kMaxDatagram);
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

// shutdown comes first to wake the echo thread, which is joined before the descriptor is closed so
// it never reads a closed or reused one. Unlinking frees the path for the next echo in dir.
DatagramEcho::~DatagramEcho() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    ::unlink(addr_.sun_path);
}

std::function<int(int)> DatagramEcho::client(int count, const std::string& datagram) {
    // The body captures this, so the DatagramEcho must outlive every run of it.
    return [this, count, datagram](int) {
        int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        // Each body binds a path of its own, numbered by the shared atomic counter. This gives the
        // echo an address to answer to, and bodies running at once never clash.
        sockaddr_un self = addressOf(dir_ + "/echoclient" + std::to_string(++clients_));
        ::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self);
        std::vector<char> buf(Ipc::kMaxDatagram);
        int answered = 0;
        // The conditions short-circuit: the loop stops before sending once count is reached, and
        // at the first send or recv that fails.
        while (
            answered<count&& ::sendto(fd, datagram.data(), datagram.size(), 0,
                                      reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_)> 0 &&
            ::recv(fd, buf.data(), buf.size(), 0) > 0)
            ++answered;
        ::close(fd);
        ::unlink(self.sun_path);
        return answered;
    };
}

}  // namespace bench
