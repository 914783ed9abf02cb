/*
 * Drives the library's callback-based HTTP exchanges for one client. OnProgress gets each state of
 * an exchange through the user object and records status, response headers, body cache files and
 * failures on the client. RunExchange wraps every GET and POST with the deadline of its kind, one
 * login and repeat, and the removal of body files from failed answers. KeepFile and the destructor
 * decide which body file outlives the object.
 */
#include "agent/core/obelclient.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "agent/core/clientconstants.h"
#include "foundation/clock.h"
#include "foundation/paths.h"
#include "foundation/strutil.h"

bool ObelClient::lessI::operator()(const std::string& a, const std::string& b) const {
    // Because stricmp ignores case, assigning "content-type" where "Content-Type" already exists
    // updates that entry and keeps its first spelling as the key.
    return stricmp(a.c_str(), b.c_str()) < 0;
}

std::string ObelClient::HdrMap::ToString() const {
    std::string text;
    for (const auto& [name, value] : entries) text += name + ": " + value + "\r\n";
    return text;
}

std::string UrlEncodeQuery(const char* url) {
    if (!url || !*url) return "";
    const char* query = std::strchr(url, '?');
    if (!query) return url;
    std::string out(url, query + 1);
    static const char kHex[] = "0123456789abcdef";
    // Only bytes after the first "?" are rewritten, and "%", "&" and "=" pass unchanged, so an
    // already encoded query is not encoded twice; e.g. a query "x y" plus byte 0xE9 becomes
    // "x+y%e9", each byte split into its high and low nibble.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(query + 1); *p; ++p) {
        if (*p == ' ') {
            out += '+';
        } else if (*p < 0x20 || *p >= 0x80) {
            out += '%';
            out += kHex[*p >> 4];
            out += kHex[*p & 0x0f];
        } else {
            out += static_cast<char>(*p);
        }
    }
    return out;
}

// loginCookieLength starts at the buffer's capacity, 256, as Login also resets it before each
// login call.
ObelClient::ObelClient()
    : handle(CorlinkGetHandle()),
      keepFlag(false),
      status(0),
      loginState(obel::kLoginNotTried),
      loginCookie{},
      loginCookieLength(sizeof loginCookie) {}

ObelClient::~ObelClient() {
    // Every body file still owned is deleted; the kept file only when keeping was switched off
    // again.
    for (const auto& file : cacheFiles) OsUtil::deleteFile(file);
    if (!keepFlag && !keptFileName.empty()) OsUtil::deleteFile(keptFileName);
    CorlinkFreeHandle(handle);
}

void ObelClient::SetUrl(const std::string& text) { url = UrlEncodeQuery(text.c_str()); }

void ObelClient::SetCredentials(const std::string& user, const std::string& pass) {
    userName = user;
    password = pass;
}

void ObelClient::SetLoginMode(const std::string& mode) { loginMode = mode; }

void ObelClient::SetRequestHeaders(const HdrMap& headers) { requestHeaders = headers; }

std::string ObelClient::GetFileName() const {
    if (!keptFileName.empty()) return keptFileName;
    if (!cacheFiles.empty()) return cacheFiles.front();
    return "";
}

bool ObelClient::KeepFile(bool keep, const char* name) {
    keepFlag = keep;
    bool result = true;
    // With keep, the newest body file leaves cacheFiles: it is moved to the kept name when one is
    // known, or its own name becomes the kept name. With no body yet, only the name is recorded,
    // so the next RunExchange can move the coming body there.
    if (keep) {
        if (name) keptFileName = name;
        if (!cacheFiles.empty()) {
            std::string newest = cacheFiles.front();
            cacheFiles.pop_front();
            if (!keptFileName.empty()) {
                result = OsUtil::moveFile(newest, keptFileName, true);
                // A body that could not be moved stays the client's, so it is not left behind.
                if (!result) cacheFiles.push_front(newest);
            } else {
                keptFileName = newest;
            }
        }
    } else {
        // Handing the kept file back to cacheFiles makes the destructor delete it.
        if (!keptFileName.empty() && OsUtil::isFile(keptFileName))
            cacheFiles.push_front(keptFileName);
        keptFileName.clear();
    }
    return result;
}

int ObelClient::OnProgress(HTTPClientPacket* t) {
    auto* client = reinterpret_cast<ObelClient*>(ZAPHClientGetUserObject(t));
    if (!client) return 0;
    int answer = 1;
    try {
        const int32_t state = ZAPHClientState(t);
        // Once a status line has come, every later state except a new start refreshes the status
        // and the "Status" header, e.g. 200 gives the entry "Status" = "200".
        if (state == ZCS_STATUS_RECEIVED || (state != ZCS_START && client->status > 0)) {
            client->status = ZAPHClientStatus(t);
            client->answerStatus = client->status;
            char number[24];
            std::snprintf(number, sizeof number, "%ld", static_cast<long>(client->status));
            client->responseHeaders.entries[obel::kHeaderStatus] = number;
        }
        switch (state) {
            case ZCS_START:
                // The map describes the answer of this exchange only.
                client->status = 0;
                client->answerStatus = 0;
                client->answerFailed = false;
                client->answerError = ZCE_NO_ERROR;
                client->responseHeaders.entries.clear();
                break;
            case ZCS_SENDING_HEADER: {
                // A header the library is about to send that also appears in workingHeaders gets
                // the caller's value and is removed, so only the remaining entries are appended as
                // raw lines once the headers are sent; RunExchange refills workingHeaders before
                // each exchange for that reason.
                char* name = nullptr;
                ZAPHClientWhichHeader(t, &name, nullptr);
                if (name) {
                    auto it = client->workingHeaders.entries.find(name);
                    if (it != client->workingHeaders.entries.end()) {
                        ZAPHClientUpdateHeader(t, it->second.c_str());
                        client->workingHeaders.entries.erase(it);
                    }
                }
                break;
            }
            case ZCS_HEADERS_SENT:
                for (const auto& [name, value] : client->workingHeaders.entries) {
                    std::string line = name + ": " + value + "\r\n";
                    long sent = 0;
                    ZAPHClientSendBytes(t, line.data(), static_cast<int32_t>(line.size()), &sent);
                }
                break;
            case ZCS_HEADER_RECEIVED: {
                // The name is all text before the first colon; the value skips leading blanks and
                // tabs and ends at CR or LF. Lines without a colon and empty values are ignored,
                // and a repeated name keeps its last value.
                const char* line = ZAPHClientHeader(t);
                const char* colon = line ? std::strchr(line, ':') : nullptr;
                if (colon) {
                    const char* v = colon + 1;
                    while (*v == ' ' || *v == '\t') ++v;
                    std::string value(v, std::strcspn(v, "\r\n"));
                    if (!value.empty())
                        client->responseHeaders.entries[std::string(line, colon)] = value;
                }
                break;
            }
            case ZCS_RECEIVE_ERROR:
                // The library's verdict: with an error the answer was not taken whole.
                if (ZAPHClientError(t) != 0) {
                    client->answerFailed = true;
                    client->answerError = ZAPHClientError(t);
                }
                break;
            case ZCS_CACHE_OPEN_FAILED:
            case ZCS_CACHE_WRITE_ERROR:
                client->answerFailed = true;
                break;
            case ZCS_CACHE_OPENED: {
                // The file as created: its name is settled only then.
                const char* path = ZAPHClientCacheFileName(t);
                // push_front keeps cacheFiles newest first, which GetFileName and KeepFile rely
                // on.
                if (path && *path) client->cacheFiles.push_front(path);
                break;
            }
            case ZCS_CACHE_RELEASE:
                if (!client->cacheFiles.empty()) answer = 0;
                break;
            case ZCS_CERT_NOT_VERIFIED:
            case ZCS_CERT_NAME_MISMATCH:
                answer = 0;
                break;
            case ZCS_CERT_REFUSED:
                // Why it was refused: the library says (a refusal in the callback says nothing).
                client->answerFailed = true;
                client->answerError = ZAPHClientError(t);
                break;
            case ZCS_LOGIN_REDIRECT:
                if (!client->answerFailed) client->Login();
                break;
            default:
                break;
        }
        // Any library error makes the answer 0, whatever the state.
        if (ZAPHClientError(t) != 0) answer = 0;
    } catch (...) {
        client->status = obel::kStatusFailed;
        answer = 0;
    }
    return answer;
}

void ObelClient::DropFailedAnswer() {
    // An answer that never brought its status line stays unanswered (0), as a silent one. The
    // header map says what the client made of the answer, not what its status line claimed.
    if (status != 0) {
        status = obel::kStatusFailed;
        responseHeaders.entries[obel::kHeaderStatus] = std::to_string(status);
    }
    // The files are deleted before the list is cleared, so the destructor has nothing left to
    // remove.
    for (const auto& file : cacheFiles) OsUtil::deleteFile(file);
    cacheFiles.clear();
}

static bool asksForLogin(int32_t status) {
    return status == obel::kStatusForbidden || status == obel::kStatusUnauthorized ||
           status == obel::kStatusFound;
}

void ObelClient::SetDeadline(HTTPClientPacket* h, obel::ExchangeKind kind) {
    // Any kind not listed, kCall included, gets the call deadline.
    const obel::ExchangeDeadline& d =
        kind == obel::ExchangeKind::kLogin        ? obel::kLoginDeadline
        : kind == obel::ExchangeKind::kCatalog    ? obel::kCatalogDeadline
        : kind == obel::ExchangeKind::kDependency ? obel::kDependencyDeadline
        : kind == obel::ExchangeKind::kPackage    ? obel::kPackageDeadline
                                                  : obel::kCallDeadline;
    const auto scaledMs = [](std::int64_t ms) {
        const auto d = OsUtil::scaledPeerWait(std::chrono::milliseconds(ms));
        return std::max<std::int64_t>(
            1, std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    // A scaled-down time makes the same size pass faster.
    const std::int64_t rate =
        d.bytesPerSecond > 0
            ? std::max<std::int64_t>(1, std::llround(d.bytesPerSecond / OsUtil::timeScale()))
            : 0;
    CorlinkSetDeadline(h, scaledMs(d.fixedMs), rate, scaledMs(d.capMs));
}

void ObelClient::RunExchange(const std::function<void()>& exchange) {
    // Bodies the caller deleted since the last exchange are forgotten.
    cacheFiles.remove_if([](const std::string& file) { return !OsUtil::isFile(file); });
    SetDeadline(handle, exchangeKind);
    try {
        workingHeaders = requestHeaders;
        exchange();
        // Only one repeat follows, even when Login does nothing because a login was already tried
        // for this client.
        if (!answerFailed && asksForLogin(status)) {
            Login();
            workingHeaders = requestHeaders;
            exchange();
        }
    } catch (...) {
        status = obel::kStatusFailed;
        return;
    }
    // A part of an answer is no answer: no body file is left for a caller to take as whole.
    if (answerFailed) return DropFailedAnswer();
    // With keeping on, the newest body is moved to the kept name or becomes it.
    if (keepFlag) KeepFile(true, nullptr);
}

void ObelClientGet::Execute() {
    RunExchange([this] {
        ZAPHClientGetUrl(handle, url.c_str(), &ObelClient::OnProgress,
                         reinterpret_cast<ZAPHUserObject>(static_cast<ObelClient*>(this)));
    });
    // host is set only once Login has taken the login flag, so this throws only when a login was
    // under way and the server still redirected.
    if (status == obel::kStatusFound && !host.empty())
        throw ObelClientLoginException(host, obel::kStatusFound, responseHeaders.ToString());
}

void ObelClientPost::Execute() {
    std::string contentType;
    // A caller's content-type header, in any case, wins over contentKind.
    auto it = requestHeaders.entries.find(obel::kHeaderContentType);
    if (it != requestHeaders.entries.end()) {
        contentType = it->second;
    } else if (contentKind == obel::kContentXml) {
        contentType = obel::kContentTypeXml;
    } else if (contentKind == obel::kContentHtml) {
        contentType = obel::kContentTypeHtml;
    } else {
        contentType = obel::kContentTypeOctets;
    }
    RunExchange([this, &contentType] {
        ZAPHClientPostUrlEx(handle, url.c_str(), contentType.c_str(), nullptr, body.c_str(),
                            static_cast<int32_t>(body.size()), &ObelClient::OnProgress,
                            reinterpret_cast<ZAPHUserObject>(static_cast<ObelClient*>(this)));
    });
    // Unlike a GET, a POST also throws on 401, but the exception reports 302 either way.
    if ((status == obel::kStatusFound || status == obel::kStatusUnauthorized) && !host.empty())
        throw ObelClientLoginException(host, obel::kStatusFound, responseHeaders.ToString());
}

void ObelClient::Logout(const std::string& host) {
    // Logout uses a handle of its own, independent of any client, and does nothing when none is
    // available.
    HTTPClientPacket* h = CorlinkGetHandle();
    if (!h) return;
    SetDeadline(h, obel::ExchangeKind::kLogin);
    ZAPHRemoteObelLogout(h, host.c_str());
    CorlinkFreeHandle(h);
}
