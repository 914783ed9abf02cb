#include "corlink/spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "corlink/exchange.h"
#include "corlink/osfunc.h"
#include "corlink/packet.h"

using namespace corlink;

namespace {
uint32_t gCacheCounter = 0;

// A name whose path exists is skipped; the search gives up after this many names.
constexpr int kMaxNameTries = 4096;

bool writeAll(int fd, const char* data, long length) {
    while (length > 0) {
        ssize_t n = ::write(fd, data, static_cast<size_t>(length));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= n;
    }
    return true;
}
}  // namespace

char* DtxZaphBase32Value(uint32_t value, char* buffer, int digits) {
    for (int i = digits - 1; i >= 0; --i) {
        buffer[i] = kBase32Digits[value & 31];
        value >>= 5;
    }
    buffer[digits] = '\0';
    return buffer;
}

char* DtxZaphCreateCacheName(char* buffer) {
    uint32_t counter;
    {
        OSCriticalSection lock(OS_CS_COOKIE_FILE);
        counter = gCacheCounter++;
    }
    char timePart[kCacheTimeDigits + 1];
    char counterPart[kCacheCounterDigits + 1];
    DtxZaphBase32Value(static_cast<uint32_t>(std::time(nullptr)), timePart, kCacheTimeDigits);
    DtxZaphBase32Value(counter, counterPart, kCacheCounterDigits);
    std::snprintf(buffer, 9, "%6.6s%2.2s", timePart, counterPart);
    return buffer;
}

void DtxZaphChooseCachePath(HTTPClientPacket* t) {
    char path[kDirectoryFieldSize + 16];
    for (int i = 0; i < kMaxNameTries; ++i) {
        char name[9];
        DtxZaphCreateCacheName(name);
        std::snprintf(path, sizeof path, "%s/%s.tmp", t->workingSet->cacheDirectory, name);
        OSFileAffinity(path);
        if (OSFileStatistics(path, nullptr) != 0) {
            DtxZaphCopyString(&t->cachePath, path, &t->poolList, __FILE__, __LINE__);
            return;
        }
    }
}

namespace {

// One receive of the body: a wait lasts at most the receive limit, and is judged at each end of
// a rate window on the way. The count, or 0 / -1 with t->receiveEnd (kReceiveTimedOut also when
// the rate fell short) and *reason set.
long receiveBody(HTTPClientPacket* t, char* buffer, long length, RateWindow& rate, int* reason) {
    const int64_t waitEndMs =
        std::min(corlinkNowMs() + corlinkReceiveTimeoutMs(), exchangeDeadlineMs(t));
    for (;;) {
        long got = DtxZaphReceive(t, buffer, length, std::min(waitEndMs, rate.endMs()), reason);
        if (got > 0 || t->receiveEnd != kReceiveTimedOut) return got;
        const int64_t now = corlinkNowMs();
        if (now >= waitEndMs || !rate.keptUp(now)) return got;
    }
}

// Creates the cache file with O_EXCL, so that no other process (or an older file) shares it: a
// name taken is left for the next one, and the transaction's path follows. The descriptor, or -1
// with errno.
int createCacheFile(HTTPClientPacket* t) {
    char path[kDirectoryFieldSize + 16];
    for (int i = 0; i < kMaxNameTries; ++i) {
        if (i > 0) {
            char name[9];
            DtxZaphCreateCacheName(name);
            std::snprintf(path, sizeof path, "%s/%s.tmp", t->workingSet->cacheDirectory, name);
            OSFileAffinity(path);
            char* taken = t->cachePath;
            t->cachePath = nullptr;
            DtxZaphCopyString(&t->cachePath, path, &t->poolList, __FILE__, __LINE__);
            DtxZaphFreePointer(taken, &t->poolList);
            if (!t->cachePath) {
                errno = ENOMEM;
                return -1;
            }
        }
        const int fd = ::open(t->cachePath, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0664);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// Ends the body as a failure: error set, connection closed, state 12.
void endBody(HTTPClientPacket* t, int error) {
    t->error = error;
    DtxZaphClientCloseConnection(t);
    reportState(t, ZCS_RECEIVE_ERROR);
}

}  // namespace

void CacheHttpClientContent(HTTPClientPacket* t, char* receiveBuffer, int32_t bytesInBuffer,
                            int32_t readPosition) {
    if (!receiveBuffer) return;
    t->cacheDescriptor = -2;
    int fd = -1;
    bool readBody = reportState(t, ZCS_CACHE_QUERY) != 0;
    if (readBody && (!t->cachePath || !*t->cachePath || t->cacheError != 0)) readBody = false;
    if (readBody) {
        fd = createCacheFile(t);
        t->cacheError = fd < 0 ? errno : 0;
        if (fd >= 0) {
            t->cacheDescriptor = fd;
            if (t->progress && reportState(t, ZCS_CACHE_OPENED) == 0) readBody = false;
        } else {
            if (t->progress) reportState(t, ZCS_CACHE_OPEN_FAILED);
            readBody = false;
        }
    }
    if (readBody) {
        if (!t->chunkBuffer)
            t->chunkBuffer = static_cast<char*>(
                DtxZaphCallocMemory(&t->poolList, kChunkSize, 1, __FILE__, __LINE__));
        if (!t->chunkBuffer) {
            t->cacheError = ENOMEM;
            reportState(t, ZCS_CACHE_WRITE_ERROR);
            readBody = false;
        }
    }
    bool ended = !readBody;
    const int64_t maxBody = corlinkMaxBodyBytes();
    // An answer without a body is taken as one of length 0, whatever length it states.
    const bool hasBody = answerHasBody(t);
    const bool hasLength = t->lengthGiven || !hasBody;
    const int64_t length = hasBody ? t->contentLength : 0;
    // What the body may still bring: up to its length, or up to the bound without one.
    auto room = [&] { return (hasLength ? length : maxBody) - t->bodyBytes; };
    RateWindow rate(corlinkNowMs());
    // Whatever arrived together with the headers, then the rest from the connection. State 10
    // follows every chunk written; the callback's 0 stops the body. Bytes past the length are
    // not part of the body.
    int32_t pos = readPosition;
    while (!ended && pos < bytesInBuffer && room() > 0) {
        int64_t piece = std::min<int64_t>({bytesInBuffer - pos, kChunkSize, room()});
        t->chunkLength = static_cast<int32_t>(piece);
        t->bodyBytes += piece;
        rate.add(static_cast<long>(piece));
        if (!writeAll(fd, receiveBuffer + pos, piece)) {
            t->cacheError = errno;
            reportState(t, ZCS_CACHE_WRITE_ERROR);
            ended = true;
            break;
        }
        pos += static_cast<int32_t>(piece);
        if (reportState(t, ZCS_BODY_DATA) == 0) ended = true;
    }
    t->readPosition = pos;
    if (!ended && !hasLength && pos < bytesInBuffer) {
        endBody(t, ZCE_ANSWER_TOO_LARGE);
        ended = true;
    }
    // A stated length of 0 is an empty body; it ends, like a body without a length, with state
    // 12 and no error, and nothing after it is read.
    if (!ended && hasLength && length == 0) {
        endBody(t, ZCE_NO_ERROR);
        ended = true;
    }
    while (!ended && (!hasLength || room() > 0)) {
        // A peer that keeps above the minimum rate still ends at the exchange's deadline.
        if (corlinkNowMs() >= exchangeDeadlineMs(t)) {
            t->cacheError = ETIMEDOUT;
            endBody(t, ZCE_ANSWER_TOO_SLOW);
            break;
        }
        // Without a length one byte more than the bound is asked for, to tell a body that ends
        // there from one that goes on.
        const int64_t ask = hasLength ? room() : room() + 1;
        const long want = static_cast<long>(std::min<int64_t>(kChunkSize, ask));
        int reason = 0;
        long got = receiveBody(t, t->chunkBuffer, want, rate, &reason);
        if (got <= 0) {
            t->cacheError = t->receiveEnd == kReceiveTimedOut ? ETIMEDOUT : reason;
            if (t->receiveEnd == kReceiveTimedOut)
                endBody(t, ZCE_ANSWER_TOO_SLOW);
            else if (t->receiveEnd != kReceiveClosed || hasLength)
                endBody(t, ZCE_ANSWER_CUT);  // a length not reached, or no orderly end
            else
                endBody(t, ZCE_NO_ERROR);  // the end of a body without a length
            break;
        }
        // A body without a length that goes past the bound is kept up to it, and fails.
        const bool overBound = got > room();
        if (overBound) got = static_cast<long>(room());
        t->chunkLength = static_cast<int32_t>(got);
        t->bodyBytes += got;
        rate.add(got);
        if (got > 0 && !writeAll(fd, t->chunkBuffer, got)) {
            t->cacheError = errno;
            reportState(t, ZCS_CACHE_WRITE_ERROR);
            break;
        }
        if (overBound) {
            if (got > 0) reportState(t, ZCS_BODY_DATA);
            endBody(t, ZCE_ANSWER_TOO_LARGE);
            break;
        }
        if (reportState(t, ZCS_BODY_DATA) == 0) break;
        if (!rate.keptUp(corlinkNowMs())) {
            endBody(t, ZCE_ANSWER_TOO_SLOW);
            break;
        }
    }
    if (fd >= 0) {
        ::close(fd);
        t->cacheDescriptor = -3;
        reportState(t, ZCS_CACHE_COMPLETE);
    }
    DtxZaphClientCloseConnection(t);
}
