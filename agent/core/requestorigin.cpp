/*
 * Decides whether a browser marked a request as coming from another site. isForeignRequest treats
 * a cross-site or same-site fetch site as foreign outright; otherwise it compares the origin with
 * the Host value when an origin is given, and otherwise the referrer. parseUrl and splitAuthority
 * reduce each value to a lowercase host and a port without leading zeros, and for origins a
 * missing port becomes the scheme's default on both sides. An origin or Host that cannot be parsed
 * counts as foreign, but a referrer naming no host does not.
 */
#include "agent/core/requestorigin.h"

#include <strings.h>

#include <cctype>

namespace {

constexpr char kHttp[] = "http";
constexpr char kHttps[] = "https";
constexpr char kHttpPort[] = "80";
constexpr char kHttpsPort[] = "443";

std::string trim(const std::string& text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(begin, end - begin);
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Host and port of an authority ("h", "h:p", "[v6]", "[v6]:p"); false when it is malformed.
bool splitAuthority(const std::string& authority, std::string& host, std::string& port) {
    port.clear();
    if (!authority.empty() && authority[0] == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string::npos) return false;
        host = authority.substr(0, close + 1);
        const std::string rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return false;
            port = rest.substr(1);
        }
    } else {
        // Without brackets the last colon splits off the port, so "h:8080" gives host "h" and port
        // "8080"; without any colon the whole text is the host.
        const std::size_t colon = authority.rfind(':');
        host = authority.substr(0, colon);
        if (colon != std::string::npos) port = authority.substr(colon + 1);
    }
    for (char c : port)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    // "h:0080" and "h:80" name one port.
    while (port.size() > 1 && port[0] == '0') port.erase(0, 1);
    host = lower(host);
    return !host.empty();
}

struct Url {
    std::string scheme, host, port;
};

// Scheme, host and port of an absolute URL "scheme://[user@]authority[/...]"; false when the
// text names no host.
bool parseUrl(const std::string& text, Url& url) {
    const std::size_t sep = text.find("://");
    if (sep == std::string::npos || sep == 0) return false;
    url.scheme = lower(text.substr(0, sep));
    std::string authority = text.substr(sep + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    const std::size_t at = authority.rfind('@');
    if (at != std::string::npos) authority.erase(0, at + 1);
    return splitAuthority(authority, url.host, url.port);
}

const char* defaultPort(const std::string& scheme) {
    return scheme == kHttps ? kHttpsPort : scheme == kHttp ? kHttpPort : "";
}

bool foreignOrigin(const RequestOrigin& request) {
    Url origin;
    if (!parseUrl(trim(request.origin), origin)) return true;  // "null" and other opaque origins
    const std::string served = request.servedHttps ? kHttps : kHttp;
    if (origin.scheme != served) return true;
    std::string host, port;
    if (!splitAuthority(trim(request.host), host, port)) return true;
    if (origin.port.empty()) origin.port = defaultPort(origin.scheme);
    if (port.empty()) port = defaultPort(served);
    return origin.host != host || origin.port != port;
}

bool foreignReferer(const RequestOrigin& request) {
    Url referer;
    if (!parseUrl(trim(request.referer), referer)) return false;  // names no host
    std::string host, port;
    if (!splitAuthority(trim(request.host), host, port)) return true;
    // Only hosts are compared here, so a referrer on another port or scheme of the same host
    // passes.
    return referer.host != host;
}

}  // namespace

bool isForeignRequest(const RequestOrigin& request) {
    const std::string site = trim(request.fetchSite);
    if (strcasecmp(site.c_str(), "cross-site") == 0 || strcasecmp(site.c_str(), "same-site") == 0)
        return true;
    if (!trim(request.origin).empty()) return foreignOrigin(request);
    if (!trim(request.referer).empty()) return foreignReferer(request);
    return false;
}
