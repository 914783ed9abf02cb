// The request engine of libcorlink: one synchronous HTTP/1.0 exchange over TCP or TLS,
// reported step by step to the progress callback. Runs on the caller's thread; it touches
// shared state only through the pools, the cookie store and the cache-name counter.
#pragma once

#include <cstdint>

#include "corlink/corlink.h"
#include "corlink/packet.h"

// One exchange; 1 when it ran, 0 when the URL was too long or the server redirected to the
// login page (a 302 whose head was read whole).
int ClientProcessUrl(HTTPClientPacket* handle, const char* method, const char* url,
                     const char* contentType, const char* bodyFile, const char* body,
                     int32_t bodyLength, ZAPHClientProgress progress, ZAPHUserObject userObject);

// 1 http, 2 https, 0 not an http/https URL or nothing after the scheme, -1 host unresolvable.
// Host and path are pool copies.
int DtxZaphParseUrl(const char* url, char** host, uint32_t* port, char** path, PoolBuf** pool);

// Adds a request header in merge mode: a node whose name begins with name (any case) gets
// ", " and value appended; otherwise a node is appended to the list.
void AddRequestHeader(HTTPClientPacket* t, const char* name, const char* value);
// The same for a header given as "name:value" (split at the first colon).
void AddRequestHeaderLine(HTTPClientPacket* t, const char* line);

bool DtxZaphClientConnect(HTTPClientPacket* t, const char* host, uint32_t port);
int ClientVerifyCert(HTTPClientPacket* t);
void DtxZaphClientCloseConnection(HTTPClientPacket* t);

class RateWindow;

// Format sending: only "%s", "%d" and "%3d"; a null or -1 argument fails the call; CR LF is
// sent after the last piece. 0 when everything was sent.
int DtxZaphSendHttpString(HTTPClientPacket* t, const char* format, ...);
// 0 when every byte went; a failed or short send closes the connection. Each wait for the socket
// lasts at most the receive limit, and the bytes count against the minimum rate: in rate (the
// request body's window), else in a window of the call's own. A window is judged when it has
// ended and the socket takes no more bytes; a wait over the limit or a window that fell short
// marks the exchange too slow (t->sendTooSlow).
int DtxZaphSendHttp(HTTPClientPacket* t, const char* data, long length, long* sent,
                    RateWindow* rate = nullptr);

// How a receive that gave no data ended.
enum ReceiveEnd : int32_t {
    kReceivedData = 0,
    kReceiveClosed = 1,    // an orderly end: the peer closed (a zero read; TLS: its
                           // close_notify)
    kReceiveTimedOut = 2,  // the deadline passed first
    kReceiveFailed = 3     // any other failure (a reset included, whatever *reason says), a TLS
                           // connection's end without close_notify or in the middle of a record
                           // included
};

// Receives at most length bytes into buffer (through TLS for https), waiting until deadlineMs
// (steady clock) at most. The count; otherwise 0 or -1 with t->receiveEnd telling why and
// *reason (when not null) the cache error of the end: the TLS error for https (0 for its
// orderly end), else errno as OSGetLastSocketError reports it (0 at the peer's close, and for
// a reset).
long DtxZaphReceive(HTTPClientPacket* t, char* buffer, long length, int64_t deadlineMs,
                    int* reason);

// False for an answer that ends at its head whatever its header lines say of a length: its
// status is 1xx, 204 or 304 (the engine sends no HEAD). Valid from the status line on.
bool answerHasBody(const HTTPClientPacket* t);

// Steady-clock milliseconds.
int64_t corlinkNowMs();

// How long an exchange may last under a handle's deadline settings (CorlinkSetDeadline): the
// fixed part until the head is whole; then the fixed part plus the stated length at the rate
// (without a length, maxBody at it), at most the cap. 0 when the settings set no deadline.
int64_t corlinkDeadlineSpanMs(int64_t fixedMs, int64_t bytesPerSecond, int64_t capMs,
                              bool headWhole, bool lengthGiven, int64_t length, int64_t maxBody);
// The steady-clock time by which every wait of the exchange ends: its deadline, or the far future
// without one.
int64_t exchangeDeadlineMs(const HTTPClientPacket* t);
// A wait's own bound in milliseconds, cut to what the exchange's deadline leaves (at least 0).
int boundedByDeadline(const HTTPClientPacket* t, int waitMs);

// The bounds set by the caller (CorlinkSetTimeouts, CorlinkSetBodyLimits) or their defaults.
int corlinkConnectTimeoutMs();
int corlinkReceiveTimeoutMs();
void corlinkSetTimeouts(int connectMs, int receiveMs);
int64_t corlinkMaxBodyBytes();
int corlinkMinBytesPerSecond();
int corlinkRateWindowMs();
void corlinkSetBodyLimits(int64_t maxBodyBytes, int minBytesPerSecond, int rateWindowMs);

// The minimum rate of a body, received or sent: from the body's start the time is cut into
// windows; a window that ends with fewer bytes than the rate asks for ends the exchange. A new
// window starts when the last one is judged, so time the caller spends between receives (or
// sends) never counts twice.
class RateWindow {
public:
    explicit RateWindow(int64_t nowMs)
        : startMs_(nowMs),
          windowMs_(corlinkRateWindowMs()),
          need_(int64_t{corlinkMinBytesPerSecond()} * windowMs_ / 1000) {}

    int64_t endMs() const { return startMs_ + windowMs_; }
    void add(long bytes) { bytes_ += bytes; }
    // Judges the window once it has ended; false when it fell short.
    bool keptUp(int64_t nowMs) {
        if (nowMs < endMs()) return true;
        if (bytes_ < need_) return false;
        startMs_ = nowMs;
        bytes_ = 0;
        return true;
    }

private:
    int64_t startMs_;
    int64_t windowMs_;
    int64_t need_;  // bytes a window must bring
    int64_t bytes_ = 0;
};
