/*
 * Emulates a web-server extension call for one request given as an XML document. Create parses the
 * document into server variables and body blocks. fillControlBlock then points the block's fields
 * into them. CallExtension hands the block to the registered procedure, whose callbacks find this
 * object through ConnID. Those callbacks store response headers, a body or file path, and answer
 * rights from the rights variable. processCgiRequest runs that sequence and returns the header
 * text, body and a file flag.
 */
#include "agent/core/httprequest.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "agent/core/requestxml.h"
#include "foundation/memoryreserve.h"
#include "foundation/outsidexml.h"
#include "foundation/strutil.h"
#include "foundation/ustring.h"
#include "foundation/xmlplatform.h"

namespace CgiObel {
namespace {

const char kAllHttp[] = "ALL_HTTP";
const char kHttpPrefix[] = "HTTP_";
const char kCrLf[] = "\r\n";
// Status given when no extension procedure is registered.
const char kNoExtensionStatus[] = "503";

// A line break or NUL inside a name or value would let one variable pose as several lines of
// ALL_HTTP, among them variables only the host sets.
bool fitsOneHeaderLine(const std::string& text) {
    // The explicit length of 3 puts the NUL itself into the searched set; a plain literal would
    // end before it.
    return text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

// CONTENT_LENGTH read as a decimal number: digits only, 0 when absent or empty. Anything else,
// a sign, a blank or a value past 32 bits among them, is kUnreadableLength.
std::uint32_t contentLength(const std::string* text) {
    // A missing variable gives 0, and so does an empty one, since the loop never runs. "12" gives
    // 12, while "-5" and "4294967296" give kUnreadableLength.
    if (!text) return 0;
    std::uint64_t value = 0;
    for (const char c : *text) {
        if (c < '0' || c > '9') return kUnreadableLength;
        // Checked after each digit, so the 64-bit sum cannot overflow before the limit is seen.
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > UINT32_MAX) return kUnreadableLength;
    }
    return static_cast<std::uint32_t>(value);
}

// Only these three codes grant anything; every other code, including "00" and "", gives no bits.
std::uint32_t rightBits(const std::string& code) {
    if (code == "10") return kRightRead;
    if (code == "01") return kRightWrite;
    if (code == "11") return kRightRead | kRightWrite;
    return 0;
}

// The rights a value of the rights variable grants ("NAME:BITS;..."), by privilege; the first
// entry of a repeated name holds.
template <class Rights>
void readRights(const std::string& value, Rights& rights) {
    // The value is URL-decoded first. "ADMIN:11;VIEW:10" then yields ADMIN=3 and VIEW=1, and an
    // item with no colon is skipped.
    const std::string decoded = OsUtil::urlDecode(value.c_str());
    std::size_t start = 0;
    // The test is <= so the text after the last ';' is read too. An empty value leaves after one
    // pass with no entries.
    while (start <= decoded.size()) {
        std::size_t end = decoded.find(';', start);
        if (end == std::string::npos) end = decoded.size();
        const std::string item = decoded.substr(start, end - start);
        start = end + 1;
        const std::size_t colon = item.find(':');
        if (colon == std::string::npos) continue;
        rights.emplace(item.substr(0, colon),
                       static_cast<std::int32_t>(rightBits(item.substr(colon + 1))));
    }
}

}  // namespace

// The last leading variable whose name matches the rights variable is the one read.
bool headShowsRights(std::string_view head) {
    const std::string name = rightsVariableName();
    const std::string* value = nullptr;
    const auto variables = RequestXml::readLeadingVariables(head);
    for (const auto& [var, text] : variables)
        if (strcasecmp(var.c_str(), name.c_str()) == 0) value = &text;
    if (!value) return false;
    std::map<std::string, std::int32_t, NoCaseLess> rights;
    readRights(*value, rights);
    // A privilege without a name is never asked for.
    for (const auto& [privilege, bits] : rights)
        if (!privilege.empty() && bits != 0) return true;
    return false;
}

// A case-insensitive strict ordering, so maps using it treat names that differ only in case as one
// key.
bool NoCaseLess::operator()(const std::string& a, const std::string& b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

HttpRequest::HttpRequest() {
    // The block starts zeroed, so fields fillControlBlock does not set, such as cbTotalBytes for a
    // GET, stay 0 or null.
    std::memset(&ecb_, 0, sizeof ecb_);
    ecb_.cbSize = kEcbSize;
    ecb_.dwVersion = kEcbVersion;
    // ConnID carries this object, so each static callback can recover it through from().
    ecb_.ConnID = this;
    ecb_.GetServerVariable = &HttpRequest::GetServerVariable;
    ecb_.WriteClient = &HttpRequest::WriteClient;
    ecb_.ReadClient = &HttpRequest::ReadClient;
    ecb_.ServerSupportFunction = &HttpRequest::ServerSupportFunction;
}

// The charge is stored before parsing, so SSF_RIGHTS_ACCEPTED can release it later.
smartPtr<HttpRequest, 0> HttpRequest::Create(const std::string& text, RequestCharge charge) {
    // No lock: the parser belongs to this request, and the parser library's start-up is
    // counted under its own mutex.
    smartPtr<HttpRequest, 0> request(new HttpRequest());
    request->charge_ = std::move(charge);
    request->Parse(text);
    return request;
}

void HttpRequest::Parse(const std::string& text) {
    try {
        Xml::XercesScope xerces;
        readDocument(text);
    } catch (...) {
        // Memory that ran out says nothing of the document: the request fails, never goes on
        // as one without variables.
        if (OsUtil::handlingOutOfMemory()) throw;
        // Not well-formed, or the parser could not start: the request goes on without the
        // rest of its document.
    }
    // Runs after a failed parse too: the block then shows whatever variables were read.
    fillControlBlock();
    parsed_ = true;
}

void HttpRequest::readDocument(const std::string& text) {
    RequestXml::RequestContent content;
    RequestXml::readRequestDocument(text, content);
    for (auto& [name, value] : content.variables) {
        // A later variable of the same name (in any case) replaces the earlier one.
        auto it = serverVariables_.find(name);
        if (it != serverVariables_.end()) serverVariables_.erase(it);
        serverVariables_.emplace(std::move(name), std::move(value));
    }
    bodyBlocks_ = std::move(content.blocks);
}

const std::string* HttpRequest::variable(const std::string& name) const {
    auto it = serverVariables_.find(name);
    return it == serverVariables_.end() ? nullptr : &it->second;
}

// Every pointer set here points into serverVariables_ or bodyBlocks_, so those must not change
// while the block is in use.
void HttpRequest::fillControlBlock() {
    const std::string* method = variable("REQUEST_METHOD");
    ecb_.lpszMethod = method ? method->c_str() : nullptr;
    // Length and content type are taken only for POST.
    if (method && strcasecmp(method->c_str(), "POST") == 0) {
        ecb_.cbTotalBytes = contentLength(variable("CONTENT_LENGTH"));
        const std::string* type = variable("CONTENT_TYPE");
        ecb_.lpszContentType = type ? type->c_str() : nullptr;
    }
    const std::string* query = variable("QUERY_STRING");
    ecb_.lpszQueryString = query ? query->c_str() : nullptr;
    const std::string* path = variable("REDIRECT_URL");
    // An empty REDIRECT_URL counts as absent, and SCRIPT_URL is tried instead.
    if (!path || path->empty()) path = variable("SCRIPT_URL");
    ecb_.lpszPathInfo = path ? path->c_str() : nullptr;
    const std::string* translated = variable("SCRIPT_FILENAME");
    ecb_.lpszPathTranslated = translated ? translated->c_str() : nullptr;
    // Only the first body block is shown through lpbData and cbAvailable.
    if (!bodyBlocks_.empty()) {
        // A body past 32 bits is shown cut to what the block can say.
        const std::string& first = bodyBlocks_.front();
        ecb_.cbAvailable = static_cast<std::uint32_t>(
            std::min<std::size_t>(first.size(), std::numeric_limits<std::uint32_t>::max()));
        ecb_.lpbData = reinterpret_cast<const unsigned char*>(first.data());
    }
}

std::uint32_t HttpRequest::CallExtension() {
    // A null argument only reads the registration.
    ExtensionProc proc = setExtensionProc(nullptr);
    if (!proc) {
        status_ = kNoExtensionStatus;
        return 1;
    }
    return proc(&ecb_);
}

// Example: status "200 OK" and one header Content-Type: text/xml give "Status: 200
// OK\r\nContent-Type: text/xml\r\n\r\n". With no status set, the Status line is left out.
std::string HttpRequest::GetResponseHeaderText() const {
    std::string text;
    if (!status_.empty()) text += "Status: " + status_ + kCrLf;
    for (const auto& [name, value] : responseHeaders_) text += name + ": " + value + kCrLf;
    text += kCrLf;
    return text;
}

std::string HttpRequest::GetResponseBody() const {
    if (response_.data.isNull()) return "";
    return std::string(reinterpret_cast<const char*>(response_.data.get()), response_.data.size());
}

HttpRequest* HttpRequest::from(HCONN conn) { return static_cast<HttpRequest*>(conn); }

bool HttpRequest::GetServerVariable(HCONN conn, const char* name, void* buffer,
                                    std::uint32_t* size) {
    // A zero-sized buffer is refused, since there would be no room for the NUL.
    if (!conn || !name || !*name || !buffer || !size || *size == 0) return false;
    HttpRequest* self = from(conn);
    // Cut to the buffer, NUL included; the caller is not told the full length. No more than
    // fits is copied: a variable may be as long as the request.
    const std::size_t room = *size - 1;
    std::string lines;
    std::string_view text;
    if (strcasecmp(name, kAllHttp) == 0) {
        for (const auto& [var, value] : self->serverVariables_) {
            // ALL_HTTP lists only variables with the HTTP_ prefix, each as "name: value" ending in
            // CRLF. Each value is appended only up to the room left, and the loop stops once the
            // buffer is full.
            if (lines.size() >= room) break;
            if (strncasecmp(var.c_str(), kHttpPrefix, sizeof kHttpPrefix - 1) == 0 &&
                fitsOneHeaderLine(var) && fitsOneHeaderLine(value)) {
                lines += var;
                lines += ": ";
                lines.append(value, 0, room - std::min(room, lines.size()));
                lines += kCrLf;
            }
        }
        text = lines;
    } else if (const std::string* value = self->variable(name)) {
        text = *value;
    }
    // An absent or empty variable returns false and leaves the buffer untouched.
    if (text.empty()) return false;
    const std::size_t copied = std::min(text.size(), room);
    std::memcpy(buffer, text.data(), copied);
    static_cast<char*>(buffer)[copied] = '\0';
    return true;
}

bool HttpRequest::WriteClient(HCONN conn, const void* buffer, std::uint32_t* size,
                              std::uint32_t /*reserved*/) {
    if (!conn || !buffer || !size || *size == 0) return false;
    HttpRequest* self = from(conn);
    // The bytes are copied, and the copy replaces any earlier body, so the body held is the last
    // buffer written.
    byteBufSmartPtr_t copy(*size);
    std::memcpy(copy.get(), buffer, *size);
    self->response_.data = copy;
    return true;
}

bool HttpRequest::ReadClient(HCONN, void*, std::uint32_t*) { return true; }

void HttpRequest::setResponseHeaders(const char* status, const char* headerText) {
    // An empty status keeps the one already set.
    if (status && *status) status_ = status;
    const std::string text = headerText ? headerText : "";
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(kCrLf, start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        // Lines are split at CRLF. Lines without a colon are skipped, and blanks after the colon
        // are dropped.
        start = end + 2;
        const std::size_t colon = line.find(':');
        if (line.empty() || colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        std::size_t v = colon + 1;
        while (v < line.size() && std::isspace(static_cast<unsigned char>(line[v]))) ++v;
        auto it = responseHeaders_.find(name);
        // A repeated header name keeps its last value.
        if (it != responseHeaders_.end()) responseHeaders_.erase(it);
        responseHeaders_.emplace(std::move(name), line.substr(v));
    }
}

std::uint32_t HttpRequest::rightsOf(const char* privilege) {
    // The rights variable is read on first need. A privilege not in it gives kRightUnknown, not 0.
    if (rights_.empty()) {
        const std::string* value = variable(rightsVariableName());
        readRights(value ? *value : std::string(), rights_);
    }
    auto it = rights_.find(privilege);
    return it == rights_.end() ? kRightUnknown : static_cast<std::uint32_t>(it->second);
}

bool HttpRequest::ServerSupportFunction(HCONN conn, std::uint32_t request, void* buffer,
                                        std::uint32_t* size, void* dataType) {
    if (!conn) return false;
    HttpRequest* self = from(conn);
    switch (request) {
        case SSF_SEND_RESPONSE_HEADER:
            self->setResponseHeaders(static_cast<const char*>(buffer),
                                     static_cast<const char*>(dataType));
            return true;
        case SSF_TRANSMIT_FILE:
        case SSF_SEND_FILE:
        case SSF_SEND_FILE_CACHEABLE: {
            // The file path arrives in dataType with its length in size. It is stored in place of
            // any body and marks the reply as a file.
            if (!size || *size == 0 || !dataType) return false;
            byteBufSmartPtr_t path(*size);
            std::memcpy(path.get(), dataType, *size);
            self->response_.kind = kPartFile;
            self->response_.data = path;
            return true;
        }
        case SSF_GET_RIGHTS: {
            const char* privilege = static_cast<const char*>(buffer);
            if (!privilege || !*privilege || !dataType) return false;
            *static_cast<std::uint32_t*>(dataType) = self->rightsOf(privilege);
            return true;
        }
        case SSF_RIGHTS_ACCEPTED:
            // Releases the charge this request holds against the budget for callers whose rights
            // are not yet known.
            self->charge_.release();
            return true;
        case SSF_GET_REMOTE_ADDR: {
            const std::string* addr = self->variable("REMOTE_ADDR");
            if (!addr || !dataType) return false;
            *static_cast<const char**>(dataType) = addr->c_str();
            return true;
        }
        default:
            return false;
    }
}

}  // namespace CgiObel

// Reads the response only after CallExtension returns. flags is 1 when a handler sent a file, so
// body then holds that file's path bytes.
void CgiRequestProcessor::processCgiRequest(std::string&& text, std::string& header,
                                            std::string& body, std::uint32_t& flags,
                                            RequestCharge charge) {
    smartPtr<CgiObel::HttpRequest, 0> request =
        CgiObel::HttpRequest::Create(text, std::move(charge));
    std::string().swap(text);  // its variables and blocks are the request's own now
    request->CallExtension();
    header = request->GetResponseHeaderText();
    body = request->GetResponseBody();
    flags = request->GetResponseKind() == CgiObel::kPartFile ? 1u : 0u;
}
