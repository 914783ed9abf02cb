/*
 * Implements CEcb, the per-request wrapper over a copy of the front end's control block. The
 * constructor parses the query and form pairs, moves legacyuri out of them, splits ALL_HTTP into
 * requestHeaders, and derives baseUrl and isHttps from them. Handlers then answer through
 * SendHeader, WriteClient, SendResponse or SendFile, which all pass through ServerSupportFunction,
 * so the response header reaches the front end at most once. The stream side writes through its
 * buffer to the original block, and the destructor flushes what is still pending.
 */
#include "agent/core/ecb.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "agent/core/requestbody.h"
#include "foundation/namedlock.h"
#include "foundation/strutil.h"

const std::string kContentTypeHtml = "text/html";
const std::string kContentTypeXml = "text/xml";

namespace {

const char kLegacyUri[] = "legacyuri";
const char kFormContentType[] = "application/x-www-form-urlencoded";
const char kExpiresLine[] = "Expires: Tue, 01 Aug 2000 12:00:00 GMT\r\n";
// A header list longer than 8191 bytes is cut, so the headers past that point are not seen.
constexpr std::uint32_t kAllHttpBufferSize = 8192;
constexpr std::uint32_t kProtocolBufferSize = 256;
// The host name is cut to 127 characters before its port is dropped.
constexpr std::size_t kHostMax = 127;
const char kManagementPort[] = ":7443";
const char* const kStaticKinds[] = {"gif", "jpg", "css", "jar", "js", "vb", "cab", "zip"};

// A server variable through the block's callback, cut to bufferSize - 1 bytes; "" when absent.
std::string readVariable(_EXTENSION_CONTROL_BLOCK& ecb, const char* name,
                         std::uint32_t bufferSize) {
    // Not cleared first: the callback ends what it writes with a NUL, and the last byte is one.
    std::unique_ptr<char[]> buffer(new char[bufferSize]);
    buffer[0] = '\0';
    std::uint32_t size = bufferSize;
    if (!ecb.GetServerVariable || !ecb.GetServerVariable(ecb.ConnID, name, buffer.get(), &size))
        return "";
    // The callback may fill the buffer to its last byte; forcing a NUL there means a longer value
    // comes back cut rather than unterminated.
    buffer[bufferSize - 1] = '\0';
    return buffer.get();
}

}  // namespace

std::string CRequestHeaders::Get(const std::string& name) const {
    auto it = headers_.find(name);
    return it == headers_.end() ? std::string() : it->second;
}

CEcb::CEcb(_EXTENSION_CONTROL_BLOCK* ecb)
    : _EXTENSION_CONTROL_BLOCK(*ecb), std::ostream(nullptr), original_(ecb), streamBuf_(ecb) {
    rdbuf(&streamBuf_);
    // Without a size or a support function nothing is parsed: no pairs, no headers, isHttps stays
    // false and baseUrl stays empty.
    if (cbSize == 0 || !_EXTENSION_CONTROL_BLOCK::ServerSupportFunction) return;

    if (lpszQueryString) {
        queryData.Parse(lpszQueryString);
        takeLegacyUri(queryData);
    }
    // The form is read only for a POST whose content type equals the form type exactly, ignoring
    // case, and which has bytes available. A type carrying parameters does not match. Because the
    // form is read after the query, its legacyuri replaces the query's.
    if (lpszContentType && lpszMethod && strcasecmp(lpszMethod, "POST") == 0 &&
        strcasecmp(lpszContentType, kFormContentType) == 0 && lpbData && cbAvailable > 0) {
        formData.Parse(reinterpret_cast<const char*>(lpbData), cbAvailable);
        takeLegacyUri(formData);
    }
    readHeaders();
    // The whole variable is compared with "HTTPS", ignoring case; "HTTP/1.1" gives false.
    isHttps = strcasecmp(readVariable(*this, "SERVER_PROTOCOL", kProtocolBufferSize).c_str(),
                         "HTTPS") == 0;
}

CEcb::~CEcb() {
    // Characters still in the stream's buffer go out rather than being lost, when there is
    // memory to copy them.
    try {
        // A destructor must not throw, so a failed final flush is dropped.
        if (streamBuf_.pending()) streamBuf_.pubsync();
    } catch (...) {
    }
}

RequestBody& CEcb::Body() {
    // Made on first call and kept, so every later call returns the same RequestBody.
    if (!body_)
        body_ = std::make_unique<RequestBody>(lpbData, cbAvailable,
                                              lpszContentType ? lpszContentType : "");
    return *body_;
}

void CEcb::takeLegacyUri(CURLEncodedData& pairs) {
    if (!pairs.Has(kLegacyUri)) return;
    legacyUri = pairs.Get(kLegacyUri);
    // Removed so that handlers walking the pairs never see legacyuri among them.
    pairs.Remove(kLegacyUri);
}

void CEcb::readHeaders() {
    const std::string all = readVariable(*this, "ALL_HTTP", kAllHttpBufferSize);
    std::size_t start = 0;
    while (start < all.size()) {
        // Lines are split at either CR or LF; a CRLF pair leaves an empty piece, which is skipped
        // below.
        std::size_t end = all.find_first_of("\r\n", start);
        if (end == std::string::npos) end = all.size();
        const std::string line = all.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string name = line.substr(0, colon);
        // The value starts two characters past the colon and then skips further spaces. In
        // "HTTP_ACCEPT: text/html" it starts at 't'.
        std::size_t v = std::min(colon + 2, line.size());
        while (v < line.size() && line[v] == ' ') ++v;
        const std::string value = line.substr(v);
        requestHeaders.Add(name, value);

        if (strcasecmp(name.c_str(), "HTTP_HOST") == 0) {
            std::string host = value.substr(0, kHostMax);
            const std::size_t port = host.rfind(':');
            if (port != std::string::npos) host.erase(port);
            baseUrl = "https://" + host + kManagementPort;
        }
    }
}

bool CEcb::GetServerVariable(const char* name, void* buffer, std::uint32_t* size) {
    if (!_EXTENSION_CONTROL_BLOCK::GetServerVariable) return false;
    return _EXTENSION_CONTROL_BLOCK::GetServerVariable(ConnID, name, buffer, size);
}

bool CEcb::ServerSupportFunction(std::uint32_t code, void* buffer, std::uint32_t* size,
                                 void* dataType) {
    if (!_EXTENSION_CONTROL_BLOCK::ServerSupportFunction) return false;
    // A second header request answers false without reaching the front end, so the status and
    // headers go out once.
    if (code == SSF_SEND_RESPONSE_HEADER) {
        if (headersSent_) return false;
        headersSent_ = true;
    }
    return _EXTENSION_CONTROL_BLOCK::ServerSupportFunction(ConnID, code, buffer, size, dataType);
}

bool CEcb::CanRead(const char* privilege) {
    std::uint32_t bits = 0;
    // The privilege name travels as the buffer and the rights bits come back through dataType. A
    // failed call counts as no right.
    return ServerSupportFunction(SSF_GET_RIGHTS, const_cast<char*>(privilege), nullptr, &bits) &&
           (bits & kRightRead) != 0;
}

bool CEcb::CanWrite(const char* privilege) {
    std::uint32_t bits = 0;
    return ServerSupportFunction(SSF_GET_RIGHTS, const_cast<char*>(privilege), nullptr, &bits) &&
           (bits & kRightWrite) != 0;
}

std::string CEcb::GetLanguage(bool full) {
    const std::string accept = requestHeaders.Get("HTTP_ACCEPT_LANGUAGE");
    if (accept.empty()) return full ? "en-us" : "en";
    return full ? accept : accept.substr(0, 2);
}

bool CEcb::SendHeader(const char* extraHeaders) {
    if (headersSent_) return false;
    // Storing 200 back means handlers that read dwHttpStatusCode later see the status that was
    // sent.
    if (dwHttpStatusCode == 0) dwHttpStatusCode = 200;
    uString status = OsUtil::httpStatusText(dwHttpStatusCode);
    std::uint32_t extraLength =
        extraHeaders ? static_cast<std::uint32_t>(std::strlen(extraHeaders)) : 0;
    return ServerSupportFunction(SSF_SEND_RESPONSE_HEADER, const_cast<char*>(status.c_str()),
                                 &extraLength, const_cast<char*>(extraHeaders));
}

bool CEcb::WriteClient(const void* buffer, std::uint32_t* size, std::uint32_t reserved) {
    // The header always precedes the body; whether SendHeader succeeded is not checked here.
    if (!headersSent_) SendHeader(nullptr);
    if (!_EXTENSION_CONTROL_BLOCK::WriteClient) return false;
    return _EXTENSION_CONTROL_BLOCK::WriteClient(ConnID, buffer, size, reserved);
}

bool CEcb::SendResponse(const char* contentType, const char* body, std::uint32_t bodyLength,
                        bool withExpiry) {
    // Length 0 with a body measures it as NUL-terminated text; a null body stays at length 0.
    if (bodyLength == 0 && body) bodyLength = static_cast<std::uint32_t>(std::strlen(body));
    std::string header = std::string("Content-type: ") + (contentType ? contentType : "") +
                         "\r\nContent-length: " + std::to_string(bodyLength) + "\r\n";
    if (withExpiry) header += kExpiresLine;
    header += "\r\n";
    SendHeader(header.c_str());
    std::uint32_t size = bodyLength;
    return WriteClient(body, &size, 1);
}

std::string CEcb::ExpiryLine(std::time_t now) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm t;
    gmtime_r(&now, &t);
    // For example, 31 January becomes 31 February, which timegm carries over to 3 March, or to 2
    // March in a leap year.
    t.tm_mon += 1;  // a day the next month lacks carries over into the month after
    const std::time_t later = timegm(&t);
    // Converting again fills tm_wday and normalises the fields that the line prints.
    gmtime_r(&later, &t);
    char line[128];
    std::snprintf(line, sizeof line, "Expires: %s, %d %s %4d %02d:%02d:%02d GMT\r\n",
                  kDays[t.tm_wday], t.tm_mday, kMonths[t.tm_mon], t.tm_year + 1900, t.tm_hour,
                  t.tm_min, t.tm_sec);
    return line;
}

bool CEcb::SendFile(const char* path, bool cacheable) {
    if (!path) return false;
    const char* dot = std::strrchr(path, '.');
    if (!dot) return false;
    const std::string kind = dot + 1;

    OsUtil::GlobalLock lock;
    bool isStatic = false;
    // Extensions are compared in exact case, so "GIF" is not static. Static files get the
    // one-month expiry header sent first and plain SSF_SEND_FILE; cacheable matters only for other
    // files.
    for (const char* k : kStaticKinds) isStatic = isStatic || kind == k;
    std::uint32_t code = SSF_SEND_FILE;
    if (isStatic) {
        SendHeader(ExpiryLine(std::time(nullptr)).c_str());
    } else if (cacheable) {
        code = SSF_SEND_FILE_CACHEABLE;
    }
    std::uint32_t length = static_cast<std::uint32_t>(std::strlen(path));
    // The path goes as dataType with its length in size, and the buffer is null.
    return ServerSupportFunction(code, nullptr, &length, const_cast<char*>(path));
}
