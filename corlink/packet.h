// The library's records: the process-wide working set and the handle/transaction record.
// The working set is created by CorlinkInit and only read afterwards; a handle or transaction
// belongs to the thread that runs its request.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>

#include "corlink/constants.h"
#include "corlink/corlink.h"
#include "corlink/newpool.h"

struct ZAPHWorkingSet {
    uint32_t tag = corlink::kWorkingSetTag;
    char serverName[32] = {};
    char cookieDirectory[corlink::kDirectoryFieldSize] = {};
    int32_t loginPort = corlink::kLoginPort;
    SSL_CTX* sslContext = nullptr;  // the library's own reference (see tlscontext.h)
    int32_t defaultPort = corlink::kDefaultPort;
    char cacheDirectory[corlink::kDirectoryFieldSize] = {};
    char caFile[corlink::kCaPathBufferSize] = {};
};

// One request header to send.
struct HTTPHeaderSymbol {
    HTTPHeaderSymbol* next;
    char* name;
    char* value;
};

struct HTTPClientPacket {
    uint32_t tag;
    PoolBuf* poolList;
    ZAPHWorkingSet* workingSet;
    int32_t socket;
    int32_t error;
    char* url;
    char* host;
    uint32_t port;
    char* receiveBuffer;
    int32_t bufferSize;
    int32_t bytesInBuffer;
    int32_t readPosition;
    char* method;
    char* path;
    char* version;
    HTTPHeaderSymbol* requestHeaders;
    HTTPHeaderSymbol* headerBeingSent;
    char* statusLine;
    char* currentHeader;
    int32_t status;
    int32_t state;
    int64_t contentLength;  // 0 when the answer gave none
    char* location;
    char* cachePath;
    int32_t cacheDescriptor;
    int32_t cacheError;
    char* chunkBuffer;
    int32_t chunkSize;
    int64_t bodyBytes;
    int32_t chunkLength;
    ZAPHUserObject userObject;
    ZAPHClientProgress progress;
    uint32_t tlsFlag;
    SSL* sslConnection;
    SSL_CTX* sslContext;
    // The head read so far, against its bounds (constants.h): bytes with line ends, lines, and
    // the steady-clock time (milliseconds) by which it must be whole.
    int32_t headBytes;
    int32_t headLines;
    int64_t headDeadlineMs;
    bool lengthGiven;    // a Content-Length header was read
    int32_t receiveEnd;  // how the last receive that gave no data ended (ReceiveEnd)
    bool sendTooSlow;    // a send of the request waited over the limit or fell below the rate
    // A handle's deadline settings (CorlinkSetDeadline), copied into each of its exchanges:
    // milliseconds, bytes per second, milliseconds; a fixed part of 0 sets none.
    int64_t deadlineFixedMs;
    int64_t deadlineBytesPerSecond;
    int64_t deadlineCapMs;
    // An exchange's own: the steady-clock times (milliseconds) it started and by which it must
    // end (0: no deadline).
    int64_t startMs;
    int64_t deadlineMs;
};

// The working set of the process; null before CorlinkInit and after CorlinkTerm.
extern ZAPHWorkingSet* theWorkingSet;

// A record that every export accepts: non-null, tag 180, bound to a working set.
inline bool isValidPacket(const HTTPClientPacket* p) {
    return p && p->tag == corlink::kPacketTag && p->workingSet;
}

// Reports the current state to the callback; its answer, or 1 without a callback.
inline int reportState(HTTPClientPacket* t, int state) {
    t->state = state;
    return t->progress ? t->progress(t) : 1;
}
