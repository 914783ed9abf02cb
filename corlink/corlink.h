// Public interface of libcorlink, the HTTP(S) client library of the agent: set-up, handles,
// synchronous GET and POST, web login and logout, and the accessors a progress callback uses.
// Handles are owned by the library until CorlinkFreeHandle; one handle serves one request at a
// time, different handles may run requests on different threads at once.
#pragma once

#include <cstdint>

#define CORLINK_API __attribute__((visibility("default")))

extern "C" {

// The library's handle and transaction record; opaque to callers.
struct HTTPClientPacket;

// The library's bounds when the caller sets none (CorlinkSetTimeouts, CorlinkSetBodyLimits),
// named here so that a caller who states them refers to these rather than retyping them.
enum CorlinkDefaults {
    CORLINK_DEFAULT_CONNECT_TIMEOUT_MS = 60 * 1000,
    CORLINK_DEFAULT_RECEIVE_TIMEOUT_MS = 300 * 1000,
    CORLINK_DEFAULT_MAX_BODY_MIB = 2048,  // the largest body taken, in MiB
    CORLINK_DEFAULT_MIN_BYTES_PER_SECOND = 1024,
    CORLINK_DEFAULT_RATE_WINDOW_MS = 60 * 1000
};

// Progress states reported to the callback (ZAPHClientState).
enum ZAPHClientStateCode {
    ZCS_START = 0,
    ZCS_REQUEST_LINE_SENT = 1,
    ZCS_HEADERS_SENT = 2,
    ZCS_REQUEST_SENT = 3,
    ZCS_STATUS_RECEIVED = 4,
    ZCS_HEADER_RECEIVED = 5,
    ZCS_CACHE_QUERY = 6,
    ZCS_CACHE_OPEN_FAILED = 7,
    ZCS_CACHE_OPENED = 8,
    ZCS_CACHE_WRITE_ERROR = 9,
    ZCS_BODY_DATA = 10,
    ZCS_CACHE_COMPLETE = 11,
    ZCS_RECEIVE_ERROR = 12,
    ZCS_TRANSACTION_DONE = 13,
    ZCS_CACHE_RELEASE = 14,
    ZCS_BAD_URL = 15,
    ZCS_SENDING_HEADER = 16,
    ZCS_SENDING_BODY = 17,
    ZCS_BODY_SENT = 18,
    ZCS_CONNECTED = 19,
    ZCS_CERT_NOT_VERIFIED = 22,
    ZCS_CERT_NAME_MISMATCH = 23,
    ZCS_CERT_CHECKED = 24,
    ZCS_LOGIN_REDIRECT = 25,
    ZCS_CERT_REFUSED = 26,
    ZCS_URL_TOO_LONG = 27
};

// Error codes of a transaction (ZAPHClientError).
enum ZAPHClientErrorCode {
    ZCE_NO_ERROR = 0,
    ZCE_BAD_URL = 1,
    // An answer not taken whole. Reported with ZCS_RECEIVE_ERROR, which then ends the answer:
    // in the head (no states 13 and 14 follow) or in the body (11, 13 and 14 follow, the cache
    // file holding what arrived until state 14, deleted after it whatever the callback answers,
    // as is one whose write failed). ZCS_RECEIVE_ERROR with no error is the normal end of a body
    // without a length: the peer's orderly close (TLS: its close_notify).
    ZCE_ANSWER_CUT = 2,        // the connection ended or failed before the head's blank line,
                               // or before the body reached its Content-Length; a body without
                               // one ended by a reset, or over TLS without close_notify
    ZCE_ANSWER_TOO_LARGE = 3,  // a head line over 64 KiB, the head over its bytes or lines, a
                               // body (or its Content-Length) over the body bound
    ZCE_ANSWER_TOO_SLOW = 4,   // a wait over the receive limit, the head not whole within it,
                               // a body below the minimum rate over a window, or the handle's
                               // deadline passed (CorlinkSetDeadline); the same of the request
                               // being sent (reported for the head)
    ZCE_ANSWER_MALFORMED = 5,  // a NUL byte in the head, or a Content-Length that is not one
                               // decimal number (or differs from an earlier one)
    ZCE_ANSWER_CODING = 6,     // a Transfer-Encoding or Content-Encoding other than identity (the
                               // request asks for none: the body would not be the file)
    // A server certificate refused, by the callback at state 22 or 23 or for want of one: why.
    // Set before state 26 (ZCS_CERT_REFUSED), which ends the exchange.
    ZCE_CERT_EXPIRED = 7,        // past the end of its validity
    ZCE_CERT_NOT_YET_VALID = 8,  // before the start of its validity
    ZCE_CERT_UNKNOWN_CA = 9,     // no chain to a certificate of the CA file (self-signed included)
    ZCE_CERT_UNTRUSTED = 10,     // any other fault of its chain
    ZCE_CERT_WRONG_NAME = 11,    // its common name is not the URL's host
    ZCE_HOST_UNRESOLVED = -1,
    ZCE_NO_SSL_OBJECT = 999
};

// Results of ZAPHRemoteObelLogin.
enum ZAPHRemoteLoginResult {
    ZRL_NO_ERROR = 0,
    ZRL_GENERIC_ERROR = 1,
    ZRL_UID_PWD_TOO_LONG = 2,
    ZRL_LOGIN_RESPONSE_ERROR = 3,
    ZRL_LOGIN_HTM_ERROR = 4,
    ZRL_BUFFER_TOO_SHORT = 5,
    ZRL_NULL_COOKIE = 6,
    ZRL_NULL_PARAMETERS = 7
};

// Called at every step of an exchange with the transaction record; the answer matters only at
// the states that ask a question.
typedef int (*ZAPHClientProgress)(HTTPClientPacket* transaction);

// The caller's value handed back by ZAPHClientGetUserObject; wide enough for a pointer.
typedef uintptr_t ZAPHUserObject;

// Set-up. CorlinkInit creates the working set once (a second call does nothing); CorlinkTerm
// releases it while no request runs.
CORLINK_API void CorlinkInit(const char* cookieDirectory, const char* cacheDirectory);
CORLINK_API void CorlinkTerm(void);

// 1 when `name` (a file name without its folder) is one the library gives its own temporary
// files: a body being received in the cache directory ("<8 base-32 digits>.tmp") or the cookie
// file's replacement in the cookie directory. A process whose library alone writes there may
// remove such files an earlier run left, before its first request.
CORLINK_API int CorlinkIsTemporaryFileName(const char* name);

// Caller settings, made before CorlinkInit. The CA file "clientca.pem" is looked up in the
// given directory; without this call it is looked up in the cookie directory.
CORLINK_API void CorlinkSetCADirectory(const char* directory);
// Upper bounds in milliseconds for connecting (each TCP connect, and the whole TLS handshake)
// and for each wait for data to send or receive; the head of an answer (up to its blank line)
// must also arrive whole within the receive bound after the request was sent. 0 or less
// restores the default (CORLINK_DEFAULT_CONNECT_TIMEOUT_MS, CORLINK_DEFAULT_RECEIVE_TIMEOUT_MS).
CORLINK_API void CorlinkSetTimeouts(int32_t connectMilliseconds, int32_t receiveMilliseconds);
// Bounds on a body: the largest body taken (a larger Content-Length is refused, a body without
// one is given up there) and the minimum rate, in bytes per second averaged over each window
// of the given milliseconds from the body's start; the rate bounds the request's body (and any
// other send) going out as well. 0 or less restores a default (CORLINK_DEFAULT_MAX_BODY_MIB,
// CORLINK_DEFAULT_MIN_BYTES_PER_SECOND, CORLINK_DEFAULT_RATE_WINDOW_MS).
CORLINK_API void CorlinkSetBodyLimits(int64_t maxBodyBytes, int32_t minimumBytesPerSecond,
                                      int32_t rateWindowMilliseconds);

CORLINK_API HTTPClientPacket* CorlinkGetHandle(void);
CORLINK_API void CorlinkFreeHandle(HTTPClientPacket* handle);

// A bound on each whole exchange the handle runs from now on (its logins included), from the
// request's start to the body's end, however the peer paces it: fixedMilliseconds until the head
// is whole; then fixedMilliseconds plus the time the stated length takes at bytesPerSecond (the
// body bound's time without a length), never more than capMilliseconds. bytesPerSecond 0 or less
// keeps fixedMilliseconds for the whole exchange; fixedMilliseconds 0 or less sets no deadline
// (a new handle's). Connecting and the handshake end within it as a failed connection; past it
// otherwise the exchange ends with ZCE_ANSWER_TOO_SLOW (state 12), the head's rules or the
// body's applying as for any such end. Set while the handle runs no request.
CORLINK_API void CorlinkSetDeadline(HTTPClientPacket* handle, int64_t fixedMilliseconds,
                                    int64_t bytesPerSecond, int64_t capMilliseconds);

// Synchronous requests: they return after the whole exchange. An answer of status 1xx, 204 or
// 304 has no body: it ends at its head as one of length 0 does (states 6, 8, 12 without an
// error, 11, 13, 14), whatever it says of a length, and nothing after it is read. An interim
// answer (a 1xx other than 101) before the final one is passed over unreported, its bytes and
// lines counting toward the head's bounds.
CORLINK_API void ZAPHClientGetUrl(HTTPClientPacket* handle, const char* url,
                                  ZAPHClientProgress progress, ZAPHUserObject userObject);
CORLINK_API void ZAPHClientPostUrlEx(HTTPClientPacket* handle, const char* url,
                                     const char* contentType, const char* bodyFile,
                                     const char* body, int32_t bodyLength,
                                     ZAPHClientProgress progress, ZAPHUserObject userObject);

// Web login and logout at the management host. Both refuse a server whose certificate does not
// verify or names another host (states 22 and 23) before sending it anything.
CORLINK_API int ZAPHRemoteObelLogin(HTTPClientPacket* handle, const char* host,
                                    const char* userName, const char* password, char* cookieBuffer,
                                    uint32_t* cookieBufferLength);
CORLINK_API int32_t ZAPHRemoteObelLogout(HTTPClientPacket* handle, const char* host);

// Accessors, valid only inside the progress callback on the record it receives.
CORLINK_API ZAPHUserObject ZAPHClientGetUserObject(HTTPClientPacket* transaction);
CORLINK_API int32_t ZAPHClientState(HTTPClientPacket* transaction);
CORLINK_API int32_t ZAPHClientStatus(HTTPClientPacket* transaction);
// Also on a handle between its requests: the error of the last exchange it ran (a login's or a
// logout's last one included), so that a caller without a callback learns why it failed.
CORLINK_API int32_t ZAPHClientError(HTTPClientPacket* transaction);
CORLINK_API char* ZAPHClientHeader(HTTPClientPacket* transaction);
CORLINK_API void ZAPHClientWhichHeader(HTTPClientPacket* transaction, char** name, char** value);
CORLINK_API int32_t ZAPHClientUpdateHeader(HTTPClientPacket* transaction, const char* value);
CORLINK_API int32_t ZAPHClientSendBytes(HTTPClientPacket* transaction, const char* data,
                                        int32_t length, long* sent);
CORLINK_API char* ZAPHClientCacheFileName(HTTPClientPacket* transaction);

}  // extern "C"
