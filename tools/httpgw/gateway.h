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
    std::string fileRoot;   // files handed over by the agent are served only from below here
    std::string docRoot;    // relative hand-overs (a request path) are looked up below here
    int timeoutMs = 60000;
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

// Reads one HTTP request from a socket; false on a malformed or truncated request.
bool readRequest(int fd, HttpRequest& request);

}  // namespace httpgw
