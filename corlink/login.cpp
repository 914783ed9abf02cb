/*
 * Logs in with two ordinary requests on the caller's handle: a GET of the login page, then a POST
 * of the form, with the login cookie copied into the caller's buffer. A LoginRecord on the
 * caller's stack is handed to each request as its user object. The progress callbacks fill the
 * record as the answer arrives, and the entry point reads it once the request call returns. The
 * page callback records the Server version, the status and the login cookie the page request
 * carried. The form callback records the cookie from Set-Cookie lines and the success header.
 * Logout reuses the page callback, and all copies live on the handle's pool.
 */
#include "corlink/login.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "corlink/constants.h"
#include "corlink/cookie.h"
#include "corlink/corlink.h"
#include "corlink/exchange.h"
#include "corlink/packet.h"
#include "foundation/strutil.h"

using namespace corlink;

namespace {

// The user object of the login and logout callbacks.
struct LoginRecord {
    // Set to an error before each request and changed only by the callbacks; its last value is
    // what the entry points return.
    int result;
    const char* userName;
    const char* encodedPassword;
    // Pool copy of the login page request's Cookie header, from the login cookie's name to the end
    // of that header; null when the request carried none.
    char* pageCookie;
    // Pool copy of the latest login cookie from a Set-Cookie line of the form's answer.
    char* loginCookie;
    // Parsed from the Server header; it stays 0 without one, which makes logout use
    // kLogoutUrlHttp.
    int serverMajor;
    int serverMinor;
    // 1 asks for a second login attempt.
    int attemptFlag;
    // HTTP status of the last finished page request, or 0 when the library reported an error.
    int status;
    PoolBuf** pool;
};

// The value of a header line whose name is `name` (any case), leading blanks skipped; null for
// a line of another header.
const char* headerValue(const char* line, const char* name) {
    const size_t n = std::strlen(name);
    // The colon must follow the name directly; for example "server:  X/4" with name "Server" gives
    // "X/4". A null line gives null.
    if (!line || strnicmp(line, name, n) != 0 || line[n] != ':') return nullptr;
    return line + n + 1 + std::strspn(line + n + 1, " \t");
}

// A server whose certificate does not verify, or names another host, never sees the login's
// cookies, form or password.
bool refusesCertificate(HTTPClientPacket* t) {
    const int state = ZAPHClientState(t);
    return state == ZCS_CERT_NOT_VERIFIED || state == ZCS_CERT_NAME_MISMATCH;
}

// Returns 1, except on a refused certificate. Then it returns 0 without touching the record, so
// result keeps the caller's ZRL_GENERIC_ERROR.
int RemoteLoginProgress(HTTPClientPacket* t) {
    LoginRecord* rec = reinterpret_cast<LoginRecord*>(ZAPHClientGetUserObject(t));
    if (refusesCertificate(t)) return 0;
    switch (ZAPHClientState(t)) {
        case ZCS_HEADER_RECEIVED: {
            // Only a value that starts with kServerValuePrefix is parsed; sscanf leaves unread
            // fields as they were.
            const char* server = headerValue(ZAPHClientHeader(t), kServerHeaderName);
            if (server &&
                std::strncmp(server, kServerValuePrefix, sizeof kServerValuePrefix - 1) == 0)
                std::sscanf(server, kServerValueFormat, &rec->serverMajor, &rec->serverMinor);
            break;
        }
        case ZCS_TRANSACTION_DONE: {
            // An answer the library did not take whole counts as none.
            rec->status = ZAPHClientError(t) == ZCE_NO_ERROR ? ZAPHClientStatus(t) : 0;
            // The cookie is searched case-insensitively among this exchange's request headers.
            // Result is success even when no cookie is found, so callers test pageCookie
            // themselves.
            if (rec->status == 200) {
                rec->pageCookie = nullptr;
                const char* cookie = LookupSymbol(t, kHeaderCookie);
                const char* found = DtxZaphSubString(cookie, kLoginCookieName, 1);
                if (found)
                    rec->pageCookie = DtxZaphDuplicateString(found, rec->pool, __FILE__, __LINE__);
                rec->result = ZRL_NO_ERROR;
            } else {
                // Any other status, including 0 after a library error, marks the page as failed.
                rec->result = ZRL_LOGIN_HTM_ERROR;
            }
            break;
        }
        default:
            break;
    }
    return 1;
}

// Result starts as ZRL_LOGIN_RESPONSE_ERROR in the caller and becomes success only through a
// header line that carries kLoginSuccessValue.
int RemoteSSLLoginResponseProgress(HTTPClientPacket* t) {
    LoginRecord* rec = reinterpret_cast<LoginRecord*>(ZAPHClientGetUserObject(t));
    if (refusesCertificate(t)) return 0;
    // An answer the library did not take whole is no success, whatever its headers said.
    if (ZAPHClientState(t) == ZCS_RECEIVE_ERROR && ZAPHClientError(t) != ZCE_NO_ERROR) {
        rec->result = ZRL_LOGIN_RESPONSE_ERROR;
        return 1;
    }
    if (ZAPHClientState(t) != ZCS_HEADER_RECEIVED) return 1;
    const char* line = ZAPHClientHeader(t);
    if (!line) return 1;
    std::string cookie;
    // A line is checked both as a cookie line and as the success line, so their order in the
    // answer does not matter.
    if (LoginCookieOf(line, &cookie)) {
        // A later line replaces the cookie: its copy replaces the earlier one in the pool.
        DtxZaphFreePointer(rec->loginCookie, rec->pool);
        rec->loginCookie = DtxZaphDuplicateString(cookie.c_str(), rec->pool, __FILE__, __LINE__);
    }
    const char* success = headerValue(line, kLoginSuccessHeaderName);
    if (success && std::strncmp(success, kLoginSuccessValue, sizeof kLoginSuccessValue - 1) == 0)
        rec->result = ZRL_NO_ERROR;
    return 1;
}

// GET with no extra headers or body; callers read rec as soon as this returns.
void getPage(HTTPClientPacket* handle, const std::string& url, LoginRecord* rec) {
    ClientProcessUrl(handle, kMethodGet, url.c_str(), nullptr, nullptr, nullptr, 0,
                     RemoteLoginProgress, reinterpret_cast<ZAPHUserObject>(rec));
}

// The format filled with host (and port); any length.
std::string hostUrl(const char* format, const char* host, int port = 0) {
    // The first snprintf only measures; a negative count gives an empty string. A format without a
    // port conversion ignores the extra argument.
    int n = std::snprintf(nullptr, 0, format, host, port);
    std::string out(n > 0 ? n + 1 : 1, '\0');
    std::snprintf(&out[0], out.size(), format, host, port);
    out.resize(n > 0 ? n : 0);
    return out;
}

}  // namespace

// Takes the text from the first occurrence of the cookie name up to the next ';'. For example, the
// value "a=1; N=2; path=/" with name N gives "N=2". A line of another header gives false.
bool LoginCookieOf(const char* headerLine, std::string* cookie) {
    const char* value = headerValue(headerLine, kSetCookieHeaderName);
    const char* found = value ? std::strstr(value, kLoginCookieName) : nullptr;
    if (!found) return false;
    const size_t length = std::strcspn(found, ";");
    // The cookie goes back in request headers: it passes the store's checks, like any other.
    if (!CookieValueKeepable(headerLine + sizeof kSetCookieHeaderName) ||
        !CookieTextSendable(found, length))
        return false;
    cookie->assign(found, length);
    return true;
}

// Encodes into a std::string and copies it to the pool once; for example "a b&c%" becomes
// "a+b%26c%25". Null text returns null and leaves out alone.
char* DtxZaphUrlEncodeString(char** out, const char* text, PoolBuf** pool) {
    if (!text) return nullptr;
    std::string encoded;
    for (const char* p = text; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (std::strchr("&%=\\\r\n;+", c) && c) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            encoded += hex;
        } else if (c == ' ') {
            encoded += '+';
        } else {
            encoded += static_cast<char>(c);
        }
    }
    char* copy = DtxZaphDuplicateString(encoded.c_str(), pool, __FILE__, __LINE__);
    if (out) *out = copy;
    return copy;
}

// Both encoded credentials stay on the handle's pool. The URLs and the body are built once and
// reused by every attempt.
extern "C" int ZAPHRemoteObelLogin(HTTPClientPacket* handle, const char* host, const char* userName,
                                   const char* password, char* cookieBuffer,
                                   uint32_t* cookieBufferLength) {
    if (!isValidPacket(handle)) return ZRL_NULL_PARAMETERS;
    if (!userName || !password || !host) return ZRL_NULL_PARAMETERS;
    // The user name is form-encoded like the password, so neither can add form fields.
    char* encodedUser = DtxZaphUrlEncodeString(nullptr, userName, &handle->poolList);
    char* encodedPassword = DtxZaphUrlEncodeString(nullptr, password, &handle->poolList);
    if (!encodedUser || !encodedPassword) return ZRL_NULL_PARAMETERS;
    size_t credentials = std::strlen(encodedUser) + std::strlen(encodedPassword);
    // The limit applies to encoded lengths, so reserved characters count three times: a password
    // "&&&" counts 9.
    if (credentials > kMaxLoginCredentials) return ZRL_UID_PWD_TOO_LONG;

    LoginRecord rec = {};
    rec.userName = encodedUser;
    rec.encodedPassword = encodedPassword;
    rec.pool = &handle->poolList;
    std::string pageUrl = hostUrl(kLoginPageUrl, host, handle->workingSet->loginPort);
    std::string formUrl = hostUrl(kLoginFormUrl, host);
    // The buffer holds credentials + 29 characters and a terminator; after formatting, the
    // terminator slot is cut off, so the POST sends credentials + 29 bytes.
    std::string body(credentials + 29 + 1, '\0');
    std::snprintf(&body[0], body.size(), kLoginFormBody, encodedUser, encodedPassword);
    body.resize(credentials + 29);

    // At most two attempts run: the loop continues only after a first attempt that failed with
    // attemptFlag set.
    for (int attempt = 0; attempt < kLoginAttempts; ++attempt) {
        rec.attemptFlag = 0;
        rec.result = ZRL_GENERIC_ERROR;
        // Copies from an earlier attempt stay on the pool.
        rec.pageCookie = nullptr;
        getPage(handle, pageUrl, &rec);
        if (rec.result == ZRL_NO_ERROR && rec.pageCookie) {
            rec.result = ZRL_LOGIN_RESPONSE_ERROR;
            rec.loginCookie = nullptr;
            ClientProcessUrl(handle, kMethodPost, formUrl.c_str(), nullptr, nullptr, body.c_str(),
                             static_cast<int32_t>(body.size()), RemoteSSLLoginResponseProgress,
                             reinterpret_cast<ZAPHUserObject>(&rec));
            // A rejected form or a missing cookie asks for a retry; a failed page does not,
            // because attemptFlag then stays 0.
            if (rec.result != ZRL_NO_ERROR || !rec.loginCookie) rec.attemptFlag = 1;
            if (rec.loginCookie && rec.result == ZRL_NO_ERROR) {
                uint32_t needed = static_cast<uint32_t>(std::strlen(rec.loginCookie));
                // The buffer must also hold a terminator. A 40-character cookie needs a length of
                // 41; with 40 the call fails and the length is set to 40.
                if (!cookieBuffer || !cookieBufferLength || *cookieBufferLength <= needed) {
                    rec.result = ZRL_BUFFER_TOO_SHORT;
                    if (cookieBufferLength) *cookieBufferLength = needed;
                } else {
                    // Zeroing the whole buffer first leaves the copy terminated.
                    std::memset(cookieBuffer, 0, *cookieBufferLength);
                    std::memcpy(cookieBuffer, rec.loginCookie, needed);
                }
            } else if (!rec.loginCookie && rec.result == ZRL_NO_ERROR) {
                rec.result = ZRL_NULL_COOKIE;
            }
        } else if (rec.result == ZRL_NO_ERROR) {
            rec.result = ZRL_NULL_COOKIE;
            rec.attemptFlag = 1;
        }
        if (!(rec.result != ZRL_NO_ERROR && attempt == 0 && rec.attemptFlag)) break;
    }
    return rec.result;
}

// Logout needs the login page to answer 200 with a page cookie. It then requests the logout page
// up to kLogoutTries times, using kLogoutUrlHttps when the Server major version is above 3 (4.1,
// say) and kLogoutUrlHttp otherwise.
extern "C" int32_t ZAPHRemoteObelLogout(HTTPClientPacket* handle, const char* host) {
    if (!isValidPacket(handle)) return ZRL_NULL_PARAMETERS;
    if (!host) return ZRL_NULL_PARAMETERS;
    LoginRecord rec = {};
    rec.pool = &handle->poolList;
    rec.result = ZRL_GENERIC_ERROR;
    getPage(handle, hostUrl(kLoginPageUrl, host, handle->workingSet->loginPort), &rec);
    if (rec.result == ZRL_NO_ERROR && rec.status == 200 && rec.pageCookie) {
        std::string url = hostUrl(rec.serverMajor > 3 ? kLogoutUrlHttps : kLogoutUrlHttp, host);
        for (int i = 0; i < kLogoutTries; ++i) {
            rec.result = ZRL_GENERIC_ERROR;
            rec.status = 0;
            getPage(handle, url, &rec);
            // RemoteLoginProgress counts 302 as a page error; this loop accepts it like 200.
            if (rec.status == 302 || rec.status == 200) {
                rec.result = ZRL_NO_ERROR;
                break;
            }
        }
    }
    return rec.result;
}
