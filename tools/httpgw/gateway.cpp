/*
 * Turns one loopback HTTP/1.0 connection into an exchange with the agent through the CGI front
 * end. serveConnection calls readRequest, which reads the head and body under a single deadline
 * and yields either 0 or the error status to answer. handle then refuses line breaks in any field,
 * maps the request onto CGI variables with the configured host variables placed last and any
 * client header of the same name dropped, and passes the body as request data. The agent's CGI
 * header becomes the status line and headers; when the reply flags a file hand-over, fileBody
 * swaps the body for a file resolved inside the page roots. Every answer goes through response, so
 * it carries its own Content-Length and closes the connection.
 */
#include "tools/httpgw/gateway.h"

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "agent/core/ipcprotocol.h"
#include "tools/cgifront/frontend.h"

namespace httpgw {
namespace {

// Ceiling for a declared Content-Length; a larger value is answered with 413 before any body is
// read.
constexpr std::size_t kMaxBody = 16 * 1024 * 1024;
// The trailing slash matters: fileBody keeps the slash when it strips the prefix, so
// "/ktagent/x.htm" becomes "/x.htm".
const std::string kAppPrefix = "/ktagent/";

std::string lower(std::string s) {
    // The cast to unsigned char keeps tolower defined for bytes above 127, which would otherwise
    // be negative chars.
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

// Loops because send may take only part of the data; MSG_NOSIGNAL turns a closed peer into an
// error return instead of SIGPIPE. False on an error or a zero-byte send.
bool writeAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Each line in headers must already end in CRLF; the length is taken from the body as given, so
// callers must never pass their own Content-Length.
std::string response(int status, const std::string& reason, const std::string& headers,
                     const std::string& body) {
    return "HTTP/1.0 " + std::to_string(status) + " " + reason + "\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
}

// Case-insensitive, so a client header "ktagent-prop" (CGI name HTTP_KTAGENT_PROP) still matches
// the configured HTTP_ktagent_Prop and is dropped.
bool isHostVar(const std::string& cgi, const Config& config) {
    for (const auto& [name, value] : config.hostVars)
        if (strcasecmp(name.c_str(), cgi.c_str()) == 0) return true;
    return false;
}

// A CR, LF or NUL inside a header would reach the agent as a line of its own.
bool breaksLine(const std::string& text) {
    // The length 3 is given explicitly because a plain literal would end at the NUL and never
    // search for it.
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

const char* reasonOf(int status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 408:
            return "Request Timeout";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 431:
            return "Request Header Fields Too Large";
        default:
            return "Error";
    }
}

// The body is the reason phrase and a newline, e.g. 408 gives "Request Timeout\n" with
// Content-Length 16.
std::string errorResponse(int status) {
    return response(status, reasonOf(status), "Content-Type: text/plain\r\n",
                    std::string(reasonOf(status)) + "\n");
}

// Receives more bytes before the deadline: the count, 0 at the end of the stream, -1 on an
// error and -2 on the time-out.
ssize_t receiveBefore(int fd, char* buf, std::size_t size,
                      std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // Recomputed on every pass, so retries after EINTR never stretch the overall deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return -2;
        pollfd p{fd, POLLIN, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return -1;
        // poll returned with nothing ready, so the remaining time ran out.
        if (rc == 0) return -2;
        // recv returns 0 once the peer has closed its side, which callers treat as a truncated
        // request.
        const ssize_t n = ::recv(fd, buf, size, 0);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

// The real path of a file inside one of roots and outside `excluded`, or "".
std::string servablePath(const std::string& candidate, const std::vector<std::string>& roots,
                         const std::string& excluded) {
    char real[PATH_MAX];
    // realpath resolves symlinks and "..", so the prefix checks below compare real locations, not
    // the spelling of the request.
    if (!realpath(candidate.c_str(), real)) return "";
    const std::string path = real;
    auto inside = [&path](const std::string& dir) {
        char dirReal[PATH_MAX];
        if (dir.empty() || !realpath(dir.c_str(), dirReal)) return false;
        std::string prefix = dirReal;
        // The added slash keeps a root "/srv/sm" from matching "/srv/sm2/x".
        if (prefix.back() != '/') prefix += '/';
        return path.compare(0, prefix.size(), prefix) == 0;
    };
    // The exclusion is tested before the roots, so a socket directory lying inside a page root is
    // still refused; an empty exclusion matches nothing.
    if (inside(excluded)) return "";
    struct stat st;
    // Only regular files qualify; directories and devices give "".
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
    for (const auto& root : roots)
        if (inside(root)) return path;
    return "";
}

}  // namespace

Gateway::Gateway(Config config) : config_(std::move(config)) {}

int readRequest(int fd, HttpRequest& request, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string data;
    char buf[8192];
    std::size_t headEnd;
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
        // A request line that is already too long is refused before the head completes: once the
        // buffer has no newline and exceeds the limit.
        if (data.find('\n') == std::string::npos && data.size() > kMaxRequestLine) return 414;
        if (data.size() > kMaxHead) return 431;
        const ssize_t n = receiveBefore(fd, buf, sizeof buf, deadline);
        if (n == -2) return 408;
        // Covers both an error and the end of the stream before the blank line.
        if (n <= 0) return 400;
        data.append(buf, static_cast<std::size_t>(n));
    }
    const std::size_t lineEnd = data.find('\n');
    // Checked again because a single recv can deliver a whole overlong line together with the
    // head's end.
    if (lineEnd > kMaxRequestLine) return 414;
    if (headEnd > kMaxHead) return 431;

    // The head excludes the CRLFCRLF terminator; getline splits on LF and the CR is removed per
    // line.
    std::istringstream head(data.substr(0, headEnd));
    std::string line;
    if (!std::getline(head, line)) return 400;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (breaksLine(line)) return 400;
    std::istringstream first(line);
    // The request line needs three whitespace-separated fields; anything after the third is
    // ignored.
    if (!(first >> request.method >> request.target >> request.version)) return 400;
    std::size_t contentLength = 0;
    bool hasLength = false;
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (breaksLine(line)) return 400;
        const auto colon = line.find(':');
        // Lines without a colon are skipped rather than refused.
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon), value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (lower(name) == "content-length") {
            // Digits only (no sign, no blank); lengths that differ make the body's end unknown.
            if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos)
                return 400;
            std::size_t v = 0;  // held just past the bound, so it cannot wrap
            for (const char c : value)
                v = std::min(v * 10 + static_cast<std::size_t>(c - '0'), kMaxBody + 1);
            if (v > kMaxBody) return 413;
            // Repeated Content-Length fields are accepted only when they agree.
            if (hasLength && v != contentLength) return 400;
            contentLength = v;
            hasLength = true;
        }
        // Every field is kept, Content-Length included, for handle to map.
        request.headers.emplace_back(name, value);
    }
    // Bytes read past the head are the start of the body.
    request.body = data.substr(headEnd + 4);
    while (request.body.size() < contentLength) {
        const ssize_t n = receiveBefore(fd, buf, sizeof buf, deadline);
        if (n == -2) return 408;
        if (n <= 0) return 400;
        request.body.append(buf, static_cast<std::size_t>(n));
    }
    // Drops bytes beyond the declared length; without Content-Length the body ends up empty.
    request.body.resize(contentLength);
    return 0;
}

// Candidates are tried in order: the path itself when absolute, the "/ktagent/" path mapped under
// the first root, then the path joined under the first root; the first that servablePath accepts
// and that opens wins. "/ktagent/x.htm" tries "/ktagent/x.htm", root + "/x.htm", root +
// "//ktagent/x.htm".
std::string Gateway::fileBody(const std::string& path, bool& found) const {
    found = false;
    // Without page roots nothing is ever found, so a hand-over becomes a 404.
    if (config_.pageRoots.empty()) return "";
    std::vector<std::string> candidates;
    if (!path.empty() && path[0] == '/') candidates.push_back(path);
    // The host serves the agent's web application "/ktagent/..." from its page folder.
    if (path.compare(0, kAppPrefix.size(), kAppPrefix) == 0)
        candidates.push_back(config_.pageRoots.front() + path.substr(kAppPrefix.size() - 1));
    candidates.push_back(config_.pageRoots.front() + "/" + path);
    const std::string sockets =
        config_.socketDir.empty() ? cgifront::defaultSocketDir() : config_.socketDir;
    for (const auto& candidate : candidates) {
        // Only files of the page folders: a hand-over never reaches the agent's settings, key,
        // log or sockets, nor the rest of the machine.
        const std::string real = servablePath(candidate, config_.pageRoots, sockets);
        if (real.empty()) continue;
        std::ifstream in(real, std::ios::binary);
        // A file that cannot be opened falls through to the next candidate.
        if (!in) continue;
        std::ostringstream ss;
        ss << in.rdbuf();
        found = true;
        return ss.str();
    }
    return "";
}

std::string Gateway::handle(const HttpRequest& request) const {
    // Applied to every request handed in, including ones not built by readRequest.
    if (breaksLine(request.method) || breaksLine(request.target) || breaksLine(request.version))
        return errorResponse(400);
    for (const auto& [name, value] : request.headers)
        if (breaksLine(name) || breaksLine(value)) return errorResponse(400);
    cgifront::Request cgi;
    std::string path = request.target, query;
    // Split at the first '?'; without one QUERY_STRING is empty.
    if (const auto q = path.find('?'); q != std::string::npos) {
        query = path.substr(q + 1);
        path.erase(q);
    }
    // The host's start page is the agent's frame page.
    if (path == "/")
        return response(302, "Found", "Location: /ktagent\r\nContent-Type: text/plain\r\n", "");
    // Browsers ask for an icon on their own; the agent has none, so say so without an error.
    if (path == "/favicon.ico") return response(204, "No Content", "", "");
    // Variable order: the four request variables, then client headers, then the host variables
    // last.
    cgi.vars.emplace_back("REQUEST_METHOD", request.method);
    cgi.vars.emplace_back("SCRIPT_URL", path);
    cgi.vars.emplace_back("QUERY_STRING", query);
    cgi.vars.emplace_back("SERVER_PROTOCOL", request.version);
    for (const auto& [name, value] : request.headers) {
        const std::string n = lower(name);
        // Content-Type and Content-Length get the unprefixed CGI names; every other header becomes
        // HTTP_ plus its upper-cased name.
        if (n == "content-type") {
            cgi.vars.emplace_back("CONTENT_TYPE", value);
        } else if (n == "content-length") {
            cgi.vars.emplace_back("CONTENT_LENGTH", value);
        } else {
            const std::string var = cgiName(name);
            // Dropped when it names a host variable, so a client can neither set nor duplicate
            // one.
            if (!isHostVar(var, config_)) cgi.vars.emplace_back(var, value);
        }
    }
    // Appended unconditionally, so each host variable always reaches the agent with its configured
    // value.
    for (const auto& var : config_.hostVars) cgi.vars.push_back(var);
    // An empty body adds no data entry at all.
    if (!request.body.empty()) cgi.data.push_back(request.body);

    cgifront::Reply reply;
    try {
        // A new front end per request; failures in building it or in the exchange both become 502.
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
        // "Status: 404 Not Found" gives 404 and "Not Found"; "Status: 404" alone keeps the reason
        // "Status".
        if (strncasecmp(line.c_str(), "Status:", 7) == 0) {
            std::istringstream s(line.substr(7));
            s >> status;
            std::getline(s >> std::ws, reason);
            if (reason.empty()) reason = "Status";
            continue;
        }
        // The agent's length is dropped because response writes its own from the final body, which
        // may have been replaced by a file.
        if (strncasecmp(line.c_str(), "Content-length:", 15) == 0) continue;
        headers += line + "\r\n";
    }
    std::string body = reply.body;
    // On a hand-over the reply body is a path, not content.
    if (reply.prefixFlags & Ipc::kPrefixFileHandOver) {  // a file for the host to send
        bool found = false;
        body = fileBody(reply.body, found);
        if (!found)
            return response(404, "Not Found", "Content-Type: text/plain\r\n",
                            "Not found: " + path + "\n");  // the path asked for, not the file
    }
    return response(status, reason, headers, body);
}

// One request per connection; the write result is not used and the socket is closed either way.
void Gateway::serveConnection(int fd) const {
    HttpRequest request;
    const int status = readRequest(fd, request, config_.readTimeoutMs);
    writeAll(fd, status == 0 ? handle(request) : errorResponse(status));
    ::close(fd);
}

}  // namespace httpgw
