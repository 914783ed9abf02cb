#include "corlink/spool.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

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

void CacheHttpClientContent(HTTPClientPacket* t, char* receiveBuffer, int32_t bytesInBuffer,
                            int32_t readPosition) {
    if (!receiveBuffer) return;
    t->cacheDescriptor = -2;
    int fd = -1;
    bool readBody = reportState(t, ZCS_CACHE_QUERY) != 0;
    if (readBody && (!t->cachePath || !*t->cachePath || t->cacheError != 0)) readBody = false;
    if (readBody) {
        fd = ::open(t->cachePath, O_TRUNC | O_CREAT | O_WRONLY | O_CLOEXEC, 0664);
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
    // Whatever arrived together with the headers, then the rest from the connection. State 10
    // follows every chunk written; the callback's 0 stops the body.
    int32_t pos = readPosition;
    while (!ended && pos < bytesInBuffer) {
        int32_t piece = bytesInBuffer - pos;
        if (piece > kChunkSize) piece = kChunkSize;
        t->chunkLength = piece;
        t->bodyBytes += piece;
        if (!writeAll(fd, receiveBuffer + pos, piece)) {
            t->cacheError = errno;
            reportState(t, ZCS_CACHE_WRITE_ERROR);
            ended = true;
            break;
        }
        pos += piece;
        if (reportState(t, ZCS_BODY_DATA) == 0) ended = true;
    }
    t->readPosition = pos;
    while (!ended && (t->contentLength <= 0 || t->bodyBytes < t->contentLength)) {
        long got = DtxZaphReceive(t, t->chunkBuffer, kChunkSize);
        if (got <= 0) {
            if (t->sslConnection) {
                int sslError = SSL_get_error(t->sslConnection, static_cast<int>(got));
                t->cacheError = sslError == SSL_ERROR_ZERO_RETURN ? 0 : sslError;
                ERR_clear_error();
            } else {
                t->cacheError = got == 0 ? 0 : OSGetLastSocketError("recv");
            }
            DtxZaphClientCloseConnection(t);
            reportState(t, ZCS_RECEIVE_ERROR);
            break;
        }
        t->chunkLength = static_cast<int32_t>(got);
        t->bodyBytes += static_cast<int32_t>(got);
        if (!writeAll(fd, t->chunkBuffer, got)) {
            t->cacheError = errno;
            reportState(t, ZCS_CACHE_WRITE_ERROR);
            break;
        }
        if (reportState(t, ZCS_BODY_DATA) == 0) ended = true;
    }
    if (fd >= 0) {
        ::close(fd);
        t->cacheDescriptor = -3;
        reportState(t, ZCS_CACHE_COMPLETE);
    }
    DtxZaphClientCloseConnection(t);
}
