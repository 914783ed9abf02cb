#include "tools/httpgw/gateway.h"

#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tools/cgifront/frontend.h"

namespace httpgw {
namespace {

constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 16 * 1024 * 1024;
const std::string kAppPrefix = "/ktagent/";

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// "Content-Type" -> "HTTP_CONTENT_TYPE"
std::string cgiName(const std::string& header) {
    std::string out = "HTTP_";
    for (char c : header)
        out += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

bool writeAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string response(int status, const std::string& reason, const std::string& headers,
                     const std::string& body) {
    return "HTTP/1.0 " + std::to_string(status) + " " + reason + "\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
}

bool isHostVar(const std::string& cgi, const Config& config) {
    for (const auto& [name, value] : config.hostVars)
        if (strcasecmp(name.c_str(), cgi.c_str()) == 0) return true;
    return false;
}

}  // namespace

Gateway::Gateway(Config config) : config_(std::move(config)) {}

bool readRequest(int fd, HttpRequest& request) {
    std::string data;
    char buf[8192];
    std::size_t headEnd;
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
        if (data.size() > kMaxHead) return false;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        data.append(buf, static_cast<std::size_t>(n));
    }
    std::istringstream head(data.substr(0, headEnd));
    std::string line;
    if (!std::getline(head, line)) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream first(line);
    if (!(first >> request.method >> request.target >> request.version)) return false;
    std::size_t contentLength = 0;
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon), value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (lower(name) == "content-length") {
            char* end = nullptr;
            unsigned long long v = std::strtoull(value.c_str(), &end, 10);
            if (end == value.c_str() || *end || v > kMaxBody) return false;
            contentLength = static_cast<std::size_t>(v);
        }
        request.headers.emplace_back(name, value);
    }
    request.body = data.substr(headEnd + 4);
    while (request.body.size() < contentLength) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        request.body.append(buf, static_cast<std::size_t>(n));
    }
    request.body.resize(contentLength);
    return true;
}

std::string Gateway::fileBody(const std::string& path, bool& found) const {
    found = false;
    std::vector<std::string> candidates;
    if (!path.empty() && path[0] == '/') candidates.push_back(path);
    if (!config_.docRoot.empty()) {
        // The host serves the agent's web application "/ktagent/..." from its page folder.
        if (path.compare(0, kAppPrefix.size(), kAppPrefix) == 0)
            candidates.push_back(config_.docRoot + path.substr(kAppPrefix.size() - 1));
        candidates.push_back(config_.docRoot + "/" + path);
    }
    char rootReal[PATH_MAX];
    if (!realpath(config_.fileRoot.c_str(), rootReal)) return "";
    const std::string rootDir = std::string(rootReal) + "/";
    for (const auto& candidate : candidates) {
        char real[PATH_MAX];
        if (!realpath(candidate.c_str(), real)) continue;
        // Only files inside the sandbox: a hand-over never reaches the rest of the machine.
        if (std::strncmp(real, rootDir.c_str(), rootDir.size()) != 0) continue;
        std::ifstream in(real, std::ios::binary);
        if (!in) continue;
        std::ostringstream ss;
        ss << in.rdbuf();
        found = true;
        return ss.str();
    }
    return "";
}

std::string Gateway::handle(const HttpRequest& request) const {
    cgifront::Request cgi;
    std::string path = request.target, query;
    if (const auto q = path.find('?'); q != std::string::npos) {
        query = path.substr(q + 1);
        path.erase(q);
    }
    // The host's start page is the agent's frame page.
    if (path == "/")
        return response(302, "Found", "Location: /ktagent\r\nContent-Type: text/plain\r\n", "");
    cgi.vars.emplace_back("REQUEST_METHOD", request.method);
    cgi.vars.emplace_back("SCRIPT_URL", path);
    cgi.vars.emplace_back("QUERY_STRING", query);
    cgi.vars.emplace_back("SERVER_PROTOCOL", request.version);
    for (const auto& [name, value] : request.headers) {
        const std::string n = lower(name);
        if (n == "content-type") {
            cgi.vars.emplace_back("CONTENT_TYPE", value);
        } else if (n == "content-length") {
            cgi.vars.emplace_back("CONTENT_LENGTH", value);
        } else {
            const std::string var = cgiName(name);
            if (!isHostVar(var, config_)) cgi.vars.emplace_back(var, value);
        }
    }
    for (const auto& var : config_.hostVars) cgi.vars.push_back(var);
    if (!request.body.empty()) cgi.data.push_back(request.body);

    cgifront::Reply reply;
    try {
        cgifront::FrontEnd frontEnd(config_.socketDir);
        if (!frontEnd.exchange(cgi, reply, config_.timeoutMs))
            return response(502, "Bad Gateway", "Content-Type: text/plain\r\n",
                            "The agent did not answer: " + frontEnd.error() + "\n");
    } catch (const std::exception& e) {
        return response(502, "Bad Gateway", "Content-Type: text/plain\r\n",
                        std::string("The agent cannot be reached: ") + e.what() + "\n");
    }

    // The CGI header: an optional "Status:" line, then header lines up to an empty line.
    int status = 200;
    std::string reason = "OK", headers;
    std::istringstream in(reply.header);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        if (strncasecmp(line.c_str(), "Status:", 7) == 0) {
            std::istringstream s(line.substr(7));
            s >> status;
            std::getline(s >> std::ws, reason);
            if (reason.empty()) reason = "Status";
            continue;
        }
        if (strncasecmp(line.c_str(), "Content-length:", 15) == 0) continue;
        headers += line + "\r\n";
    }
    std::string body = reply.body;
    if (reply.prefixFlags & 1) {  // the agent handed over a file for the host to send
        bool found = false;
        body = fileBody(reply.body, found);
        if (!found)
            return response(404, "Not Found", "Content-Type: text/plain\r\n",
                            "Not found: " + reply.body + "\n");
    }
    return response(status, reason, headers, body);
}

void Gateway::serveConnection(int fd) const {
    HttpRequest request;
    if (readRequest(fd, request)) {
        writeAll(fd, handle(request));
    } else {
        writeAll(fd, response(400, "Bad Request", "Content-Type: text/plain\r\n",
                              "Malformed request\n"));
    }
    ::close(fd);
}

}  // namespace httpgw
