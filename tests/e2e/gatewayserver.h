#pragma once
// The HTTP gateway served on a loopback port of its own, one thread per connection; open
// connections are shut down when it goes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tools/httpgw/gateway.h"

namespace testsupport {

// The gateway on a loopback port, one thread per connection. A connection the browser opens
// ahead of need and never uses is cut when the server stops.
class GatewayServer {
public:
    explicit GatewayServer(httpgw::Config config) : gateway_(std::move(config)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 64) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] {
            for (;;) {
                const int fd = ::accept(listener_, nullptr, nullptr);
                if (fd < 0) return;
                std::lock_guard<std::mutex> guard(mutex_);
                open_.insert(fd);
                workers_.emplace_back([this, fd] {
                    gateway_.serveConnection(fd);  // closes fd
                    std::lock_guard<std::mutex> g(mutex_);
                    open_.erase(fd);
                });
            }
        });
    }
    ~GatewayServer() {
        ::shutdown(listener_, SHUT_RDWR);
        if (acceptor_.joinable()) acceptor_.join();
        ::close(listener_);
        {
            std::lock_guard<std::mutex> guard(mutex_);
            for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        }
        for (std::thread& t : workers_) t.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    httpgw::Gateway gateway_;
    int listener_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    std::mutex mutex_;
    std::set<int> open_;
    std::vector<std::thread> workers_;
};

}  // namespace testsupport
