// Stand-in for the web management host in front of the agent: turns one HTTP request into the
// request document the CGI front end sends, with the variables the host sets for its
// authenticated user, and turns the agent's reply back into an HTTP response. A Gateway is
// configured once and then used from any number of connection threads.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace httpgw {

struct Config {
    std::string socketDir;  // the agent's socket directory ("" = default under the root)
    // The web host's page folders: a file the agent hands over is sent only when it lies inside
    // one of them (never inside the socket directory); a request path it hands over is looked
    // up below the first.
    std::vector<std::string> pageRoots;
    int timeoutMs = 60000;      // for the agent's reply
    int readTimeoutMs = 10000;  // for the client's request head and body
    // Variables the host sets for its signed-in user; the client cannot send or override them.
    std::vector<std::pair<std::string, std::string>> hostVars = {
        {"HTTP_USERLEVEL", "4"},
        {"HTTP_QVWRX_USER", "admin"},
        {"HTTP_ktagent_Prop", "READ_ONLY:10;OPER_READ_WRITE:11"},
    };
};

// One parsed HTTP request.
struct HttpRequest {
    std::string method, target, version;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

class Gateway {
public:
    explicit Gateway(Config config);
    // Answers one request: the full HTTP/1.0 response text.
    std::string handle(const HttpRequest& request) const;
    // Serves one connection (reads one request, writes the response, closes).
    void serveConnection(int fd) const;

private:
    std::string fileBody(const std::string& path, bool& found) const;
    Config config_;
};

// Limits on a request head.
constexpr std::size_t kMaxRequestLine = 8 * 1024;  // longer: 414
constexpr std::size_t kMaxHead = 64 * 1024;        // request line and header fields; longer: 431

// Reads one HTTP request from a socket within timeoutMs. 0 when read, otherwise the status to
// answer: 400 (malformed, truncated, or a CR or NUL inside a line), 408 (time-out), 413 (body
// too large), 414 (request line too long) or 431 (head too large), each as soon as it shows.
int readRequest(int fd, HttpRequest& request, int timeoutMs);

}  // namespace httpgw
