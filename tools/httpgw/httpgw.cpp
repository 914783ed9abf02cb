// ktahttpgw: a loopback HTTP gateway to the agent, standing in for the web management host, so
// that a browser or any HTTP client can use the agent's pages and methods.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "foundation/root.h"
#include "tools/httpgw/gateway.h"

namespace {

// Written to stderr; each caller then exits with 2.
void usage() {
    std::fprintf(stderr,
                 "usage: ktahttpgw [-l ADDRESS] [-p PORT] [-s SOCKETDIR] [-d DOCROOT]\n"
                 "                 [-v NAME=VALUE]... [-t MILLIS]\n"
                 "  -l  loopback address to listen on (default 127.0.0.1)\n"
                 "  -p  port (default 8080; 0 picks a free one)\n"
                 "  -s  the agent's socket directory (default under QVKTAROOT)\n"
                 "  -d  a page folder: files the agent hands over are sent only from inside\n"
                 "      the page folders, and request paths are looked up below the first\n"
                 "      (repeatable; default: opt/qv/ktagent/etc/sm and etc/htm under QVKTAROOT)\n"
                 "  -v  a variable the host sets for its user, e.g. -v HTTP_USERLEVEL=3\n"
                 "      (defaults: HTTP_USERLEVEL=4, HTTP_QVWRX_USER=admin,\n"
                 "       HTTP_ktagent_Prop=READ_ONLY:10;OPER_READ_WRITE:11)\n"
                 "  -t  reply time-out in milliseconds\n");
}

}  // namespace

int main(int argc, char** argv) {
    httpgw::Config config;
    std::string address = "127.0.0.1";
    int port = 8080;
    int opt;
    while ((opt = getopt(argc, argv, "l:p:s:d:v:t:h")) != -1) {
        switch (opt) {
            case 'l':
                address = optarg;
                break;
            case 'p':
                // atoi gives 0 for text that is not a number, which picks a free port.
                port = std::atoi(optarg);
                break;
            case 's':
                config.socketDir = optarg;
                break;
            case 'd':
                config.pageRoots.emplace_back(optarg);
                break;
            case 'v': {
                // Split at the first '=', so the value may contain further '=' signs.
                const char* eq = std::strchr(optarg, '=');
                if (!eq) {
                    usage();
                    return 2;
                }
                const std::string name(optarg, static_cast<std::size_t>(eq - optarg));
                bool replaced = false;
                for (auto& var : config.hostVars)
                    if (var.first == name) var.second = eq + 1, replaced = true;
                if (!replaced) config.hostVars.emplace_back(name, eq + 1);
                break;
            }
            case 't':
                config.timeoutMs = std::atoi(optarg);
                break;
            default:
                usage();
                return 2;
        }
    }
    // The defaults apply only when no -d was given; any -d replaces both.
    if (config.pageRoots.empty()) {
        config.pageRoots.push_back(OsUtil::underRoot("/opt/qv/ktagent/etc/sm"));
        // The header pages the agent looks up outside "sm" (the custom package wizard's).
        config.pageRoots.push_back(OsUtil::underRoot("/opt/qv/ktagent/etc/htm"));
    }

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
        (ntohl(addr.sin_addr.s_addr) >> 24) != 127) {
        std::fprintf(stderr, "ktahttpgw: %s is not a loopback address\n", address.c_str());
        return 2;
    }
    // A client that disconnects mid-write must not end the whole process.
    signal(SIGPIPE, SIG_IGN);
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Lets a restart bind the port again while earlier connections linger.
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 64) != 0) {
        std::perror("ktahttpgw: listen");
        return 1;
    }
    socklen_t len = sizeof addr;
    // Reads back the bound port, so "-p 0" prints the port actually chosen.
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    std::printf("ktahttpgw: listening on http://%s:%d/\n", address.c_str(), ntohs(addr.sin_port));
    // Flushed at once so a parent reading stdout sees the ready line without waiting for a buffer
    // to fill.
    std::fflush(stdout);

    // Shared by reference with every connection thread; the loop never ends, so it outlives them.
    const httpgw::Gateway gateway(config);
    for (;;) {
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        // One detached thread per connection; serveConnection closes the socket.
        std::thread([&gateway, fd] { gateway.serveConnection(fd); }).detach();
    }
}
